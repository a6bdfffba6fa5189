#include "platform/queue_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/beneath.h"
#include "platform/fd_write.h"
#include "platform/path.h"

namespace vx {
namespace {

// The most bytes of a process id line read back.
constexpr std::size_t kHolderTextLimit = 32;

QueueLockResult Failed(const QueueFs& fs, std::string_view rel, std::string_view what, int error) {
  return {QueueLockOutcome::kFailed, 0,
          std::string(what) + " \"" + EscapeForLog(JoinPath(fs.root_path(), rel)) +
              "\": " + std::strerror(error)};
}

// The process id the holder wrote at the start of the file; 0 when there is
// none (yet).
pid_t HolderOf(int fd) {
  char text[kHolderTextLimit + 1] = {};
  const ssize_t got = ::pread(fd, text, kHolderTextLimit, 0);
  if (got <= 0) return 0;
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

QueueLockResult QueueLock::Acquire(const QueueFs& fs, std::string_view rel) {
  Release();
  if (IsRootPath(rel) || !IsPlainRelativePath(rel)) {
    return Failed(fs, rel, "Cannot lock", EINVAL);
  }
  // O_NONBLOCK: a FIFO planted under the name fails at once.
  OwnedFd fd(
      OpenBeneath(fs.root_fd(), rel, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) {
    if (errno == ENOENT) return {QueueLockOutcome::kNoFolder, 0, {}};
    return Failed(fs, rel, "Cannot open", errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failed(fs, rel, "Cannot read", errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Failed(fs, rel, "Cannot trust", EINVAL);
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return {QueueLockOutcome::kHeldElsewhere, HolderOf(fd.get()), {}};
    return Failed(fs, rel, "Cannot lock", errno);
  }
  const std::string holder = std::to_string(::getpid()) + "\r\n";
  if (::ftruncate(fd.get(), 0) != 0) return Failed(fs, rel, "Cannot write", errno);
  if (const int error = WriteAllToFd(fd.get(), holder); error != 0) {
    return Failed(fs, rel, "Cannot write", error);
  }
  fd_ = std::move(fd);
  return {QueueLockOutcome::kAcquired, 0, {}};
}

}  // namespace vx
