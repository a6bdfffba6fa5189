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
#include <utility>

#include "platform/path.h"

namespace vx {
namespace {

// The kernel's table of the locks held now, one per line.
constexpr char kLockTable[] = "/proc/locks";
// How often the making of a missing folder starts over after another server
// made, renamed or removed a folder it works on meanwhile.
constexpr int kAttempts = 4;

QueueLockResult Failed(std::string message) {
  return {QueueLockOutcome::kFailed, 0, std::move(message)};
}

QueueLockResult Failed(const QueueFs& fs, std::string_view name, std::string_view what, int error) {
  return Failed(std::string(what) + " \"" + EscapeForLog(JoinPath(fs.root_path(), name)) +
                "\": " + std::strerror(error));
}

// Locks fd without waiting; 0, or the errno of the failure (EWOULDBLOCK:
// another holder has it).
int LockNoWait(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

// True when fd is open on the folder name in the root fs is open on.
bool IsFolderNamed(const QueueFs& fs, std::string_view name, int fd) {
  OwnedFd named;
  struct stat held {};
  struct stat found {};
  return fs.OpenFolder(name, &named).ok() && ::fstat(fd, &held) == 0 &&
         ::fstat(named.get(), &found) == 0 && held.st_dev == found.st_dev &&
         held.st_ino == found.st_ino;
}

// Removes the temporary folder a crash left; what failed, for the log.
std::string RemoveLeftover(QueueFs& fs, std::string_view temp_name) {
  const FsStatus removed = fs.RemoveFolder(temp_name);
  return removed.ok() || removed.error == ENOENT ? std::string() : removed.message;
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

QueueLockResult QueueLock::Acquire(QueueFs& fs, std::string_view name, std::string_view temp_name,
                                   bool make) {
  Release();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    OwnedFd fd;
    const FsStatus opened = fs.OpenFolder(name, &fd);
    if (opened.ok()) {
      const int error = LockNoWait(fd.get());
      if (error == EWOULDBLOCK) {
        return {QueueLockOutcome::kHeldElsewhere, FlockHolder(fd.get()), {}};
      }
      if (error != 0) return Failed(fs, name, "Cannot lock", error);
      fd_ = std::move(fd);
      return {QueueLockOutcome::kAcquired, 0, RemoveLeftover(fs, temp_name)};
    }
    if (opened.error != ENOENT) return Failed(opened.message);
    if (!make) return {QueueLockOutcome::kNoFolder, 0, {}};

    // The temporary folder is the lock of the making: of servers that make
    // the folder at once, the one holding it goes on.
    const FsStatus made = fs.MakeFolder(temp_name, 0700);
    if (!made.ok() && made.error != EEXIST) return Failed(made.message);
    const FsStatus temp_opened = fs.OpenFolder(temp_name, &fd);
    if (temp_opened.error == ENOENT) continue;  // renamed or removed by another server
    if (!temp_opened.ok()) return Failed(temp_opened.message);
    const int error = LockNoWait(fd.get());
    if (error == EWOULDBLOCK) return {QueueLockOutcome::kHeldElsewhere, FlockHolder(fd.get()), {}};
    if (error != 0) return Failed(fs, temp_name, "Cannot lock", error);
    // The folder opened may have been renamed by a server that then ended,
    // and another made in its place: only the folder locked takes the name.
    if (!IsFolderNamed(fs, temp_name, fd.get())) continue;
    const FsStatus renamed = fs.RenameNoReplace(temp_name, name);
    if (renamed.ok()) {
      fd_ = std::move(fd);
      return {QueueLockOutcome::kAcquired, 0, {}};
    }
    if (renamed.error == EEXIST) {
      // Another server made the folder first. Should the removal fail, the
      // next server to lock the folder removes the temporary one or reports
      // it, as after a crash.
      (void)fs.RemoveFolder(temp_name);
      continue;
    }
    if (renamed.error != ENOENT) return Failed(renamed.message);
  }
  return Failed("Cannot lock \"" + EscapeForLog(JoinPath(fs.root_path(), name)) +
                "\": other servers made, renamed or removed it on every try");
}

bool QueueLock::Guards(const QueueFs& fs, std::string_view name) const {
  return fd_ && IsFolderNamed(fs, name, fd_.get());
}

}  // namespace vx
