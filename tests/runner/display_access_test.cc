/*
 * Runs display grants against a real X server and compares two records of the same state: the
 * server's list of local users and the holder files, one per account, in a scratch folder. A grant
 * has to show up in both, and an account has to stay on the server's list until its last live
 * holder lets go. Holders that died are simulated by writing their lines by hand. The last two
 * tests need no server and check the parsing of holder lines and the account names accepted as
 * file names.
 */
#include "runner/display_access.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runner/runner_harness.h"
#include "support/test_account.h"
#include "support/test_xvfb.h"

namespace vx::runner {
namespace {

using testing::LocalUsersWithAccess;
using Users = std::vector<std::string>;

class DisplayAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "no X library or no Xvfb (scripts/install-deps.sh)";
    if (::getpwnam(testing::kTestUser) == nullptr ||
        ::getpwnam(testing::kSecondTestUser) == nullptr) {
      GTEST_SKIP() << "the X server knows only existing accounts: run scripts/setup-test-env.sh";
    }
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char folder[] = "/tmp/vx-display-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    root_ = folder;
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when root_ is still empty.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Below the scratch folder, so creating a missing folder is covered too.
  std::string Holders() const { return root_ + "/holders"; }
  std::string HolderFile(const std::string& account) const { return Holders() + "/" + account; }
  // The localuser entries, sorted: the server keeps them in an order of its own.
  Users HostList() const {
    Users users = LocalUsersWithAccess(xvfb_.display());
    std::sort(users.begin(), users.end());
    return users;
  }

  testing::TestXvfb xvfb_;
  std::string root_;
};

TEST_F(DisplayAccessTest, GrantLastsUntilTheReleaseAndIsRecordedMeanwhile) {
  DisplayAccess access(Holders());
  ASSERT_EQ(access.Grant(xvfb_.display(), testing::kTestUser), 0);
  EXPECT_TRUE(access.held());
  EXPECT_EQ(HostList(), Users{testing::kTestUser});
  const std::vector<DisplayHolder> holders =
      ParseDisplayHolders(testing::ReadWholeFile(HolderFile(testing::kTestUser)));
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, ::getpid());
  EXPECT_EQ(holders[0].display, xvfb_.display());

  access.Release();
  EXPECT_FALSE(access.held());
  EXPECT_EQ(HostList(), Users{});
  EXPECT_FALSE(std::filesystem::exists(HolderFile(testing::kTestUser)));
  access.Release();  // nothing held: nothing happens
}

TEST_F(DisplayAccessTest, AccessStaysUntilTheLastHolderOfTheAccountLetsGo) {
  // Held by pointer so that it can be destroyed midway. Both kTestUser grants come from one
  // process for one display, so pid and start time cannot tell them apart, yet dropping one must
  // leave the other.
  auto first = std::make_unique<DisplayAccess>(Holders());
  DisplayAccess second(Holders());
  DisplayAccess other_account(Holders());
  ASSERT_EQ(first->Grant(xvfb_.display(), testing::kTestUser), 0);
  ASSERT_EQ(second.Grant(xvfb_.display(), testing::kTestUser), 0);
  ASSERT_EQ(other_account.Grant(xvfb_.display(), testing::kSecondTestUser), 0);

  first.reset();  // the end of a run lets go
  // HostList sorts, so this expects kTestUser to sort before kSecondTestUser.
  EXPECT_EQ(HostList(), (Users{testing::kTestUser, testing::kSecondTestUser}));
  second.Release();
  EXPECT_EQ(HostList(), Users{testing::kSecondTestUser});
  other_account.Release();
  EXPECT_EQ(HostList(), Users{});
}

TEST_F(DisplayAccessTest, HoldersThatEndedWithoutLettingGoDoNotKeepTheAccess) {
  std::filesystem::create_directories(Holders());
  // pid 1 with a start time it never had: a runner that is gone.
  std::ofstream(HolderFile(testing::kTestUser)) << "1 999999999 " << xvfb_.display() << "\n";
  DisplayAccess access(Holders());
  ASSERT_EQ(access.Grant(xvfb_.display(), testing::kTestUser), 0);
  // Two lines here would mean that the dead holder was kept beside the new one.
  EXPECT_EQ(ParseDisplayHolders(testing::ReadWholeFile(HolderFile(testing::kTestUser))).size(), 1u);
  access.Release();
  EXPECT_EQ(HostList(), Users{});
}

