// One server per queue. The server serving a queue holds an exclusive flock
// on a folder of the queue that only administrators may open (its data
// folder) for as long as it serves it, so that a second server on the same
// queue folder, whatever its runtime folder or user, ends before it touches
// the queue, and no other account can take the lock to keep a server out.
// A folder that holds files cannot be deleted while the server serves the
// queue. When the folder is missing it is made already locked: made under a
// temporary name, locked, then given its name only where nothing has it, so
// that a server never writes into a queue another server is making. The
// holder is named by the kernel's table of locks. The kernel drops the lock
// when the process ends, however it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/owned_fd.h"
#include "platform/queue_fs.h"

namespace vx {

// What came of QueueLock::Acquire.
enum class QueueLockOutcome {
  kAcquired,       // this process now holds the lock
  kHeldElsewhere,  // another holder has it: that server serves the queue
  kNoFolder,       // the folder is missing and was not to be made
  kFailed,         // the folder could not be made, opened or locked
};

struct QueueLockResult {
  QueueLockOutcome outcome = QueueLockOutcome::kFailed;
  pid_t holder = 0;  // kHeldElsewhere: the process holding it; 0 when not known
  // kFailed: what failed; kAcquired: a temporary folder left by a crash that
  // could not be removed (for the log); empty otherwise.
  std::string message;
};

// An exclusive lock on one folder in a queue root, held from Acquire until
// Release or the end of the object or the process; programs this process
// starts do not inherit it.
class QueueLock {
 public:
  // Opens the folder name (one name) in the root that fs is open on, never
  // through a link, and locks it without waiting. When it is missing and
  // make is true, the folder temp_name (0700) is made there, or taken over
  // when a crash left it, locked and renamed to name where nothing has that
  // name yet; a temp_name that another holds is refused as name would be,
  // and one that lost the name to another folder meanwhile is removed and
  // that folder is locked instead. A temp_name beside a locked name is left
  // by a crash and removed. A lock already held is given up first.
  QueueLockResult Acquire(QueueFs& fs, std::string_view name, std::string_view temp_name,
                          bool make);
  // Gives the lock up; nothing when none is held.
  void Release() { fd_.reset(); }
  // True while this object holds the lock.
  bool held() const { return static_cast<bool>(fd_); }
  // True when the lock is held on the folder name in the root fs is open on.
  bool Guards(const QueueFs& fs, std::string_view name) const;

 private:
  OwnedFd fd_;
};

}  // namespace vx
