#include "platform/file_identity.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vx {
namespace {

// setfsuid and setfsgid report no error; an invalid id leaves the value
// unchanged and returns the current one, which is how both are read back.
constexpr uid_t kQueryId = static_cast<uid_t>(-1);

uid_t CurrentFsUid() { return static_cast<uid_t>(::setfsuid(kQueryId)); }
gid_t CurrentFsGid() { return static_cast<gid_t>(::setfsgid(kQueryId)); }

std::vector<gid_t> CurrentGroups() {
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? count : 0);
  if (count > 0) groups.resize(std::max(::getgroups(count, groups.data()), 0));
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::string ErrnoText(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

}  // namespace

FileIdentity CurrentFileIdentity() {
  return FileIdentity{CurrentFsUid(), CurrentFsGid(), CurrentGroups()};
}

ScopedFileIdentity::ScopedFileIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups)
    : saved_(CurrentFileIdentity()) {
  std::sort(groups.begin(), groups.end());
  if (::geteuid() != 0) {
    // Without privileges only the identity already held is possible.
    ok_ = uid == saved_.uid && gid == saved_.gid;
    if (!ok_) error_ = "only root can take another user's file identity";
    return;
  }
  changed_ = true;
  if (::setgroups(groups.size(), groups.data()) != 0) {
    error_ = ErrnoText("setgroups");
  } else {
    ::setfsgid(gid);
    ::setfsuid(uid);
    if (CurrentFsGid() != gid) {
      error_ = "setfsgid did not take effect";
    } else if (CurrentFsUid() != uid) {
      error_ = "setfsuid did not take effect";
    } else {
      ok_ = true;
      return;
    }
  }
  Restore();
}

ScopedFileIdentity::~ScopedFileIdentity() { Restore(); }

void ScopedFileIdentity::Restore() {
  if (!changed_) return;
  changed_ = false;
  // The effective uid stayed root, so each of these is allowed; a process
  // that cannot get root's file rights back must not go on.
  ::setfsuid(saved_.uid);
  ::setfsgid(saved_.gid);
  if (CurrentFsUid() != saved_.uid || CurrentFsGid() != saved_.gid ||
      ::setgroups(saved_.groups.size(), saved_.groups.data()) != 0) {
    std::abort();
  }
}

}  // namespace vx
