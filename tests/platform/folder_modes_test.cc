/*
 * Checks which rights each folder mode, a short text such as "0" or "7", gives to administrators,
 * users and one account. The tests make scratch folders, call ApplyFolderMode and read back the
 * access list, the default list and the mode bits through the open folder. SeamCalls is passed in
 * to make a step fail or to report that access lists are unsupported, in which case ownership and
 * mode bits have to express the rights. Expected lists write {a} for the administrators group,
 * which WithAdmin fills in, because its name differs between systems.
 */
#include "platform/folder_modes.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/acl_scratch.h"
#include "support/acl_seam_calls.h"
#include "support/test_account.h"

namespace vx {
namespace {

using testing::AccessText;
using testing::DefaultText;
using testing::ModeBits;
using testing::SeamCalls;

class FolderModesTest : public testing::AclScratch {
 protected:
  void SetUp() override {
    AclScratch::SetUp();
    // A skip in the base class only leaves that function, so it has to be checked here before
    // going on.
    if (IsSkipped()) return;
    if (::getpwnam(testing::kSecondTestUser) == nullptr ||
        ::getgrnam(testing::kTestGroup) == nullptr || ::getpwnam(testing::kTestUser) == nullptr) {
      GTEST_SKIP() << "accounts vxtest, vxtest2 and group vxtestgrp are missing: "
                      "run scripts/setup-test-env.sh as root";
    }
    // Asked again for its fields, which are copied at once because later lookups may overwrite the
    // record.
    const struct passwd* user = ::getpwnam(testing::kTestUser);
    uid_ = user->pw_uid;
    primary_gid_ = user->pw_gid;
    // Follows the order of the account lookup: a real group Administrators comes first, and sudo
    // stands in otherwise.
    admin_ = ::getgrnam("Administrators") != nullptr ? "Administrators" : "sudo";
    if (::getgrnam(admin_.c_str()) == nullptr) GTEST_SKIP() << "no group sudo";
  }

  // text with "{a}" replaced by the administrators group's system name.
  std::string WithAdmin(std::string text) const {
    // Replaces each mark in turn, for instance "g:{a}:rwx" by "g:sudo:rwx". The loop ends because
    // neither possible group name contains the mark.
    for (std::size_t at; (at = text.find("{a}")) != std::string::npos;) {
      text.replace(at, 3, admin_);
    }
    return text;
  }

