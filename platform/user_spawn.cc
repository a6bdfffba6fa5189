/*
 * Starts a program in a forked child and learns through a pipe whether execve succeeded.
 * SpawnUserProcess first gathers all that needs memory in a ChildPlan, then blocks signals and
 * forks. RunChild sets up terminal, descriptors, scheduling, identity and folder in that order,
 * and either becomes the program or sends a ChildFailure and exits. The parent waits on the pipe:
 * end of file counts as started, a record as a failure whose child is reaped before the error is
 * returned.
 */
#include "platform/user_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/path.h"

namespace vx {
namespace {

// How the child relates to its terminal (see the header).
enum class TerminalMode { kJoinCallerSession, kNewSession, kNoTerminal };

// What the child sends back when it cannot execute the program.
struct ChildFailure {
  SpawnStage stage;
  int error;
};

// Everything the child needs, prepared before the fork so that the child
// allocates nothing.
struct ChildPlan {
  TerminalMode mode = TerminalMode::kNewSession;
  int terminal_fd = -1;
  int failure_fd = -1;
  std::vector<gid_t> groups;
  // The raw pointers here, and those in argv and envp, borrow from the SpawnRequest, which must
  // stay unchanged until the fork has copied the memory.
  const SpawnUser* user = nullptr;
  const ThreadScheduling* scheduling = nullptr;
  const char* work_dir = nullptr;
  std::vector<std::string> candidates;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Ends with _exit, since exit would run the caller's atexit handlers and flush its stdio buffers a
// second time from the child's copy.
[[noreturn]] void FailChild(int failure_fd, SpawnStage stage, int error) {
  const ChildFailure failure{stage, error};
  [[maybe_unused]] ssize_t written = ::write(failure_fd, &failure, sizeof failure);
  ::_exit(127);
}

// The terminal layout for this caller and terminal, or -1 with errno.
int ChooseTerminalMode(int terminal_fd, TerminalMode* mode) {
  if (!::isatty(terminal_fd)) {
    // For a valid descriptor that is no terminal isatty also answers 0, so only a bad descriptor
    // is an error.
    if (errno == EBADF) return -1;
    *mode = TerminalMode::kNoTerminal;
    return 0;
  }
  const pid_t owner = ::tcgetsid(terminal_fd);
  // Any error counts as "no session". TIOCSCTTY with argument 0 does not steal, so a terminal that
  // another session does hold is still refused in TakeTerminal.
  if (owner == -1) {
    *mode = TerminalMode::kNewSession;
  } else if (owner == ::getsid(0)) {
    *mode = TerminalMode::kJoinCallerSession;
  } else {
    errno = EPERM;  // another session's terminal cannot become the child's
    return -1;
  }
  return 0;
}

// When the buffer is too small, getgrouplist puts the needed number in count. A user in 40 groups
// fails with 32, then fits on the second round with 40. A failure that asks for no more room would
// repeat forever, so it ends the loop.
int GroupsOf(const SpawnUser& user, std::vector<gid_t>* groups) {
  int count = 32;
  while (true) {
    groups->resize(count);
    const int capacity = count;
    if (::getgrouplist(user.name.c_str(), user.gid, groups->data(), &count) != -1) {
      groups->resize(count);
      return 0;
    }
    if (count <= capacity) {  // the lookup failed, not the buffer
      errno = ENOENT;
      return -1;
    }
  }
}

// Ignored signals stay ignored across execve, so the program would inherit the caller's choices.
// The caller's handlers must go too, because RunChild unblocks signals shortly before execve.
void ResetSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    ::sigaction(signal, &action, nullptr);  // fails harmlessly for KILL, STOP, reserved
  }
}

void TakeTerminal(const ChildPlan& plan, int terminal_fd, int failure_fd) {
  switch (plan.mode) {
    case TerminalMode::kJoinCallerSession:
      // SIGTTOU is still blocked, so a background group may take the foreground.
      if (::setpgid(0, 0) != 0 || ::tcsetpgrp(terminal_fd, ::getpid()) != 0) {
        FailChild(failure_fd, SpawnStage::kTerminal, errno);
      }
      return;
    case TerminalMode::kNewSession:
      // Only a session leader can acquire a controlling terminal, so setsid comes first. It cannot
      // fail for being a group leader, as a freshly forked child is none.
      if (::setsid() == -1 || ::ioctl(terminal_fd, TIOCSCTTY, 0) != 0) {
        FailChild(failure_fd, SpawnStage::kTerminal, errno);
      }
      return;
    case TerminalMode::kNoTerminal:
      if (::setsid() == -1) FailChild(failure_fd, SpawnStage::kTerminal, errno);
      return;
  }
}

void DropToUser(const ChildPlan& plan, int failure_fd) {
  const SpawnUser& user = *plan.user;
  // The order matters: setgroups and setgid need the privilege that setuid gives away, so the uid
  // goes last.
  if (::setgroups(plan.groups.size(), plan.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
      ::setuid(user.uid) != 0) {
    FailChild(failure_fd, SpawnStage::kIdentity, errno);
  }
  const bool dropped = ::getuid() == user.uid && ::geteuid() == user.uid &&
                       ::getgid() == user.gid && ::getegid() == user.gid;
  // The getters do not show the saved uid, so regaining root is actually tried. For uid 0 that
  // attempt would succeed by right and is skipped.
  if (!dropped || (user.uid != 0 && ::setuid(0) == 0)) {
    FailChild(failure_fd, SpawnStage::kIdentity, EPERM);
  }
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Signals stay blocked (the parent blocked them for the fork) until execve.
  ResetSignals();
  // Lift both descriptors above 2 first, so neither is overwritten below.
  int failure_fd = ::fcntl(plan.failure_fd, F_DUPFD_CLOEXEC, 3);
  // The duplicate does not exist yet, so this one report goes through the original descriptor.
  if (failure_fd < 0) FailChild(plan.failure_fd, SpawnStage::kTerminal, errno);
  const int terminal_fd = ::fcntl(plan.terminal_fd, F_DUPFD_CLOEXEC, 3);
  if (terminal_fd < 0) FailChild(failure_fd, SpawnStage::kTerminal, errno);

  TakeTerminal(plan, terminal_fd, failure_fd);
  for (int target = 0; target <= 2; ++target) {
    // dup2 leaves close-on-exec off on the copy, so 0, 1 and 2 stay open in the program.
    if (::dup2(terminal_fd, target) != target) FailChild(failure_fd, SpawnStage::kTerminal, errno);
  }
  // With the pipe at 3, one close_range from 4 upward closes everything else, including the lifted
  // terminal copy. A pipe at 7 is copied to 3 and 7 is then closed; one already at 3 is skipped,
  // because dup3 rejects equal descriptors.
  if (failure_fd != 3) {
    if (::dup3(failure_fd, 3, O_CLOEXEC) != 3) FailChild(failure_fd, SpawnStage::kTerminal, errno);
    failure_fd = 3;
  }
  if (::close_range(4, ~0U, 0) != 0) FailChild(failure_fd, SpawnStage::kTerminal, errno);

  if (plan.scheduling != nullptr) SetThreadScheduling(0, *plan.scheduling);
  if (plan.user != nullptr) DropToUser(plan, failure_fd);
  // After the drop, so the folder is entered with the user's rights.
  if (plan.work_dir != nullptr && ::chdir(plan.work_dir) != 0) {
    FailChild(failure_fd, SpawnStage::kWorkDir, errno);
  }

  // The signal mask survives execve, so without this the program would start with its signals
  // blocked. Signals that arrived since the fork now take their default action.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // execve returns only on failure. A denied candidate does not stop the search, but is
  // remembered: denied in one folder and missing in the next gives EACCES, not ENOENT. An empty
  // list ends as ENOENT.
  bool denied = false;
  for (const std::string& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      FailChild(failure_fd, SpawnStage::kExec, errno);
    }
  }
  FailChild(failure_fd, SpawnStage::kExec, denied ? EACCES : ENOENT);
}

// The two spare places are for first and the closing null that execve requires: "prog" with two
// arguments makes four entries. The pointers hold only while texts is unchanged.
std::vector<char*> PointersTo(const std::vector<std::string>& texts, const char* first) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 2);
  if (first != nullptr) pointers.push_back(const_cast<char*>(first));
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

