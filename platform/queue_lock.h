// One server per queue. The server serving a queue holds an exclusive flock
// on the queue folder itself for as long as it serves it: the folder exists
// before anything is written into it, and it cannot be deleted while it holds
// the queue's files, so that a second server on the same queue folder,
// whatever its runtime folder or user, ends before it touches the queue. The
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
  kFailed,         // the folder could not be opened or locked
};

struct QueueLockResult {
  QueueLockOutcome outcome = QueueLockOutcome::kFailed;
  pid_t holder = 0;     // kHeldElsewhere: the process holding it; 0 when not known
  std::string message;  // kFailed: what failed
};

// An exclusive lock on one folder, held from Acquire until Release or the
// end of the object or the process; programs this process starts do not
// inherit it.
class QueueLock {
 public:
  // Opens the folder and locks it without waiting. A link is followed: the
  // lock guards the folder that writes by this path reach. A lock already
  // held is given up first.
  QueueLockResult Acquire(std::string_view folder);
  // Gives the lock up; nothing when none is held.
  void Release() { fd_.reset(); }
  // True while this object holds the lock.
  bool held() const { return static_cast<bool>(fd_); }
  // True when the lock is held on the folder that fs is open on.
  bool Guards(const QueueFs& fs) const;

 private:
  OwnedFd fd_;
};

}  // namespace vx