TEST_F(DisplayAccessTest, SweepWithdrawsTheAccessOfHoldersThatDiedButKeepsLiveOnes) {
  DisplayAccess live(Holders());
  // This grant also creates the holders folder, which the ofstream below cannot do itself.
  ASSERT_EQ(live.Grant(xvfb_.display(), testing::kSecondTestUser), 0);
  // pid 1 with a start time it never had: a runner that died holding access.
  std::ofstream(HolderFile(testing::kTestUser)) << "1 999999999 " << xvfb_.display() << "\n";
  // The planted line changes nothing on the server, so the entry the sweep must withdraw is added
  // directly.
  ASSERT_EQ(ChangeLocalUserAccess(xvfb_.display(), testing::kTestUser, true), 0);

  WithdrawAbandonedDisplayAccess(Holders());
  EXPECT_EQ(HostList(), Users{testing::kSecondTestUser});
  EXPECT_FALSE(std::filesystem::exists(HolderFile(testing::kTestUser)));
  EXPECT_TRUE(live.held());
  WithdrawAbandonedDisplayAccess(root_ + "/missing");  // nothing to sweep
}

TEST_F(DisplayAccessTest, RefusedGrantsRecordNothing) {
  DisplayAccess access(Holders());
  EXPECT_EQ(access.Grant(xvfb_.display(), "../etc/x"), EINVAL);
  // Written out as it is, the line break would start a second holder line, with pid 1 and start
  // time 2.
  EXPECT_EQ(access.Grant(xvfb_.display() + "\n1 2 :0", testing::kTestUser), EINVAL);
  EXPECT_EQ(access.Grant("", testing::kTestUser), EINVAL);
  EXPECT_EQ(access.Grant(xvfb_.display(), "vx-no-such-account"), EACCES);
  // Builds a display number with no server expected behind it: a name of three characters gives
  // ":4003".
  EXPECT_EQ(access.Grant(":" + std::to_string(xvfb_.display().size() + 4000), testing::kTestUser),
            ECONNREFUSED);
  EXPECT_FALSE(access.held());
  EXPECT_FALSE(std::filesystem::exists(HolderFile(testing::kTestUser)));
  EXPECT_EQ(HostList(), Users{});

  ASSERT_EQ(access.Grant(xvfb_.display(), testing::kTestUser), 0);
  // One object holds one grant at a time, even for another account. Its destructor releases the
  // first one before TearDown removes the folder.
  EXPECT_EQ(access.Grant(xvfb_.display(), testing::kSecondTestUser), EBUSY);
}

TEST(DisplayHoldersTest, LinesThatDoNotParseAreLeftOut) {
  // Dropped are "x" as a pid, the line without a display and pid 0, which leaves 12, 14 and 15.
  // The display is the whole rest of the line, spaces included, and the last line needs no line
  // end.
  const std::vector<DisplayHolder> holders =
      ParseDisplayHolders("12 345 :0\nx 1 :0\n13 346\n0 1 :1\n14 347 host:1.0 extra\n15 348 :2");
  ASSERT_EQ(holders.size(), 3u);
  EXPECT_EQ(holders[0].pid, 12);
  EXPECT_EQ(holders[0].start_time, 345u);
  EXPECT_EQ(holders[0].display, ":0");
  EXPECT_EQ(holders[1].display, "host:1.0 extra");
  EXPECT_EQ(holders[2].display, ":2");
}

TEST(DisplayHoldersTest, AccountNamesMustNameAPlainFile) {
  for (const char* name : {"vxtest", "a.b", "A_9-x", "svc$"}) {
    // False is expected for "svc$" alone. Dots and hyphens pass inside a name, as in "a.b", but
    // not in front, as in ".hidden" and "-x" below.
    EXPECT_EQ(IsPlainAccountName(name), std::string(name) != "svc$") << name;
  }
  for (const char* name : {"", ".", "..", ".hidden", "-x", "a/b", "a b"}) {
    EXPECT_FALSE(IsPlainAccountName(name)) << name;
  }
}

}  // namespace
}  // namespace vx::runner
