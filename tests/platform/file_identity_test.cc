/*
 * Checks taking on another user's identity for file access and giving it back. ScopedFileIdentity
 * switches when it is built, reports through ok() and restores the former identity at the end of
 * its block, so the tests compare the state inside and after that block. They rely on real opens
 * as well as on CurrentFileIdentity. The fixture needs root, and a test outside it covers a
 * process without root.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_as_nobody.h"

namespace vx {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kSharedGroup = 54321;  // a group no account has

class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's file identity";
    char folder[] = "/tmp/vx-fsid-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    // mkdtemp creates the folder with mode 0700, which would keep the other user from entering it
    // or creating files there.
    ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped; folder_ is empty then and nothing may be
    // deleted.
    if (!folder_.empty()) std::system(("rm -rf " + folder_).c_str());
  }

  // Creates a root-owned file with the given group and mode.
  std::string RootFile(const char* name, gid_t group, mode_t mode) {
    const std::string path = folder_ + "/" + name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(::chown(path.c_str(), 0, group), 0);
    // The mode is set apart from open, whose mode argument is cut by the umask.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  static bool CanRead(const std::string& path) {
    // A real open is judged by the identity in effect, whereas access() would go by the real user
    // id.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  std::string folder_;
};

TEST_F(FileIdentityTest, FilesAreCreatedAndCheckedAsTheUser) {
  const std::string secret = RootFile("secret", 0, 0600);
  const FileIdentity before = CurrentFileIdentity();
  {
    ScopedFileIdentity identity(kNobody, kNogroup, {});
    ASSERT_TRUE(identity.ok()) << identity.error();
    EXPECT_EQ(CurrentFileIdentity().uid, kNobody);
    EXPECT_EQ(CurrentFileIdentity().gid, kNogroup);
    EXPECT_FALSE(CanRead(secret));

    const std::string made = folder_ + "/made";
    const int fd = ::open(made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, kNogroup);
  }
  const FileIdentity after = CurrentFileIdentity();
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.gid, before.gid);
  EXPECT_EQ(after.groups, before.groups);
  EXPECT_TRUE(CanRead(secret));
}

TEST_F(FileIdentityTest, SupplementaryGroupsGrantAccess) {
  // Mode 0640 gives others nothing, so the user can read the file only through the group. The
  // second block repeats the attempt without it.
  const std::string shared = RootFile("shared", kSharedGroup, 0640);
  {
    ScopedFileIdentity identity(kNobody, kNogroup, {kSharedGroup});
    ASSERT_TRUE(identity.ok()) << identity.error();
    EXPECT_EQ(CurrentFileIdentity().groups, std::vector<gid_t>{kSharedGroup});
    EXPECT_TRUE(CanRead(shared));
  }
  {
    ScopedFileIdentity identity(kNobody, kNogroup, {});
    ASSERT_TRUE(identity.ok()) << identity.error();
    EXPECT_FALSE(CanRead(shared));
  }
}

TEST(FileIdentityUnprivilegedTest, OnlyTheOwnIdentityWithoutRoot) {
  const auto probe = [] {
    const FileIdentity own = CurrentFileIdentity();
    ScopedFileIdentity same(own.uid, own.gid, own.groups);
    ScopedFileIdentity other(0, 0, {});
    return std::vector<int>{same.ok(), other.ok(), CurrentFileIdentity().uid == own.uid};
  };
  // The probe returns its findings rather than checking them, so both ways to run it end in one
  // comparison.
  const std::vector<int> results = ::geteuid() == 0 ? testing::RunAsNobody(probe) : probe();
  // Taking one's own identity works, taking root's is refused, and the refusal leaves the uid as
  // it was.
  EXPECT_EQ(results, (std::vector<int>{1, 0, 1}));
}

}  // namespace
}  // namespace vx
