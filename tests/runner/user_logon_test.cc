/*
 * Runs UserLogon against the system's PAM with the test accounts, then against a loader that
 * refuses PAM, and checks the PATH lookup in login.defs text by itself. The fixture first compares
 * the installed service file with the one in the source tree, since a different file would put
 * other rules to the test. The calls follow one order: Authenticate, then OpenProfile, then
 * CloseProfile, after which the object no longer counts as authenticated.
 */
#include "runner/user_logon.h"

#include <pwd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pam_library.h"
#include "support/refusing_library_loader.h"
#include "support/test_account.h"

namespace vx::runner {
namespace {

using testing::kSecondTestUser;
using testing::kTestUser;
using testing::SecondTestPassword;
using testing::TestPassword;

// A file that cannot be opened gives an empty string, not an error, so the caller has to tell that
// case apart.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class UserLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing::LogonTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // The service file these tests go through must be the one that ships.
    const std::string shipped = FileBytes(std::string(VX_SOURCE_DIR) + "/packaging/pam.d/velmora");
    // Without this check two unreadable files would compare as equal below.
    ASSERT_FALSE(shipped.empty());
    ASSERT_EQ(FileBytes("/etc/pam.d/velmora"), shipped)
        << "/etc/pam.d/velmora differs from packaging/pam.d/velmora: run scripts/setup-test-env.sh";
  }
};

TEST_F(UserLogonTest, AuthenticatesOnlyTheExactPassword) {
  struct Case {
    const char* what;
    std::string user;
    std::string domain;
    std::string password;
    bool accepted;
  };
  const std::string password = TestPassword();
  // The password's last character is a blank, and two of the near misses differ only in the blanks
  // at the end, so trimming on the way to PAM would show up here.
  const std::vector<Case> cases = {
      {"right password, no domain mark", kTestUser, "$LOCALS$", password, true},
      {"right password, empty domain", kTestUser, "", password, true},
      {"second account", kSecondTestUser, "$LOCALS$", SecondTestPassword(), true},
      {"wrong password", kTestUser, "$LOCALS$", "Vx-test pw 9 ", false},
      {"trailing blank missing", kTestUser, "$LOCALS$", password.substr(0, password.size() - 1),
       false},
      {"one blank too many", kTestUser, "$LOCALS$", password + " ", false},
      {"empty password", kTestUser, "$LOCALS$", "", false},
      {"unknown account", "vx-no-such-user", "$LOCALS$", password, false},
      {"domain account unknown here", kTestUser, "EXAMPLE", password, false},
  };
  for (const Case& c : cases) {
    UserLogon logon;
    EXPECT_EQ(logon.Authenticate(c.user, c.domain, c.password, "/dev/pts/0"), c.accepted)
        << c.what << ": " << logon.failure_reason();
    EXPECT_EQ(logon.authenticated(), c.accepted) << c.what;
    EXPECT_EQ(logon.failure_reason().empty(), c.accepted) << c.what;
  }
}

TEST_F(UserLogonTest, FindsTheAccount) {
  UserLogon logon;
  ASSERT_TRUE(logon.Authenticate(kTestUser, "$LOCALS$", TestPassword(), ""))
      << logon.failure_reason();
  // The system's own entry is the reference. It lies in storage that a later getpwnam may
  // overwrite, so it is fetched after the logon and read at once.
  const struct passwd* entry = ::getpwnam(kTestUser);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(logon.account().name, kTestUser);
  EXPECT_EQ(logon.account().uid, entry->pw_uid);
  EXPECT_EQ(logon.account().gid, entry->pw_gid);
  EXPECT_EQ(logon.account().home, entry->pw_dir);
}

TEST_F(UserLogonTest, ProfileHoldsTheAccountsVariables) {
  UserLogon logon;
  std::vector<std::string> profile;
  EXPECT_FALSE(logon.OpenProfile(&profile));  // not before a logon

  ASSERT_TRUE(logon.Authenticate(kTestUser, "$LOCALS$", TestPassword(), ""))
      << logon.failure_reason();
  ASSERT_TRUE(logon.OpenProfile(&profile)) << logon.failure_reason();
  const struct passwd* entry = ::getpwnam(kTestUser);
  ASSERT_NE(entry, nullptr);
  // An absent file leaves the text empty, and UserDefaultPath then gives its built-in path.
  std::ifstream defs("/etc/login.defs", std::ios::binary);
  std::ostringstream defs_text;
  defs_text << defs.rdbuf();
  for (const std::string& expected :
       {"HOME=" + std::string(entry->pw_dir), "SHELL=" + std::string(entry->pw_shell),
        "USER=" + std::string(kTestUser), "LOGNAME=" + std::string(kTestUser),
        "PATH=" + UserDefaultPath(defs_text.str())}) {
    // A count of exactly one rules out a duplicate entry as well as a missing one.
    EXPECT_EQ(std::count(profile.begin(), profile.end(), expected), 1) << expected;
  }
  logon.CloseProfile();
  logon.CloseProfile();  // a second close is harmless
  EXPECT_FALSE(logon.authenticated());
}

// Without PAM's functions nobody logs on, whatever the account and password;
// the reason names what is missing.
TEST(UserLogonWithoutPamTest, EveryLogonFails) {
  const struct {
    const char* refused;  // the library, or one of its functions
    std::string failure;
  } cases[] = {
      {kPamLibrary, "cannot load libpam.so.0: refused by the test"},
      {"pam_acct_mgmt", "libpam.so.0 has no pam_acct_mgmt: refused by the test"},
  };
  for (const auto& c : cases) {
    testing::RefusingLibraryLoader loader;
    // Each name goes to both refusals because a case does not say whether it is the library or a
    // function.
    loader.RefuseLibrary(c.refused);
    loader.RefuseSymbol(c.refused);
    // The logon's lambda holds a reference to pam, so pam is declared first and outlives the
    // logon.
    const BoundLibrary<PamCalls> pam = BindPam(loader);
    UserLogon logon([&pam](std::string* error) { return pam.table(error); });
    // root is on every machine: the lookup passes and PAM is asked for.
    EXPECT_FALSE(logon.Authenticate("root", "$LOCALS$", "any", "")) << c.refused;
    EXPECT_EQ(logon.failure_reason(), c.failure);
    EXPECT_FALSE(logon.authenticated()) << c.refused;
    std::vector<std::string> profile;
    EXPECT_FALSE(logon.OpenProfile(&profile)) << c.refused;
  }
}

TEST(UserDefaultPathTest, TakesEnvPathOfLoginDefs) {
  struct Case {
    std::string text;
    std::string path;
  };
  // The second text puts two near misses before its valid line: a commented entry and ENV_SUPATH.
  // The value may come with or without "PATH=", and a name with no value counts as absent.
  const std::vector<Case> cases = {
      {"ENV_PATH\tPATH=/usr/local/bin:/usr/bin\n", "/usr/local/bin:/usr/bin"},
      {"# ENV_PATH PATH=/x\nENV_SUPATH PATH=/sbin\nENV_PATH /opt/bin\n", "/opt/bin"},
      {"ENV_PATH\n", "/usr/local/bin:/usr/bin:/bin"},
      {"", "/usr/local/bin:/usr/bin:/bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(UserDefaultPath(c.text), c.path) << c.text;
}

}  // namespace
}  // namespace vx::runner