  // With "Everyone" as the users group, the rights for users appear in the o:: entry and not in a
  // named group entry. The empty domain makes the account a local one.
  FolderGrantees who_{"Administrators", "Everyone", testing::kTestUser, ""};
  std::string admin_;
  uid_t uid_ = 0;
  gid_t primary_gid_ = 0;
};

TEST_F(FolderModesTest, EachModeGivesItsListsOnAFreshFolder) {
  const struct {
    const char* mode;
    const char* access;
    // The default list, which is handed on to what is created inside. It can be narrower than the
    // folder's own list: mode "1" gives others r-x on the folder but --x below it.
    const char* inherited;
    mode_t special;  // of a folder that had the sticky bit before
  } cases[] = {
      {"0", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", 0},
      {"1", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::r-x", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::--x", 0},
      {"5", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::r-x", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::--x", 0},
      {"2", "u::rwx,u:vxtest:r-x,g::---,g:{a}:rwx,m::rwx,o::---",
       "u::rwx,u:vxtest:--x,g::---,g:{a}:rwx,m::rwx,o::---", 0},
      {"3", "u::rwx,u:vxtest:rwx,g::---,g:{a}:rwx,m::rwx,o::---",
       "u::rwx,u:vxtest:rwx,g::---,g:{a}:rwx,m::rwx,o::---", S_ISVTX},
      {"4", "u::rwx,u:vxtest:rwx,g::---,g:{a}:rwx,m::rwx,o::---",
       "u::rwx,u:vxtest:rwx,g::---,g:{a}:rwx,m::rwx,o::---", S_ISVTX},
      {"6", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::-wx", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---",
       S_ISVTX},
      {"7", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::r-x", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::r-x", 0},
      {"8", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::r-x", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::r--", 0},
      {"9", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", 0},
      {"", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", 0},
      {"x", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", 0},
      {"11", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", "u::rwx,g::---,g:{a}:rwx,m::rwx,o::---", 0},
  };
  int n = 0;
  // "9", the empty text, "x" and "11" must give the same lists as "0", with rights for the owner
  // and the administrators only. So an unknown mode opens nothing to others, and "11" is not read
  // as "1".
  for (const auto& c : cases) {
    RightsTarget folder = MakeFolder("m" + std::to_string(n++));
    // The sticky bit is set beforehand so that a mode expecting 0 has to clear it. Only "3", "4"
    // and "6" end up with it.
    ASSERT_EQ(::fchmod(folder.fd, 01700), 0);
    FolderModeResult result = ApplyFolderMode(folder, c.mode, who_);
    EXPECT_TRUE(result.ok) << c.mode << ": " << result.message;
    EXPECT_EQ(AccessText(folder.fd), WithAdmin(c.access)) << "mode " << c.mode;
    EXPECT_EQ(DefaultText(folder.fd), WithAdmin(c.inherited)) << "mode " << c.mode;
    EXPECT_EQ(ModeBits(folder.fd) & 07000, c.special) << "mode " << c.mode;
    // When sudo stands in for Administrators, the note has to name it.
    if (admin_ == "sudo") {
      EXPECT_NE(result.note.find("\"sudo\""), std::string::npos) << result.note;
    }
  }
}

TEST_F(FolderModesTest, TaskFoldersKeepWhatTheyInheritedAndReplaceTheirOwnGrants) {
  RightsTarget parent = MakeFolder("p");
  OwnedAcl inherited(acl_from_text(
      WithAdmin("u::rwx,u:vxtest:---,u:vxtest2:r-x,g::---,g:{a}:r--,m::r-x,o::---").c_str()));
  ASSERT_TRUE(inherited);
  // The default list must be in place before the folders below are created, because a new folder
  // takes it over at creation.
  ASSERT_EQ(acl_set_file(parent.path.c_str(), ACL_TYPE_DEFAULT, inherited.get()), 0);

  RightsTarget run = MakeFolder("run", parent.fd);
  ASSERT_TRUE(ApplyFolderMode(run, "4", who_).ok);
  // Mode "4" adds to the inherited list: vxtest2 keeps r-x, while vxtest rises from no rights to
  // rwx and the administrators from r-- to rwx. The mask must widen from r-x to rwx too, or it
  // would hold back the new grants.
  const std::string kept = "u::rwx,u:vxtest:rwx,u:vxtest2:r-x,g::---,g:{a}:rwx,m::rwx,o::---";
  EXPECT_EQ(AccessText(run.fd), WithAdmin(kept));
  EXPECT_EQ(DefaultText(run.fd), WithAdmin(kept));

  RightsTarget account = MakeFolder("account", parent.fd);
  // Mode "2" starts afresh instead, so the inherited entry of vxtest2 is gone from the result.
  ASSERT_TRUE(ApplyFolderMode(account, "2", who_).ok);
  EXPECT_EQ(AccessText(account.fd),
            WithAdmin("u::rwx,u:vxtest:r-x,g::---,g:{a}:rwx,m::rwx,o::---"));
}

TEST_F(FolderModesTest, NamedUsersGroupsAndAUsersGroupThatIsTheAdminGroup) {
  FolderGrantees named = who_;
  // A real group gets an entry of its own, and the rights of others drop to none, unlike with
  // "Everyone".
  named.users_group = testing::kTestGroup;
  RightsTarget root = MakeFolder("root");
  ASSERT_TRUE(ApplyFolderMode(root, "1", named).ok);
  EXPECT_EQ(AccessText(root.fd),
            WithAdmin("u::rwx,g::---,g:{a}:rwx,g:vxtestgrp:r-x,m::rwx,o::---"));
  RightsTarget input = MakeFolder("input");
  ASSERT_TRUE(ApplyFolderMode(input, "6", named).ok);
  EXPECT_EQ(AccessText(input.fd),
            WithAdmin("u::rwx,g::---,g:{a}:rwx,g:vxtestgrp:-wx,m::rwx,o::---"));
  EXPECT_EQ(DefaultText(input.fd),
            WithAdmin("u::rwx,g::---,g:{a}:rwx,g:vxtestgrp:---,m::rwx,o::---"));

  FolderGrantees same = who_;
  // Mode "7" gives users r-x, but here they are the administrators. The group must keep its single
  // entry with rwx and not be cut down by the later, smaller grant.
  same.users_group = same.admin_group;
  RightsTarget queue = MakeFolder("queue");
  ASSERT_TRUE(ApplyFolderMode(queue, "7", same).ok);
  EXPECT_EQ(AccessText(queue.fd), WithAdmin("u::rwx,g::---,g:{a}:rwx,m::rwx,o::---"));
}

TEST_F(FolderModesTest, TheDomainDecidesTheAccountName) {
  FolderGrantees ads = who_;
  // "$ads$" is a local mark, so the account is looked up as plain vxtest.
  ads.domain = "$ads$";
  RightsTarget local = MakeFolder("local");
  ASSERT_TRUE(ApplyFolderMode(local, "2", ads).ok);
  EXPECT_EQ(AccessText(local.fd), WithAdmin("u::rwx,u:vxtest:r-x,g::---,g:{a}:rwx,m::rwx,o::---"));

  FolderGrantees corp = who_;
  // This domain is not local, so the lookup goes for the account of that domain and must not
  // settle for the local vxtest.
  corp.domain = "CORP";
  RightsTarget remote = MakeFolder("remote");
  FolderModeResult result = ApplyFolderMode(remote, "2", corp);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message,
            "Unable To Set Permissions For \"CORP\\vxtest\".\n"
            " GetSID:0 Error: Unable to Lookup the Current User Account: CORP\\vxtest");
  // The rights reached so far stay; the folder is tried again next time.
  EXPECT_EQ(AccessText(remote.fd), WithAdmin("u::rwx,g::---,g:{a}:rwx,m::rwx,o::---"));
}

TEST_F(FolderModesTest, FailuresGiveTheMessageOfTheStepThatFailed) {
  RightsTarget folder = MakeFolder("f");
  const std::string before = AccessText(folder.fd);
  SeamCalls unprobed;
  // One fault gives two messages because the modes begin differently: "0" first clears the old
  // rights, while "3" first grants the administrators theirs.
  unprobed.support = AclSupport::kFailed;
  EXPECT_EQ(ApplyFolderMode(folder, "0", who_, unprobed).message,
            "Unable To Delete All Previous Permissions.\n"
            " Error: Unable to Get the File Security Descriptor");
  EXPECT_EQ(ApplyFolderMode(folder, "3", who_, unprobed).message,
            "Unable To Set Permissions For \"Administrators\".\n"
            " Error: Unable to Get the File Security Descriptor");
  SeamCalls unwritable;
  // Here the new list is worked out but cannot be written, so the message names the path and the
  // folder must keep its former list.
  unwritable.fail_access_write = true;
  FolderModeResult result = ApplyFolderMode(folder, "7", who_, unwritable);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message,
            "Unable To Delete All Previous Permissions.\n"
            " Error: Unable to Set New Security Descriptor  to File : " +
                folder.path);
  EXPECT_EQ(AccessText(folder.fd), before);

  FolderGrantees unknown_admins = who_;
  // The existing folder is fine and the name is not, so the message carries the text of the failed
  // account lookup.
  unknown_admins.admin_group = "vx-no-such-group";
  EXPECT_EQ(ApplyFolderMode(folder, "0", unknown_admins).message,
            "Unable To Set Permissions For \"vx-no-such-group\".\n"
            " GetSID:0 Error: Unable to Lookup the Current User Account: vx-no-such-group");
}

TEST_F(FolderModesTest, WithoutAccessListsModeBitsStandIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to other accounts needs root";
  FolderGrantees named = who_;
  named.users_group = testing::kTestGroup;
  const gid_t named_gid = ::getgrnam(testing::kTestGroup)->gr_gid;
  const struct {
    const char* mode;
    const FolderGrantees* who;
    // Without lists a folder has one owner and one group to give rights to. "Everyone" uses the
    // bits for others, as in 0755, and a named users group becomes the folder's group, as in 0750.
    // Mode "2" gives the account r-x through its primary group, and mode "3" makes it the owner
    // with 0700. Mode "6" lets users write but not list, and keeps the sticky bit: 01733 or 01730.
    mode_t bits;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {"0", &who_, 0700, 0, 0},
      {"1", &who_, 0755, 0, 0},
      {"6", &who_, 01733, 0, 0},
      {"7", &who_, 0755, 0, 0},
      {"8", &who_, 0755, 0, 0},
      {"2", &who_, 0750, 0, primary_gid_},
      {"3", &who_, 0700, uid_, primary_gid_},
      {"7", &named, 0750, 0, named_gid},
      {"6", &named, 01730, 0, named_gid},
  };
  SeamCalls calls;
  calls.support = AclSupport::kUnsupported;
  int n = 0;
  for (const auto& c : cases) {
    RightsTarget folder = MakeFolder("m" + std::to_string(n++));
    // Starting from root for both owner and group shows that other values below come from
    // ApplyFolderMode.
    ASSERT_EQ(::fchown(folder.fd, 0, 0), 0);
    FolderModeResult result = ApplyFolderMode(folder, c.mode, *c.who, calls);
    EXPECT_TRUE(result.ok) << result.message;
    struct stat st {};
    ASSERT_EQ(::fstat(folder.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.bits) << "mode " << c.mode;
    EXPECT_EQ(st.st_uid, c.owner) << "mode " << c.mode;
    EXPECT_EQ(st.st_gid, c.group) << "mode " << c.mode;
    // No default list may be left behind, since the rights are to rest on mode bits alone.
    EXPECT_EQ(DefaultText(folder.fd), "") << "mode " << c.mode;
    EXPECT_NE(result.note.find("no access lists on vfat"), std::string::npos) << result.note;
  }
}

// The system's accounts, but every user's primary group is a shared one.
class SharedPrimaryGroup : public AccountDatabase {
 public:
  explicit SharedPrimaryGroup(gid_t shared) : shared_(shared) {}
  std::optional<AccountId> FindUser(const std::string& name, int* error) const override {
    std::optional<AccountId> user = SystemAccountDatabase().FindUser(name, error);
    // Only a found user is changed, and only in this field; the uid and the error pass through as
    // the system gave them.
    if (user) user->primary_group = shared_;
    return user;
  }
  std::optional<AccountId> FindGroup(const std::string& name, int* error) const override {
    return SystemAccountDatabase().FindGroup(name, error);
  }
  std::optional<AccountId> FindUserById(uint32_t uid, int* error) const override {
    return SystemAccountDatabase().FindUserById(uid, error);
  }
  std::optional<std::vector<uint32_t>> GroupIdsOf(const std::string& user,
                                                  uint32_t primary_group) const override {
    return SystemAccountDatabase().GroupIdsOf(user, primary_group);
  }
  std::string HostName() const override { return SystemAccountDatabase().HostName(); }
  uint32_t FirstOrdinaryUid() const override { return SystemAccountDatabase().FirstOrdinaryUid(); }

 private:
  gid_t shared_;
};

TEST_F(FolderModesTest, WithoutAccessListsASharedPrimaryGroupGetsNoAccountRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to other accounts needs root";
  // Makes the primary group of vxtest a group with another name, so that it no longer looks like
  // the account's own.
  const SharedPrimaryGroup accounts(::getgrnam(testing::kTestGroup)->gr_gid);
  SeamCalls calls;
  calls.support = AclSupport::kUnsupported;
  RightsTarget folder = MakeFolder("shared");
  ASSERT_EQ(::fchown(folder.fd, 0, 0), 0);
  // Mode "2" would normally give the folder to the account's primary group with r-x. With a shared
  // group that would let its other members in as well.
  FolderModeResult result = ApplyFolderMode(folder, "2", who_, calls, accounts);
  EXPECT_TRUE(result.ok) << result.message;
  struct stat st {};
  ASSERT_EQ(::fstat(folder.fd, &st), 0);
  // The account's rights are left out: the mode stays 0700 instead of 0750 and the group stays 0.
  // The call still succeeds, and the note is where the caller learns of the gap.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_NE(result.note.find("the primary group of vxtest is not its own"), std::string::npos)
      << result.note;
}

}  // namespace
}  // namespace vx
