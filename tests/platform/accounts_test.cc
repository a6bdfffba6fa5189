/*
 * Checks how a domain and a name are resolved to a user, a group or the entry for everyone, and
 * how that result is written as SID text. Most tests fill the maps of FakeAccounts and read its
 * `asked` list, which shows the names that were tried and in which order. The tests at the end use
 * the system's own accounts and skip when the test accounts are missing. ResolveAccount does the
 * search in both cases, and the fake takes the place of the system by being passed as the last
 * argument.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/test_account.h"

namespace vx {
namespace {

// An account database held in maps; it records every name asked for.
class FakeAccounts : public AccountDatabase {
 public:
  std::optional<AccountId> FindUser(const std::string& name, int* error) const override {
    asked.push_back("user " + name);
    // A failure only sets the error; the map is still searched. The tests leave a failing name out
    // of the maps to get an error without an account.
    if (failing.count(name) != 0) *error = EIO;
    auto it = users.find(name);
    if (it == users.end()) return std::nullopt;
    // The primary group is the uid plus 5000, for instance 6000 for uid 1000, so the two numbers
    // cannot be confused.
    return AccountId{AccountKind::kUser, it->second, it->second + 5000, name};
  }
  std::optional<AccountId> FindGroup(const std::string& name, int* error) const override {
    asked.push_back("group " + name);
    if (failing.count(name) != 0) *error = EIO;
    auto it = groups.find(name);
    if (it == groups.end()) return std::nullopt;
    return AccountId{AccountKind::kGroup, it->second, 0, name};
  }
  std::optional<AccountId> FindUserById(uint32_t, int*) const override { return std::nullopt; }
  std::optional<std::vector<uint32_t>> GroupIdsOf(const std::string&, uint32_t) const override {
    return std::nullopt;
  }
  // Mixed case and a dotted name let the domain test cover case, the short form and the full form
  // with one value.
  std::string HostName() const override { return "Build-Host.example.org"; }
  uint32_t FirstOrdinaryUid() const override { return 1000; }

  std::map<std::string, uint32_t> users;
  std::map<std::string, uint32_t> groups;
  std::map<std::string, bool> failing;  // names whose lookup fails with EIO
  // Mutable because the lookups of the interface are const but still have to record their calls.
  mutable std::vector<std::string> asked;
};

TEST(AccountsTest, FirstOrdinaryUidComesFromUidMinElse1000) {
  // The commented line with 5 and the UID_MAX line are both passed over, and tabs mixed with a
  // blank count as the gap before 2000.
  EXPECT_EQ(FirstOrdinaryUid("# UID_MIN 5\nUID_MAX 60000\nUID_MIN\t\t 2000\n"), 2000u);
  EXPECT_EQ(FirstOrdinaryUid("UID_MAX 60000\n"), 1000u);
  // A value that is no number counts like a missing line.
  EXPECT_EQ(FirstOrdinaryUid("UID_MIN lots\n"), 1000u);
  EXPECT_EQ(FirstOrdinaryUid(""), 1000u);
}

TEST(AccountsTest, LocalDomainsAreTheMarksAndTheHostName) {
  FakeAccounts accounts;
  const struct {
    const char* domain;
    bool local;
  } cases[] = {
      {"", true},         {".", true},          {"$ads$", true},
      {"$LOCALS$", true}, {"BUILD-HOST", true}, {"build-host.EXAMPLE.org", true},
      {"CORP", false},    {"build", false},     {"$LOCALUSER$", false},
  };
  // "BUILD-HOST" equals the host name up to its first dot and "build-host.EXAMPLE.org" equals all
  // of it, both without regard to case. "build" is only the start of the first part, so it is not
  // local.
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalDomain(c.domain, accounts), c.local) << c.domain;
  }
}

TEST(AccountsTest, OtherDomainsTryBothFormsExactlyThenLowerCased) {
  FakeAccounts accounts;
  // Only the last of the four forms exists, so the search has to go through all of them.
  accounts.users["ann@corp"] = 1000;
  AccountLookup found = ResolveAccount("CORP", "Ann", AccountKind::kUser, accounts);
  ASSERT_TRUE(found.account);
  EXPECT_EQ(found.account->name, "ann@corp");
  EXPECT_TRUE(found.lower_case_retry);
  EXPECT_NE(found.note.find("lower-case retry"), std::string::npos) << found.note;
  // Both exact forms come before both lower-cased ones, so an account spelled as asked wins over
  // one that differs in case.
  EXPECT_EQ(accounts.asked, (std::vector<std::string>{"user CORP\\Ann", "user Ann@CORP",
                                                      "user corp\\ann", "user ann@corp"}));

  // Now the first form matches: the search stops after one question, and neither the retry flag
  // nor a note is set, although "ann@corp" still exists.
  accounts.users["CORP\\Ann"] = 1001;
  accounts.asked.clear();
  found = ResolveAccount("CORP", "Ann", AccountKind::kUser, accounts);
  ASSERT_TRUE(found.account);
  EXPECT_EQ(found.account->id, 1001u);
  EXPECT_FALSE(found.lower_case_retry);
  EXPECT_EQ(found.note, "");
  EXPECT_EQ(accounts.asked, std::vector<std::string>{"user CORP\\Ann"});
}

TEST(AccountsTest, LocalNamesAreLookedUpBareWithALowerCaseRetry) {
  FakeAccounts accounts;
  accounts.users["ann"] = 1000;
  // No domain, a local mark in another case and the short host name must all lead to the bare
  // name.
  for (const char* domain : {"", "$ADS$", "build-host"}) {
    AccountLookup found = ResolveAccount(domain, "ANN", AccountKind::kUser, accounts);
    ASSERT_TRUE(found.account) << domain;
    EXPECT_EQ(found.account->id, 1000u);
    EXPECT_TRUE(found.lower_case_retry);
  }
  // The loop left its questions in the list, and the comparison below is meant to cover "bob"
  // alone.
  accounts.asked.clear();
  EXPECT_FALSE(ResolveAccount("", "bob", AccountKind::kUser, accounts).account);
  EXPECT_EQ(accounts.asked, std::vector<std::string>{"user bob"});  // nothing to lower-case
}

TEST(AccountsTest, UsersAndGroupsAreKeptApart) {
  FakeAccounts accounts;
  accounts.users["ann"] = 1000;
  // The same name with another id shows which map answered: 1000 is the user and 1007 the group.
  accounts.groups["ann"] = 1007;
  accounts.groups["staff"] = 50;
  AccountLookup user = ResolveAccount("", "ann", AccountKind::kUser, accounts);
  AccountLookup group = ResolveAccount("", "ann", AccountKind::kGroup, accounts);
  ASSERT_TRUE(user.account && group.account);
  EXPECT_EQ(user.account->kind, AccountKind::kUser);
  EXPECT_EQ(user.account->id, 1000u);
  EXPECT_EQ(group.account->kind, AccountKind::kGroup);
  EXPECT_EQ(group.account->id, 1007u);
  // The wanted kind is binding. "staff" exists only as a group, and "Everyone" has its special
  // meaning only when a group is asked for.
  EXPECT_FALSE(ResolveAccount("", "staff", AccountKind::kUser, accounts).account);
  EXPECT_FALSE(ResolveAccount("", "Everyone", AccountKind::kUser, accounts).account);
}

TEST(AccountsTest, EveryoneIsTheOtherEntryAndAdministratorsFallBackToSudo) {
  FakeAccounts accounts;
  accounts.groups["sudo"] = 27;
  AccountLookup everyone = ResolveAccount("", "EVERYONE", AccountKind::kGroup, accounts);
  ASSERT_TRUE(everyone.account);
  EXPECT_EQ(everyone.account->kind, AccountKind::kOther);
  // With a foreign domain "Everyone" is a name like others and has to exist as an account.
  EXPECT_FALSE(ResolveAccount("CORP", "Everyone", AccountKind::kGroup, accounts).account);

  AccountLookup admins = ResolveAccount("", "Administrators", AccountKind::kGroup, accounts);
  ASSERT_TRUE(admins.account);
  EXPECT_EQ(admins.account->name, "sudo");
  // The note tells the caller that another group than the one asked for was used.
  EXPECT_NE(admins.note.find("sudo"), std::string::npos);

  // Once a group of that name exists, it wins over the fallback, so 544 is returned and not 27.
  accounts.groups["Administrators"] = 544;
  admins = ResolveAccount("", "Administrators", AccountKind::kGroup, accounts);
  ASSERT_TRUE(admins.account);
  EXPECT_EQ(admins.account->id, 544u);
}

TEST(AccountsTest, AFailingLookupIsReportedAndNotTakenForAMissingGroup) {
  FakeAccounts accounts;
  accounts.groups["sudo"] = 27;
  // After an error nobody knows whether the group exists. Falling back to sudo would then put the
  // wrong group in its place.
  accounts.failing["Administrators"] = true;
  AccountLookup admins = ResolveAccount("", "Administrators", AccountKind::kGroup, accounts);
  EXPECT_FALSE(admins.account);
  EXPECT_EQ(admins.error, EIO);
  // The reason follows the account name after a colon. A plain miss ends with the name, as the
  // table in GetAccountSidTexts shows.
  EXPECT_EQ(GetAccountSid("Administrators", AccountKind::kGroup, accounts).text,
            "0 Error: Unable to Lookup the Current User Account: Administrators: " +
                std::string(std::strerror(EIO)));

  // "Ann" could not be looked up: it may exist, so "ann" is not taken for it.
  accounts.users["ann"] = 1000;
  accounts.failing["Ann"] = true;
  AccountLookup ann = ResolveAccount("", "Ann", AccountKind::kUser, accounts);
  EXPECT_FALSE(ann.account);
  EXPECT_EQ(ann.error, EIO);
}

TEST(AccountsTest, NamesWithANulNeverReachTheLookup) {
  FakeAccounts accounts;
  accounts.users["ann"] = 1000;
  // The explicit length keeps the NUL and the "x" behind it. "ann" exists, so a name cut at the
  // NUL would wrongly find that account.
  EXPECT_FALSE(ResolveAccount("", std::string("ann\0x", 5), AccountKind::kUser, accounts).account);
  EXPECT_FALSE(ResolveAccount(std::string("C\0", 2), "ann", AccountKind::kUser, accounts).account);
  EXPECT_FALSE(ResolveAccount("", "", AccountKind::kUser, accounts).account);
  // The refusal comes before the lookup, for the empty name as well.
  EXPECT_TRUE(accounts.asked.empty());
}

TEST(AccountsTest, TaskAccountNameDropsOnlyTheLocalMarks) {
  const struct {
    const char* user;
    const char* domain;
    const char* account;
  } cases[] = {
      {"ann", "", "ann"},           {"ann", "$ads$", "ann"}, {"ann", "$Locals$", "ann"},
      {"ann", "CORP", "CORP\\ann"}, {"ann", ".", ".\\ann"},
  };
  // "." stays in the result as ".\ann", although IsLocalDomain counts it as local. Only the empty
  // domain and the two marks, in whatever case, vanish.
  for (const auto& c : cases) EXPECT_EQ(TaskAccountName(c.user, c.domain), c.account);
}

TEST(AccountsTest, GetAccountSidTexts) {
  FakeAccounts accounts;
  accounts.users["ann"] = 1000;
  accounts.users["CORP\\bob"] = 20001;
  accounts.groups["sudo"] = 27;
  // The SID is a letter for the kind and then the id, and len counts its characters: "U20001" has
  // 6, "G27" has 3 and the bare "O" has 1. USERNAME repeats the name as it was asked for, so it
  // reads "Administrators" even where sudo supplied the id. DOMAIN is the part before the
  // backslash, or empty.
  const struct {
    const char* account;
    AccountKind hint;
    const char* text;
  } cases[] = {
      {"ann", AccountKind::kUser,
       "1 SIDRC=1 Type=1\r\nSID=U1000 len=5\r\nDOMAIN=\r\nUSERNAME=ann<<"},
      {"CORP\\bob", AccountKind::kUser,
       "1 SIDRC=1 Type=1\r\nSID=U20001 len=6\r\nDOMAIN=CORP\r\nUSERNAME=CORP\\bob<<"},
      {"Administrators", AccountKind::kGroup,
       "1 SIDRC=1 Type=2\r\nSID=G27 len=3\r\nDOMAIN=\r\nUSERNAME=Administrators<<"},
      {"Everyone", AccountKind::kGroup,
       "1 SIDRC=1 Type=5\r\nSID=O len=1\r\nDOMAIN=\r\nUSERNAME=Everyone<<"},
      {"ann", AccountKind::kGroup, "0 Error: Unable to Lookup the Current User Account: ann"},
      {"CORP\\ann", AccountKind::kUser,
       "0 Error: Unable to Lookup the Current User Account: CORP\\ann"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetAccountSid(c.account, c.hint, accounts).text, c.text) << c.account;
  }
}

// The system's own lookup, with the accounts of scripts/setup-test-env.sh.
TEST(AccountsTest, SystemLookupKeepsTheUserAndTheGroupOfOneName) {
  const struct passwd* user = ::getpwnam(testing::kTestUser);
  const struct group* group = ::getgrnam(testing::kTestUser);
  if (user == nullptr || group == nullptr) {
    GTEST_SKIP() << "user and group vxtest are missing: run scripts/setup-test-env.sh as root";
  }
  // The pointers lead to storage that later account lookups may overwrite, so the numbers are
  // copied before ResolveAccount runs.
  const uid_t uid = user->pw_uid;
  const gid_t primary = user->pw_gid;
  const gid_t gid = group->gr_gid;
  // The case differs from the real name, so the account turns up only through the lower-case
  // retry.
  AccountLookup as_user = ResolveAccount("", "VxTest", AccountKind::kUser);
  ASSERT_TRUE(as_user.account);
  EXPECT_EQ(as_user.account->kind, AccountKind::kUser);
  EXPECT_EQ(as_user.account->id, uid);
  EXPECT_EQ(as_user.account->primary_group, primary);
  EXPECT_TRUE(as_user.lower_case_retry);
  AccountLookup as_group = ResolveAccount(".", testing::kTestUser, AccountKind::kGroup);
  ASSERT_TRUE(as_group.account);
  EXPECT_EQ(as_group.account->kind, AccountKind::kGroup);
  EXPECT_EQ(as_group.account->id, gid);

  // The fallback can be seen only on a system with this set of groups. The checks above have
  // already run when this skips.
  if (::getgrnam("Administrators") != nullptr || ::getgrnam("sudo") == nullptr) {
    GTEST_SKIP() << "the Administrators fallback needs group sudo and no group Administrators";
  }
  AccountLookup admins = ResolveAccount("", "Administrators", AccountKind::kGroup);
  ASSERT_TRUE(admins.account);
  EXPECT_EQ(admins.account->name, "sudo");
}

TEST(AccountsTest, SystemLookupFindsAUserByIdAndItsGroups) {
  const struct passwd* user = ::getpwnam(testing::kTestUser);
  const struct group* extra = ::getgrnam(testing::kTestGroup);
  if (user == nullptr || extra == nullptr) {
    GTEST_SKIP() << "user vxtest and group vxtestgrp are missing: run scripts/setup-test-env.sh";
  }
  const uid_t uid = user->pw_uid;
  const gid_t primary = user->pw_gid;
  const gid_t member_of = extra->gr_gid;
  const AccountDatabase& accounts = SystemAccountDatabase();
  int error = 0;
  const std::optional<AccountId> found = accounts.FindUserById(uid, &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, AccountKind::kUser);
  EXPECT_EQ(found->name, testing::kTestUser);
  EXPECT_EQ(found->primary_group, primary);
  EXPECT_EQ(error, 0);

  const std::optional<std::vector<uint32_t>> groups =
      accounts.GroupIdsOf(testing::kTestUser, primary);
  ASSERT_TRUE(groups);
  // The list has to hold the primary group as well as the extra membership. Its order is not
  // checked, hence the searches.
  EXPECT_NE(std::find(groups->begin(), groups->end(), primary), groups->end());
  EXPECT_NE(std::find(groups->begin(), groups->end(), member_of), groups->end());

  // No account has the largest uid.
  EXPECT_FALSE(accounts.FindUserById(4294967294u, &error));
  // An unknown uid gives an empty answer and no error, which keeps "not there" apart from "could
  // not look".
  EXPECT_EQ(error, 0);
}

}  // namespace
}  // namespace vx
