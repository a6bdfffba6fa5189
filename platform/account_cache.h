// An account database that remembers the answers of another while a round
// of work is open. A scan of the input folder asks for the same users and
// the same administrators group for every file it takes, and each lookup
// goes through every name-service source; within one round each question
// is asked once. Accounts change while the server runs, so nothing is kept
// beyond the round: the next round asks again and sees an edited
// /etc/passwd or /etc/group. Outside a round every call goes to the source.
//
// For one thread: the rounds and the answers are not guarded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accounts.h"

namespace vx {

class AccountLookupCache final : public AccountDatabase {
 public:
  // Asks source, which must outlive the cache.
  explicit AccountLookupCache(const AccountDatabase& source) : source_(source) {}
  AccountLookupCache(const AccountLookupCache&) = delete;
  AccountLookupCache& operator=(const AccountLookupCache&) = delete;

  // A round of work: answers are kept from the first lookup in it until the
  // outermost open round ends. A round opened inside another joins it.
  class Round {
   public:
    explicit Round(AccountLookupCache& cache);
    ~Round();
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;

   private:
    AccountLookupCache& cache_;
  };

  // The lookups of AccountDatabase, answered from the round's answers when
  // the question was asked before in it. A lookup that failed (not merely
  // found nothing) is not kept: the next one asks again.
  std::optional<AccountId> FindUser(const std::string& name, int* error) const override;
  std::optional<AccountId> FindGroup(const std::string& name, int* error) const override;
  std::optional<AccountId> FindUserById(uint32_t uid, int* error) const override;
  std::optional<std::vector<uint32_t>> GroupIdsOf(const std::string& user,
                                                  uint32_t primary_group) const override;
  std::string HostName() const override;
  uint32_t FirstOrdinaryUid() const override;

 private:
  // The answers of one round.
  struct Answers {
    std::map<std::string, std::optional<AccountId>, std::less<>> users;
    std::map<std::string, std::optional<AccountId>, std::less<>> groups;
    std::map<uint32_t, std::optional<AccountId>> users_by_id;
    std::map<std::pair<std::string, uint32_t>, std::vector<uint32_t>> group_ids;
    std::optional<std::string> host_name;
    std::optional<uint32_t> first_ordinary_uid;
  };

  const AccountDatabase& source_;
  int open_rounds_ = 0;
  // Filled by the const lookups, emptied when the outermost round ends.
  mutable Answers answers_;
};

}  // namespace vx
