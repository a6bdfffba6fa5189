// One server per machine. The running server holds an exclusive flock on
// VxServ.lock in a runtime folder that only its owner can write; the kernel
// drops the lock when the process ends, however it ends. Once its window is
// up, the server also listens on VxServ.sock in the same folder, so that a
// second start can ask it to come to the front instead of starting again.
//
// The folder must not be writable by anyone but its owner: in a shared
// folder another user could lock the file first (no server could ever
// start) or plant a symbolic link for the server to follow.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/owned_fd.h"

namespace vx {

// The lock file's and the activation socket's names in the runtime folder.
inline constexpr std::string_view kInstanceLockName = "VxServ.lock";
inline constexpr std::string_view kActivationSocketName = "VxServ.sock";

// The runtime folder: $VX_RUNTIME_DIR when set (tests); for root
// "/run/velmora" (root's, 0755); for anyone else "$XDG_RUNTIME_DIR/velmora"
// (the user's, 0700). The folder is created when missing. Empty, with the
// reason in *error, when it cannot be made or may not be trusted.
std::string InstanceRuntimeFolder(std::string* error = nullptr);

// Makes path a folder owned by owner with the given mode when it is missing
// and checks that it is one: a real folder (not a link), owned by owner,
// writable by no one else. False, with the reason in *error, otherwise.
bool PrepareRuntimeFolder(const std::string& path, uid_t owner, mode_t mode, std::string* error);

// What came of InstanceLock::Acquire.
enum class LockOutcome {
  kAcquired,       // this process now holds the lock
  kHeldElsewhere,  // another process holds it: a server is running
  kFailed,         // the lock file could not be opened or locked
};

struct LockResult {
  LockOutcome outcome = LockOutcome::kFailed;
  int error = 0;        // the errno of a failure
  std::string message;  // what failed, for the operator
};

// The single-instance lock, held from Acquire until Release or the end of
// the process.
class InstanceLock {
 public:
  // Opens folder/VxServ.lock (never through a link) and locks it without
  // waiting.
  LockResult Acquire(std::string_view folder);
  // Gives the lock up; nothing when none is held.
  void Release();
  // True while this object holds the lock.
  bool held() const { return static_cast<bool>(fd_); }
  // The folder of the held lock; empty when none is held.
  const std::string& folder() const { return folder_; }

 private:
  OwnedFd fd_;
  std::string folder_;
};

// What came of ActivationListener::ServeOne.
enum class ServeOutcome {
  kNoPeer,     // nobody was waiting to connect
  kActivated,  // the peer asked, bring_to_front ran, the peer got "1"
  kRefused,    // the peer runs as another user (not root): it got "0"
  kNoRequest,  // the peer closed or sent nothing in time
  kFailed,     // accept or the peer check failed
};

// The running server's side of the activation socket.
class ActivationListener {
 public:
  // Listens on VxServ.sock in the folder of the lock, which must be held:
  // only the holder may remove a socket file left by an earlier server.
  // The socket is open to every user (mode 0666), since a second start by
  // another user must be told to give up. 0, or the errno of the failure
  // (ENOLCK when the lock is not held).
  int StartListening(const InstanceLock& lock);
  // Stops listening. The socket file stays for the next holder to replace.
  void Stop();
  // The listening descriptor (non-blocking), for the event loop to watch;
  // -1 when not listening.
  int fd() const { return fd_.get(); }

  // Serves one waiting peer, if any, without blocking for more than about
  // half a second: a peer of the server's own user or root that sends its
  // byte gets bring_to_front run and the answer "1"; any other user "0".
  ServeOutcome ServeOne(const std::function<void()>& bring_to_front);

 private:
  OwnedFd fd_;
};

// The second start's side: asks the server listening in folder to come to
// the front, waiting at most timeout for its answer. 1 when it answered
// "1"; 0 when no server listens (none runs, or it is still loading), it
// refused, or it did not answer in time.
int ActivatePrevInstance(std::string_view folder,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace vx
