// The test accounts that scripts/setup-test-env.sh leaves on the machine
// are no way in: no login shell, and passwords made on this machine, kept
// where root alone reads them and found nowhere in the source tree.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/file_bytes.h"
#include "tests/support/test_account.h"

namespace vx::e2e {
namespace {

namespace fs = std::filesystem;

class TestAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = vx::testing::LogonTestsUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

TEST_F(TestAccountsTest, HaveNoLoginShell) {
  for (const char* name : {vx::testing::kTestUser, vx::testing::kSecondTestUser}) {
    const passwd* account = ::getpwnam(name);
    ASSERT_NE(account, nullptr) << name;
    const std::string shell = account->pw_shell;
    EXPECT_TRUE(shell == "/usr/sbin/nologin" || shell == "/sbin/nologin" || shell == "/bin/false")
        << name << " has the login shell " << shell;
  }
}

TEST_F(TestAccountsTest, PasswordsAreReadableByRootAloneAndKeepTheirBlanks) {
  struct stat folder {};
  ASSERT_EQ(::stat(vx::testing::TestSecretsFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 0077, 0u) << std::oct << folder.st_mode;
  for (const char* name : {vx::testing::kTestUser, vx::testing::kSecondTestUser}) {
    struct stat file {};
    ASSERT_EQ(::stat((vx::testing::TestSecretsFolder() + "/" + name).c_str(), &file), 0) << name;
    EXPECT_EQ(file.st_uid, 0u) << name;
    EXPECT_EQ(file.st_mode & 0077, 0u) << name << " " << std::oct << file.st_mode;
  }
  // What the logon tests rely on: a blank inside both, a trailing one in the first.
  const std::string& first = vx::testing::TestPassword();
  const std::string& second = vx::testing::SecondTestPassword();
  EXPECT_NE(first.find(' '), first.size() - 1) << "no blank inside";
  EXPECT_EQ(first.back(), ' ');
  EXPECT_NE(second.find(' '), std::string::npos);
  EXPECT_NE(second.back(), ' ');
  EXPECT_NE(first, second);
}

TEST_F(TestAccountsTest, PasswordsAreNowhereInTheSourceTree) {
  const fs::path top = VX_SOURCE_DIR;
  int files = 0;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".git" || name == "build" || name == "run")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string bytes = vx::testing::ReadBytes(it->path().string());
    ++files;
    for (const std::string& password :
         {vx::testing::TestPassword(), vx::testing::SecondTestPassword()}) {
      EXPECT_EQ(bytes.find(password), std::string::npos) << it->path();
    }
  }
  EXPECT_GT(files, 100);
}

}  // namespace
}  // namespace vx::e2e
