/*
 * Checks how access masks are turned into POSIX access lists on real files and folders in a
 * scratch directory. Most tests call SetFilePermissions on a target opened by descriptor and then
 * read the access list, and for folders the default list that new entries inherit, back as text.
 * SeamCalls stands in for the system calls where a test needs a failing read or write or a file
 * system without access lists. The final test covers the functions that open such descriptors and
 * the names they refuse.
 */
#include "platform/access_lists.h"

#include <fcntl.h>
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

// Compared with kGenericRead alone, this differs for files but not for folders: a readable folder
// is given the search bit anyway.
constexpr uint32_t kReadExecute = kGenericRead | kGenericExecute;

TEST(AccessRightsTest, MasksMapOntoRwxBits) {
  // For a folder, read and write both bring the execute bit, without which the entries inside
  // cannot be reached; a file gets the plain bit. The delete right has no counterpart in rwx and
  // adds nothing, so read plus delete equals read.
  const struct {
    uint32_t mask;
    unsigned folder, file;
  } cases[] = {
      {kGenericAll, 07, 07},
      {kGenericRead, 05, 04},
      {kGenericWrite, 03, 02},
      {kGenericExecute, 01, 01},
      {kReadExecute, 05, 05},
      {kDeleteRight, 0, 0},
      {kGenericRead | kDeleteRight, 05, 04},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderRights(c.mask), c.folder) << std::hex << c.mask;
    EXPECT_EQ(FileRights(c.mask), c.file) << std::hex << c.mask;
  }
}

// The first mask goes to the default list and the second to the access list. With a null default
// list the first step fails with EINVAL, yet the access list still gains r-x from the second mask.
// When both lists are missing, the message of the second failure is the one returned.
TEST(AccessRightsTest, AFailingFirstEntryDoesNotStopTheSecond) {
  OwnedAcl access(acl_from_mode(S_IRWXU));
  acl_t missing = nullptr;
  const AccountId user{AccountKind::kUser, 4242, 4242, "u4242"};
  EXPECT_EQ(AddFolderAces(access.address(), &missing, user, kGenericAll, kReadExecute),
            "First AddAce1 failed " + std::to_string(EINVAL));
  // There is no mask entry yet, although a named user is present; the lists written by
  // SetFilePermissions do have one.
  EXPECT_EQ(testing::AclText(access.get()), "u::rwx,u:4242:r-x,g::---,o::---");
  acl_t missing_too = nullptr;
  EXPECT_EQ(AddFolderAces(&missing_too, &missing, user, kGenericAll, kGenericAll),
            "Second AddAce2 failed " + std::to_string(EINVAL));
}

// Access lists with the accounts of scripts/setup-test-env.sh.
class SetFilePermissionsTest : public testing::AclScratch {
 protected:
  // A skip in the base SetUp just returns from that function, so it has to be asked for here
  // before going on. The account lookup then skips the tests on machines without the two test
  // users, as the expected texts contain their names.
  void SetUp() override {
    AclScratch::SetUp();
    if (IsSkipped()) return;
    if (::getpwnam(testing::kTestUser) == nullptr ||
        ::getpwnam(testing::kSecondTestUser) == nullptr) {
      GTEST_SKIP() << "accounts vxtest and vxtest2 are missing: run scripts/setup-test-env.sh";
    }
  }
};