SpawnResult Failed(SpawnStage stage, int error) {
  SpawnResult result;
  result.stage = stage;
  result.error = error;
  return result;
}

// Reads the child's report: a failure, or end of file once execve succeeded.
bool ReadChildFailure(int fd, ChildFailure* failure) {
  // The parent must have closed its own write end before this, or end of file would never come and
  // the read would hang.
  ssize_t got;
  do {
    got = ::read(fd, failure, sizeof *failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  if (got != static_cast<ssize_t>(sizeof *failure)) *failure = {SpawnStage::kExec, EIO};
  return true;
}

// The glibc wrapper's header lacks C linkage in C++, so the call is made directly.
int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void Reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::string> ProgramCandidates(const std::string& program,
                                           const std::string& search_path) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> candidates;
  std::string_view rest = search_path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    candidates.push_back(folder.empty() ? "./" + program : JoinPath(folder, program));
    // Tested after the push, so the last entry counts even when empty: "/bin:" gives the /bin
    // candidate and then "./" plus the program, and an empty path gives just the latter.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return candidates;
}

std::string SearchPathOf(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  // confstr counts the terminating null in the size, so the string is cut by one afterwards.
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  std::string path(size, '\0');
  if (size > 0) {
    ::confstr(_CS_PATH, path.data(), size);
    path.resize(size - 1);
  }
  return path;
}

SpawnResult SpawnUserProcess(const SpawnRequest& request) {
  ChildPlan plan;
  plan.terminal_fd = request.terminal_fd;
  if (ChooseTerminalMode(request.terminal_fd, &plan.mode) != 0) {
    return Failed(SpawnStage::kTerminal, errno);
  }
  if (request.user) {
    plan.user = &*request.user;
    if (GroupsOf(*request.user, &plan.groups) != 0) return Failed(SpawnStage::kIdentity, errno);
  }
  if (request.scheduling) plan.scheduling = &*request.scheduling;
  if (!request.work_dir.empty()) plan.work_dir = request.work_dir.c_str();
  // The search follows the PATH the program will receive, not the caller's own.
  plan.candidates = ProgramCandidates(request.program, SearchPathOf(request.environment));
  plan.argv = PointersTo(request.arguments, request.program.c_str());
  plan.envp = PointersTo(request.environment, nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Failed(SpawnStage::kPrepare, errno);
  plan.failure_fd = pipe_fds[1];

  // Blocked across the fork so that no handler of the caller runs in the child.
  sigset_t all, previous;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  // Saved at once, since the calls that follow may overwrite errno.
  const int fork_error = errno;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return Failed(SpawnStage::kPrepare, fork_error);
  }

  ChildFailure failure{};
  const bool failed = ReadChildFailure(pipe_fds[0], &failure);
  ::close(pipe_fds[0]);
  if (failed) {
    Reap(pid);
    return Failed(failure.stage, failure.error);
  }
  // A process that cannot be watched is not left running.
  const int pidfd = OpenPidFd(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    Reap(pid);
    return Failed(SpawnStage::kPrepare, error);
  }
  SpawnResult result;
  result.pid = pid;
  result.pidfd = pidfd;
  result.stage = SpawnStage::kNone;
  return result;
}

int WindowsStartErrorCode(const SpawnResult& result) {
  // Tested before the errno, because a missing folder also gives ENOENT and would otherwise be
  // reported as a missing program, 2.
  if (result.stage == SpawnStage::kWorkDir) return 267;
  switch (result.error) {
    case 0:
      return 99;
    case ENOENT:
      return 2;
    case EACCES:
    case EPERM:
      return 5;
    case ENOEXEC:
      return 193;
    default:
      return result.error;
  }
}

}  // namespace vx
