// The real access-list calls with single ones made to fail or to answer
// otherwise, for tests of the code above them.
#pragma once

#include <cerrno>

#include "platform/access_lists.h"

namespace vx::testing {

// Each override tests its switch first and otherwise hands over to the base class, so with the
// default values the calls reach the real file system.
class SeamCalls : public AccessListCalls {
 public:
  AclProbe Probe(int fd) const override {
    if (support == AclSupport::kSupported) return AccessListCalls::Probe(fd);
    AclProbe probe;
    probe.support = support;
    // Only kFailed carries an errno; any other value but kSupported is answered with error 0.
    probe.error = support == AclSupport::kFailed ? EIO : 0;
    probe.file_system = "vfat";
    return probe;
  }
  acl_t ReadAccess(int fd) const override {
    if (fail_read) {
      errno = EIO;
      return nullptr;
    }
    return AccessListCalls::ReadAccess(fd);
  }
  int WriteAccess(int fd, acl_t acl) const override {
    if (fail_access_write) {
      errno = EPERM;
      return -1;
    }
    return AccessListCalls::WriteAccess(fd, acl);
  }
  int WriteDefault(int fd, acl_t acl) const override {
    // Counted before the switch is tested, so a write made to fail counts too; RemoveDefault adds
    // nothing.
    ++default_writes;
    if (fail_default_write) {
      errno = EPERM;
      return -1;
    }
    return AccessListCalls::WriteDefault(fd, acl);
  }
  int RemoveDefault(int fd) const override {
    // Shares its switch with WriteDefault, so a test cannot fail one without the other.
    if (fail_default_write) {
      errno = EPERM;
      return -1;
    }
    return AccessListCalls::RemoveDefault(fd);
  }

  AclSupport support = AclSupport::kSupported;
  bool fail_read = false;
  bool fail_access_write = false;
  bool fail_default_write = false;
  mutable int default_writes = 0;
};

}  // namespace vx::testing