TEST_F(SetFilePermissionsTest, AddZeroLeavesOnlyTheOwnerAndNoDefaultList) {
  RightsTarget folder = MakeFolder("f");
  // Grants with both masks first, so that there is a default list for the clearing call to remove.
  // The result starts with 1 on success and is followed by details of the account.
  ASSERT_EQ(
      SetFilePermissions(folder, "vxtest", AccountKind::kUser, kGenericAll, kGenericAll, 1)[0],
      '1');
  ASSERT_NE(DefaultText(folder.fd), "");
  // An add value of 0 clears: the account name and masks are left empty, and the plain "1" has no
  // account details.
  EXPECT_EQ(SetFilePermissions(folder, "", AccountKind::kUser, 0, 0, 0), "1");
  EXPECT_EQ(AccessText(folder.fd), "u::rwx,g::---,o::---");
  EXPECT_EQ(DefaultText(folder.fd), "");

  RightsTarget file = MakeFile("x");
  // Gives group and others read access first, so their removal is visible. The owner's own rw-
  // bits are kept and not widened to rwx.
  ASSERT_EQ(::fchmod(file.fd, 0644), 0);
  EXPECT_EQ(SetFilePermissions(file, "", AccountKind::kUser, 0, 0, 0), "1");
  EXPECT_EQ(AccessText(file.fd), "u::rw-,g::---,o::---");
}

TEST_F(SetFilePermissionsTest, WithoutAFolderMaskOneAccessEntryIsAdded) {
  RightsTarget file = MakeFile("x");
  const std::string result =
      SetFilePermissions(file, "vxtest", AccountKind::kUser, kGenericRead, 0, 1);
  // Tests the start of the text only, because what follows the U depends on the account on this
  // machine.
  EXPECT_EQ(result.rfind("1 SIDRC=1 Type=1\r\nSID=U", 0), 0u) << result;
  // The mask entry limits named entries and the owning group, so it has to allow at least r--;
  // without it the grant would have no effect.
  EXPECT_EQ(AccessText(file.fd), "u::rw-,u:vxtest:r--,g::---,m::r--,o::---");

  RightsTarget folder = MakeFolder("f");
  // With a second mask of 0 the first mask goes to the access list, and no default list is made
  // even for a folder.
  EXPECT_EQ(SetFilePermissions(folder, "vxtest", AccountKind::kUser, kGenericAll, 0, 1)[0], '1');
  EXPECT_EQ(AccessText(folder.fd), "u::rwx,u:vxtest:rwx,g::---,m::rwx,o::---");
  EXPECT_EQ(DefaultText(folder.fd), "");
}

TEST_F(SetFilePermissionsTest, APairGivesOneAccessAndOneDefaultEntry) {
  RightsTarget folder = MakeFolder("f");
  EXPECT_EQ(
      SetFilePermissions(folder, "vxtest", AccountKind::kUser, kGenericExecute, kReadExecute, 1)[0],
      '1');
  // A user grant lands on the user, never on the user's personal group.
  EXPECT_EQ(AccessText(folder.fd), "u::rwx,u:vxtest:r-x,g::---,m::r-x,o::---");
  // The two masks differ so that a swap shows: the first, execute, lands in the default list and
  // the second, read and execute, in the access list.
  EXPECT_EQ(DefaultText(folder.fd), "u::rwx,u:vxtest:--x,g::---,m::--x,o::---");

  // A new folder keeps the user entry above out of the expected text. The group half is skipped
  // where no group has the user's name, after the user half has already been checked.
  RightsTarget other = MakeFolder("g");
  if (::getgrnam(testing::kTestUser) == nullptr) GTEST_SKIP() << "no group vxtest";
  EXPECT_EQ(
      SetFilePermissions(other, "vxtest", AccountKind::kGroup, kGenericAll, kGenericAll, 1)[0],
      '1');
  EXPECT_EQ(AccessText(other.fd), "u::rwx,g::---,g:vxtest:rwx,m::rwx,o::---");
}

