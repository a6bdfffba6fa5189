// Doing file work under another user's file-system identity. The runner
// opens, creates and reads files on behalf of the task with the task user's
// rights instead of root's, so a path chosen by the task cannot reach what
// the user could not reach. Only the file-system ids and the supplementary
// groups change; the process keeps its real and effective ids, so it can
// switch back. The runner has one thread; setfsuid acts on the calling thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vx {

// The ids that file access checks use right now.
struct FileIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, sorted
};

// The calling thread's file-system uid, gid and supplementary groups.
FileIdentity CurrentFileIdentity();

// Takes a file-system identity for the life of the object and restores the
// previous one on destruction. A process that is not root can only take its
// own identity (a no-op) and fails for any other.
class ScopedFileIdentity {
 public:
  ScopedFileIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups);
  ~ScopedFileIdentity();
  ScopedFileIdentity(const ScopedFileIdentity&) = delete;
  ScopedFileIdentity& operator=(const ScopedFileIdentity&) = delete;

  // True when the identity is in force; false means nothing was changed
  // and the file work must not be done.
  bool ok() const { return ok_; }
  // Why the switch failed; empty when ok().
  const std::string& error() const { return error_; }

 private:
  void Restore();

  FileIdentity saved_;
  bool changed_ = false;
  bool ok_ = false;
  std::string error_;
};

}  // namespace vx
