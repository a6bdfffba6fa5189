// One server per queue. The server serving a queue holds an exclusive flock
// on a lock file inside the queue folder for as long as it serves it, and
// writes its process id into that file, so that a second server on the same
// queue folder, whatever its runtime folder or user, ends before it touches
// the queue and can name the process that serves it. The kernel drops the
// lock when the process ends, however it ends.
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
  kHeldElsewhere,  // another process holds it: that server serves the queue
  kNoFolder,       // the lock file's folder does not exist: no queue there yet
  kFailed,         // the lock file could not be opened, trusted or locked
};

struct QueueLockResult {
  QueueLockOutcome outcome = QueueLockOutcome::kFailed;
  pid_t holder = 0;     // kHeldElsewhere: the id the holder wrote; 0 when not known
  std::string message;  // kFailed: what failed
};

// An exclusive lock on one file below a queue root, held from Acquire until
// Release or the end of the object or the process.
class QueueLock {
 public:
  // Opens rel beneath the root fs is open on, never through a link,
  // creating it (0600) when missing; locks it without waiting and writes
  // this process's id into it. A lock already held is given up first.
  QueueLockResult Acquire(const QueueFs& fs, std::string_view rel);
  // Gives the lock up; nothing when none is held.
  void Release() { fd_.reset(); }
  // True while this object holds the lock.
  bool held() const { return static_cast<bool>(fd_); }

 private:
  OwnedFd fd_;
};

}  // namespace vx