TEST_F(SetFilePermissionsTest, ReaddingAnAccountReplacesItsEntriesAndKeepsTheOthers) {
  RightsTarget folder = MakeFolder("f");
  ASSERT_EQ(
      SetFilePermissions(folder, "vxtest2", AccountKind::kUser, kGenericRead, kReadExecute, 1)[0],
      '1');
  ASSERT_EQ(SetFilePermissions(folder, "vxtest", AccountKind::kUser, kGenericExecute,
                               kGenericExecute, 1)[0],
            '1');
  // The upper-case name finds the same account, so its entries change from --x to rwx in both
  // lists instead of appearing twice. The entries of vxtest2 stay, and the mask grows to rwx with
  // the widest entry.
  ASSERT_EQ(
      SetFilePermissions(folder, "VXTEST", AccountKind::kUser, kGenericAll, kGenericAll, 1)[0],
      '1');
  EXPECT_EQ(AccessText(folder.fd), "u::rwx,u:vxtest:rwx,u:vxtest2:r-x,g::---,m::rwx,o::---");
  EXPECT_EQ(DefaultText(folder.fd), "u::rwx,u:vxtest:rwx,u:vxtest2:r--,g::---,m::rwx,o::---");
}

TEST_F(SetFilePermissionsTest, EveryoneIsTheOtherEntry) {
  RightsTarget folder = MakeFolder("f");
  const std::string result =
      SetFilePermissions(folder, "Everyone", AccountKind::kGroup, kGenericExecute, kReadExecute, 1);
  // The account details are fixed for Everyone, so the complete text can be compared, unlike the
  // result for a user.
  EXPECT_EQ(result, "1 SIDRC=1 Type=5\r\nSID=O len=1\r\nDOMAIN=\r\nUSERNAME=Everyone<<");
  // The rights go to the existing "other" entry; with no named entry added, neither list needs a
  // mask.
  EXPECT_EQ(AccessText(folder.fd), "u::rwx,g::---,o::r-x");
  EXPECT_EQ(DefaultText(folder.fd), "u::rwx,g::---,o::--x");
}

TEST_F(SetFilePermissionsTest, AnUnknownAccountChangesNothing) {
  RightsTarget folder = MakeFolder("f");
  ASSERT_EQ(
      SetFilePermissions(folder, "vxtest2", AccountKind::kUser, kGenericAll, kGenericAll, 1)[0],
      '1');
  // Taken after a grant to another account, so both lists have something to lose if the failed
  // lookup came too late.
  const std::string access = AccessText(folder.fd), inherited = DefaultText(folder.fd);
  EXPECT_EQ(SetFilePermissions(folder, "CORP\\vx-no-such-account", AccountKind::kUser, kGenericAll,
                               kGenericAll, 1),
            "0 GetSID:0 Error: Unable to Lookup the Current User Account: "
            "CORP\\vx-no-such-account");
  EXPECT_EQ(AccessText(folder.fd), access);
  EXPECT_EQ(DefaultText(folder.fd), inherited);
}

TEST_F(SetFilePermissionsTest, AFailedWriteLeavesBothListsAsTheyWere) {
  RightsTarget folder = MakeFolder("f");
  ASSERT_EQ(
      SetFilePermissions(folder, "vxtest2", AccountKind::kUser, kGenericRead, kReadExecute, 1)[0],
      '1');
  const std::string access = AccessText(folder.fd), inherited = DefaultText(folder.fd);
  const std::string failed =
      "0 Error: Unable to Set New Security Descriptor  to File : " + folder.path;
  // Fails one of the two writes at a time. A list that was written before the other one failed has
  // to be put back, or the folder would be left with half of the change.
  for (bool access_fails : {true, false}) {
    SeamCalls calls;
    calls.fail_access_write = access_fails;
    calls.fail_default_write = !access_fails;
    EXPECT_EQ(SetFilePermissions(folder, "vxtest", AccountKind::kUser, kGenericAll, kGenericAll, 1,
                                 calls),
              failed);
    // Clearing must hold to the same rule: on a failed write vxtest2 keeps its entries in both
    // lists.
    EXPECT_EQ(SetFilePermissions(folder, "", AccountKind::kUser, 0, 0, 0, calls), failed);
    EXPECT_EQ(AccessText(folder.fd), access) << access_fails;
    EXPECT_EQ(DefaultText(folder.fd), inherited) << access_fails;
  }
}

