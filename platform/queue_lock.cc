#include "platform/queue_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vx {
namespace {

// The kernel's table of the locks held now, one per line.
constexpr char kLockTable[] = "/proc/locks";

QueueLockResult Failed(std::string_view folder, std::string_view what, int error) {
  return {QueueLockOutcome::kFailed, 0,
          std::string(what) + " \"" + EscapeForLog(folder) + "\": " + std::strerror(error)};
}

// The holder of a flock on the file open as fd. A line of the table reads
// "1: FLOCK  ADVISORY  WRITE 4711 fe:00:1234 0 EOF"; a waiter's line has
// "->" after the number and holds nothing. The table names the device of
// the file system, where stat may give another number (a btrfs subvolume):
// a lock on the same inode number on another device is taken when it is the
// only one.
pid_t FlockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  std::ifstream table(kLockTable);
  std::string line;
  pid_t same_inode = 0;
  int same_inode_count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3 ||
        inode != st.st_ino || pid <= 0) {
      continue;
    }
    if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev)) {
      return static_cast<pid_t>(pid);
    }
    same_inode = static_cast<pid_t>(pid);
    ++same_inode_count;
  }
  return same_inode_count == 1 ? same_inode : 0;
}

}  // namespace

QueueLockResult QueueLock::Acquire(std::string_view folder) {
  Release();
  const std::string path(folder);
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Failed(folder, "Cannot open", errno);
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return {QueueLockOutcome::kHeldElsewhere, FlockHolder(fd.get()), {}};
    return Failed(folder, "Cannot lock", errno);
  }
  fd_ = std::move(fd);
  return {QueueLockOutcome::kAcquired, 0, {}};
}

bool QueueLock::Guards(const QueueFs& fs) const {
  struct stat locked {};
  struct stat opened {};
  return fd_ && fs.root_fd() >= 0 && ::fstat(fd_.get(), &locked) == 0 &&
         ::fstat(fs.root_fd(), &opened) == 0 && locked.st_dev == opened.st_dev &&
         locked.st_ino == opened.st_ino;
}

}  // namespace vx
