/*
 * Checks a cache that stands in front of an account database and keeps answers only while a Round
 * object is alive. CountingAccounts plays the source and counts in `asked` the questions that
 * reach it, so the tests can tell a kept answer from a fresh one. The table from Lookups() puts
 * the same questions to the source and to the cache through their common AccountDatabase
 * interface, and the answers are compared as text.
 */
#include "platform/account_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/counting_accounts.h"

namespace vx {
namespace {

using testing::CountingAccounts;

// One kind of lookup, as the text of its answer.
struct Lookup {
  const char* what;
  std::function<std::string(const AccountDatabase&)> ask;
};

// Gives for instance "ann=1000". A found account has a "=" in its text, so it cannot be mistaken
// for "none".
std::string Text(const std::optional<AccountId>& found) {
  return found ? found->name + "=" + std::to_string(found->id) : "none";
}

// An empty list gives an empty text while a missing list gives "unlisted", so the two outcomes
// stay distinct when compared.
std::string Text(const std::optional<std::vector<uint32_t>>& ids) {
  if (!ids) return "unlisted";
  std::string text;
  for (uint32_t id : *ids) text += std::to_string(id) + " ";
  return text;
}

const std::vector<Lookup>& Lookups() {
  static const std::vector<Lookup> lookups = {
      {"user by name",
       [](const AccountDatabase& db) {
         int error = 0;
         return Text(db.FindUser("ann", &error));
       }},
      {"missing user",
       [](const AccountDatabase& db) {
         int error = 0;
         return Text(db.FindUser("nobody-here", &error));
       }},
      {"group by name",
       [](const AccountDatabase& db) {
         int error = 0;
         return Text(db.FindGroup("sudo", &error));
       }},
      {"missing group",
       [](const AccountDatabase& db) {
         int error = 0;
         return Text(db.FindGroup("Administrators", &error));
       }},
      {"user by id",
       [](const AccountDatabase& db) {
         int error = 0;
         // Uid 1000 is ann's at first. When a later test hands it to "old", the id in the text
         // stays and the name changes.
         return Text(db.FindUserById(1000, &error));
       }},
      {"groups of a user",
       [](const AccountDatabase& db) { return Text(db.GroupIdsOf("ann", 1000)); }},
      {"host name", [](const AccountDatabase& db) { return db.HostName(); }},
      {"first ordinary uid",
       [](const AccountDatabase& db) { return std::to_string(db.FirstOrdinaryUid()); }},
  };
  return lookups;
}

class AccountCacheTest : public ::testing::Test {
 protected:
  AccountCacheTest() {
    source_.users["ann"] = 1000;
    source_.groups["sudo"] = 27;
    source_.members["sudo"] = "ann";
  }

  CountingAccounts source_;
  // Declared after source_ because members are built in declaration order and the cache is built
  // from the source.
  AccountLookupCache cache_{source_};
};

TEST_F(AccountCacheTest, ARoundAsksEachQuestionOnceAndAnswersAsTheSource) {
  const AccountLookupCache::Round round(cache_);
  for (const Lookup& lookup : Lookups()) {
    // Cleared for each question so the total is exact: direct adds 1, first adds 1 and again must
    // add 0.
    source_.asked = 0;
    const std::string direct = lookup.ask(source_);
    const std::string first = lookup.ask(cache_);
    const std::string again = lookup.ask(cache_);
    EXPECT_EQ(first, direct) << lookup.what;
    EXPECT_EQ(again, direct) << lookup.what;
    EXPECT_EQ(source_.asked, 2) << lookup.what << ": the direct question and one through the cache";
  }
}

TEST_F(AccountCacheTest, AChangedAccountIsSeenOutsideARoundAndByTheNextRound) {
  std::map<std::string, std::string> before;
  {
    const AccountLookupCache::Round round(cache_);
    for (const Lookup& lookup : Lookups()) before[lookup.what] = lookup.ask(cache_);
  }
  // These changes alter each of the eight answers, for instance "ann=1000" to "ann=1500" and
  // "none" to "nobody-here=1700", so a stale answer fails the comparison below.
  source_.users["ann"] = 1500;
  source_.groups["sudo"] = 28;
  source_.groups["Administrators"] = 544;
  source_.users["nobody-here"] = 1700;
  source_.users["old"] = 1000;  // uid 1000 is another user now
  source_.members.clear();
  source_.host = "renamed-host";
  source_.first_ordinary_uid = 500;
  for (const Lookup& lookup : Lookups()) {
    EXPECT_NE(lookup.ask(cache_), before[lookup.what]) << lookup.what << ", outside a round";
  }
  const AccountLookupCache::Round round(cache_);
  for (const Lookup& lookup : Lookups()) {
    source_.asked = 0;
    const std::string now = lookup.ask(cache_);
    EXPECT_NE(now, before[lookup.what]) << lookup.what;
    EXPECT_EQ(now, lookup.ask(source_)) << lookup.what;
    EXPECT_EQ(source_.asked, 2) << lookup.what << ": the new round asked the source again";
  }
}

TEST_F(AccountCacheTest, AFailedLookupIsAskedAgainAndReportsItsError) {
  const AccountLookupCache::Round round(cache_);
  source_.failing = "ann";
  for (int attempt = 0; attempt < 2; ++attempt) {
    int error = 0;
    // The source still returns an account here while it reports EIO, so a present answer alone is
    // no sign of success.
    EXPECT_TRUE(cache_.FindUser("ann", &error));
    EXPECT_EQ(error, EIO);
    EXPECT_FALSE(cache_.GroupIdsOf("ann", 1000));
  }
  // Two passes with two lookups each make 4: neither failure was kept, although the round was open
  // throughout.
  EXPECT_EQ(source_.asked, 4);
  // Once it works, the answer is kept.
  source_.failing.clear();
  int error = 0;
  EXPECT_TRUE(cache_.FindUser("ann", &error));
  EXPECT_TRUE(cache_.FindUser("ann", &error));
  EXPECT_EQ(error, 0);
  // Only the first call after the recovery adds to the 4.
  EXPECT_EQ(source_.asked, 5);
}

TEST_F(AccountCacheTest, ARoundOpenedInsideAnotherKeepsTheAnswersUntilTheOuterEnds) {
  int error = 0;
  {
    const AccountLookupCache::Round outer(cache_);
    {
      const AccountLookupCache::Round inner(cache_);
      (void)cache_.FindGroup("sudo", &error);
    }
    (void)cache_.FindGroup("sudo", &error);
    // The end of the inner round did not drop the answer it had fetched.
    EXPECT_EQ(source_.asked, 1);
  }
  (void)cache_.FindGroup("sudo", &error);
  // No round is open any more, so this question reaches the source again.
  EXPECT_EQ(source_.asked, 2);
}

}  // namespace
}  // namespace vx
