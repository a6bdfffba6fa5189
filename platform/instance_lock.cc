#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/path.h"
#include "platform/runtime_folder.h"

namespace vx {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the server waits for a connected peer's request byte.
constexpr std::chrono::milliseconds kRequestWait{500};
// How many second starts may wait to be served at once.
constexpr int kListenBacklog = 8;
// The byte a second start sends, and the two answers.
constexpr char kActivateRequest = 'A';
constexpr char kActivated = '1';
constexpr char kRefused = '0';

std::string ErrnoText(int err) { return std::strerror(err); }

// "<what> <path>: <errno text>", with errno taken before anything can change it.
std::string Failure(std::string_view what, const std::string& path) {
  const int err = errno;
  return std::string(what) + " " + path + ": " + ErrnoText(err);
}

// The socket address of folder/VxServ.sock; false when the path is too long.
bool SocketAddress(std::string_view folder, sockaddr_un* address) {
  const std::string path = JoinPath(folder, kActivationSocketName);
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads one byte from the non-blocking fd, waiting until deadline at most.
bool ReadByteBefore(int fd, SteadyClock::time_point deadline, char* byte) {
  for (;;) {
    const ssize_t got = ::recv(fd, byte, 1, 0);
    if (got == 1) return true;
    if (got == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
}

// Sends the one-byte answer without waiting; a peer that is gone is no
// concern of the server's.
void SendAnswer(int fd, char answer) { (void)::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }

// Opens the lock file for locking. Only its owner may open it at all:
// flock needs no write access, so a file others can read would let any
// user hold the lock and keep every server from starting.
int OpenLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A file left by an older, more open version is closed to others too.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace

bool PrepareRuntimeFolder(const std::string& path, uid_t owner, mode_t mode, std::string* error) {
  const bool created = ::mkdir(path.c_str(), mode) == 0;
  if (!created && errno != EEXIST) {
    *error = Failure("Cannot create the runtime folder", path);
    return false;
  }
  // Checked through a descriptor, so that what is checked is what was opened.
  OwnedFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    *error = Failure("Cannot open the runtime folder (links are not followed)", path);
    return false;
  }
  // mkdir's mode passed through the umask.
  if (created && ::fchmod(folder.get(), mode) != 0) {
    *error = Failure("Cannot set the mode of the runtime folder", path);
    return false;
  }
  struct stat info;
  if (::fstat(folder.get(), &info) != 0) {
    *error = Failure("Cannot read the runtime folder", path);
    return false;
  }
  if (info.st_uid != owner) {
    *error = "The runtime folder " + path + " belongs to uid " + std::to_string(info.st_uid) +
             ", not to uid " + std::to_string(owner);
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = "The runtime folder " + path + " may be written by other users";
    return false;
  }
  return true;
}

std::string InstanceRuntimeFolder(std::string* error) {
  std::string why;
  const std::string folder = RuntimeFolderPath(&why);
  // Only root's system folder is open to others for reading.
  const mode_t mode = folder == kRootRuntimeFolder ? 0755 : 0700;
  if (!folder.empty() && PrepareRuntimeFolder(folder, ::geteuid(), mode, &why)) return folder;
  if (error != nullptr) *error = why;
  return {};
}

LockResult InstanceLock::Acquire(std::string_view folder) {
  if (held()) return {LockOutcome::kAcquired, 0, {}};
  const std::string path = JoinPath(folder, kInstanceLockName);
  OwnedFd fd(OpenLockFile(path));
  if (!fd) {
    const int err = errno;
    return {LockOutcome::kFailed, err, "Cannot open " + path + ": " + ErrnoText(err)};
  }
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return {LockOutcome::kHeldElsewhere, err, {}};
    return {LockOutcome::kFailed, err, "Cannot lock " + path + ": " + ErrnoText(err)};
  }
  fd_ = std::move(fd);
  folder_ = std::string(folder);
  return {LockOutcome::kAcquired, 0, {}};
}

void InstanceLock::Release() {
  fd_.reset();
  folder_.clear();
}

int ActivationListener::StartListening(const InstanceLock& lock) {
  if (!lock.held()) return ENOLCK;
  Stop();
  sockaddr_un address;
  if (!SocketAddress(lock.folder(), &address)) return ENAMETOOLONG;
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  // A file left by a server that ended; the lock says that it is not in use.
  if (::unlink(address.sun_path) != 0 && errno != ENOENT) return errno;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno;
  }
  // Every user's second start must reach the server to learn that it runs.
  if (::chmod(address.sun_path, 0666) != 0) return errno;
  if (::listen(fd.get(), kListenBacklog) != 0) return errno;
  fd_ = std::move(fd);
  return 0;
}

void ActivationListener::Stop() { fd_.reset(); }

ServeOutcome ActivationListener::ServeOne(const std::function<void()>& bring_to_front) {
  if (!fd_) return ServeOutcome::kNoPeer;
  OwnedFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer) {
    const bool nobody =
        errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
    return nobody ? ServeOutcome::kNoPeer : ServeOutcome::kFailed;
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return ServeOutcome::kFailed;
  }
  // Another user may learn that a server runs, but not move its window.
  if (credentials.uid != ::geteuid() && credentials.uid != 0) {
    SendAnswer(peer.get(), kRefused);
    return ServeOutcome::kRefused;
  }
  char request = 0;
  if (!ReadByteBefore(peer.get(), SteadyClock::now() + kRequestWait, &request)) {
    return ServeOutcome::kNoRequest;
  }
  bring_to_front();
  SendAnswer(peer.get(), kActivated);
  return ServeOutcome::kActivated;
}

int ActivatePrevInstance(std::string_view folder, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  sockaddr_un address;
  if (!SocketAddress(folder, &address)) return 0;
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return 0;
  // No socket file or nobody listening: no server, or one still loading. A
  // full backlog (EAGAIN) is not waited for either.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return 0;
  }
  if (::send(fd.get(), &kActivateRequest, 1, MSG_NOSIGNAL) != 1) return 0;
  char answer = 0;
  if (!ReadByteBefore(fd.get(), deadline, &answer)) return 0;
  return answer == kActivated ? 1 : 0;
}

}  // namespace vx
