/*
 * Answers account lookups from memory while at least one Round is open, and passes them straight
 * to the source otherwise. Rounds share one counter, and closing the last one drops all kept
 * answers, so the next round asks afresh. User and group lookups go through Remembered; the other
 * methods apply the same rule themselves.
 */
#include "platform/account_cache.h"

namespace vx {
namespace {

// The kept answer to key, else source's (kept when it did not fail).
template <typename Map, typename Key, typename Ask>
std::optional<AccountId> Remembered(bool keep, Map& answers, const Key& key, int* error, Ask ask) {
  // While answers are kept, *error is written only on failure, so a caller that tests it should
  // set it to 0 first.
  if (!keep) return ask(error);
  if (const auto known = answers.find(key); known != answers.end()) return known->second;
  int failure = 0;
  std::optional<AccountId> found = ask(&failure);
  if (failure != 0) {
    *error = failure;
    return found;
  }
  // Not found without a failure is an answer too and is kept, so a missing name is asked for once
  // per round.
  answers.emplace(key, found);
  return found;
}

}  // namespace

AccountLookupCache::Round::Round(AccountLookupCache& cache) : cache_(cache) {
  ++cache_.open_rounds_;
}

AccountLookupCache::Round::~Round() {
  // Rounds may overlap: with two open, the first to end takes the counter from 2 to 1 and keeps
  // the answers, the second clears them.
  if (--cache_.open_rounds_ == 0) cache_.answers_ = Answers{};
}

std::optional<AccountId> AccountLookupCache::FindUser(const std::string& name, int* error) const {
  return Remembered(open_rounds_ > 0, answers_.users, name, error,
                    [&](int* e) { return source_.FindUser(name, e); });
}

std::optional<AccountId> AccountLookupCache::FindGroup(const std::string& name, int* error) const {
  return Remembered(open_rounds_ > 0, answers_.groups, name, error,
                    [&](int* e) { return source_.FindGroup(name, e); });
}

std::optional<AccountId> AccountLookupCache::FindUserById(uint32_t uid, int* error) const {
  return Remembered(open_rounds_ > 0, answers_.users_by_id, uid, error,
                    [&](int* e) { return source_.FindUserById(uid, e); });
}

std::optional<std::vector<uint32_t>> AccountLookupCache::GroupIdsOf(const std::string& user,
                                                                    uint32_t primary_group) const {
  if (open_rounds_ == 0) return source_.GroupIdsOf(user, primary_group);
  // The result depends on both arguments, so both form the key.
  const auto key = std::make_pair(user, primary_group);
  if (const auto known = answers_.group_ids.find(key); known != answers_.group_ids.end()) {
    return known->second;
  }
  std::optional<std::vector<uint32_t>> ids = source_.GroupIdsOf(user, primary_group);
  // A missing result is not kept, so the next call asks again.
  if (ids) answers_.group_ids.emplace(key, *ids);
  return ids;
}

std::string AccountLookupCache::HostName() const {
  if (open_rounds_ == 0) return source_.HostName();
  if (answers_.host_name) return *answers_.host_name;
  std::string name = source_.HostName();
  // No name is a failure, asked again.
  if (!name.empty()) answers_.host_name = name;
  return name;
}

uint32_t AccountLookupCache::FirstOrdinaryUid() const {
  if (open_rounds_ == 0) return source_.FirstOrdinaryUid();
  if (!answers_.first_ordinary_uid) answers_.first_ordinary_uid = source_.FirstOrdinaryUid();
  return *answers_.first_ordinary_uid;
}

}  // namespace vx
