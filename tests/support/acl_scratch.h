// A scratch folder for access list tests, and the lists of a file or folder
// as short text ("u::rwx,g::---,g:sudo:rwx,m::rwx,o::---", as getfacl
// abbreviates them).
#pragma once

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/access_lists.h"

namespace vx::testing {

// A list as text; "" for none or an empty one.
inline std::string AclText(acl_t acl) {
  if (acl == nullptr || acl_entries(acl) <= 0) return {};
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
  std::string out = text != nullptr ? text : "<unprintable>";
  acl_free(text);
  return out;
}

// The access list of fd as text.
inline std::string AccessText(int fd) {
  OwnedAcl acl(acl_get_fd(fd));
  return AclText(acl.get());
}

// The default list of folder fd as text; "" when it has none.
inline std::string DefaultText(int fd) {
  OwnedAcl acl(acl_get_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACL_TYPE_DEFAULT));
  return AclText(acl.get());
}

// The permission and special bits of fd.
inline mode_t ModeBits(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_mode & 07777 : 0;
}

// A fresh folder removed with its content at the end; tests skip where its
// file system holds no access lists.
class AclScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vx-acl-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd_, 0);
    if (SystemAccessListCalls().Probe(root_fd_).support != AclSupport::kSupported) {
      GTEST_SKIP() << root_ << " holds no access lists";
    }
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    if (root_fd_ >= 0) ::close(root_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Makes folder name (mode 0700, as the server makes them) and opens it
  // for a rights change.
  RightsTarget MakeFolder(const std::string& name, int parent_fd = -1) {
    const int parent = parent_fd >= 0 ? parent_fd : root_fd_;
    EXPECT_EQ(::mkdirat(parent, name.c_str(), 0700), 0) << name;
    return Track({OpenFolderForRights(parent, name), root_ + "/" + name});
  }

  // Makes file name (mode 0600) and opens it for a rights change.
  RightsTarget MakeFile(const std::string& name) {
    const int fd = ::openat(root_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << name;
    ::close(fd);
    return Track({OpenFileForRights(root_fd_, name), root_ + "/" + name});
  }

  RightsTarget Track(RightsTarget target) {
    EXPECT_GE(target.fd, 0) << target.path;
    if (target.fd >= 0) open_.push_back(target.fd);
    return target;
  }

  std::string root_;
  int root_fd_ = -1;
  std::vector<int> open_;
};

}  // namespace vx::testing