TEST_F(SetFilePermissionsTest, ListsThatCannotBeReadOrProbedAreAFailure) {
  RightsTarget folder = MakeFolder("f");
  const std::string access = AccessText(folder.fd);
  SeamCalls unreadable;
  unreadable.fail_read = true;
  SeamCalls unprobed;
  unprobed.support = AclSupport::kFailed;
  // A failed probe is not the same as missing support: it is refused with the message of an
  // unreadable list, and nothing is written.
  for (const SeamCalls* calls : {&unreadable, &unprobed}) {
    EXPECT_EQ(SetFilePermissions(folder, "vxtest", AccountKind::kUser, kGenericAll, kGenericAll, 1,
                                 *calls),
              "0 Error: Unable to Get the File Security Descriptor");
    EXPECT_EQ(AccessText(folder.fd), access);
  }
}

TEST_F(SetFilePermissionsTest, WithoutAccessListsAGrantChangesNothingAndAClearLeavesTheOwner) {
  RightsTarget folder = MakeFolder("f");
  // Opens the folder to group and others, so the two calls below can be told apart: the grant must
  // leave 0755 and the clear must end at 0700.
  ASSERT_EQ(::fchmod(folder.fd, 0755), 0);
  SeamCalls calls;
  calls.support = AclSupport::kUnsupported;
  // Reports success although nothing was granted, and without account details. The rights must not
  // be approximated through the mode bits.
  EXPECT_EQ(
      SetFilePermissions(folder, "vxtest", AccountKind::kUser, kGenericAll, kGenericAll, 1, calls),
      "1");
  EXPECT_EQ(AccessText(folder.fd), "u::rwx,g::r-x,o::r-x");
  EXPECT_EQ(calls.default_writes, 0);
  EXPECT_EQ(SetFilePermissions(folder, "", AccountKind::kUser, 0, 0, 0, calls), "1");
  EXPECT_EQ(ModeBits(folder.fd), 0700u);
}

TEST_F(SetFilePermissionsTest, RightsAreOnlyChangedThroughADescriptorThatFollowedNoLink) {
  RightsTarget real = MakeFolder("real");
  ASSERT_EQ(::symlinkat("real", root_fd_, "link"), 0);
  EXPECT_LT(OpenFolderForRights(root_fd_, "link"), 0);
  MakeFile("file");
  ASSERT_EQ(::symlinkat("file", root_fd_, "file-link"), 0);
  EXPECT_EQ(OpenFileForRights(root_fd_, "file-link"), -ELOOP);
  ASSERT_EQ(::linkat(root_fd_, "file", root_fd_, "second-name", 0), 0);
  // The link count is what refuses the file: changing rights through one name would also change
  // them for the other.
  EXPECT_EQ(OpenFileForRights(root_fd_, "second-name"), -EMLINK);
  // Opening a FIFO for reading normally waits for a writer, so a blocking open would hang the test
  // here instead of returning an error.
  ASSERT_EQ(::mkfifoat(root_fd_, "x.vxf", 0666), 0);
  EXPECT_EQ(OpenFileForRights(root_fd_, "x.vxf"), -EINVAL);  // and did not block
  EXPECT_EQ(OpenFileForRights(root_fd_, "real"), -EINVAL);
  // A name must be a single entry of the given folder: empty, parent, multi-part and absolute
  // names are refused by both functions before the kind of the entry matters.
  for (const char* name : {"", "..", "real/../file", "/etc"}) {
    EXPECT_EQ(OpenFolderForRights(root_fd_, name), -EINVAL) << name;
    EXPECT_EQ(OpenFileForRights(root_fd_, name), -EINVAL) << name;
  }
  // The folder itself is allowed as ".". The returned descriptor belongs to the caller and has to
  // be closed.
  const int self = OpenFolderForRights(root_fd_, ".");
  EXPECT_GE(self, 0);
  if (self >= 0) ::close(self);
  // The folder behind the refused link still has its first rights.
  EXPECT_EQ(AccessText(real.fd), "u::rwx,g::---,o::---");
}

}  // namespace
}  // namespace vx
