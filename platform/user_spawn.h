// Starting a program as another user on a terminal. The child resets its
// signals, takes the terminal as its standard input, output and error and as
// its controlling terminal with itself as the foreground process group,
// closes every other descriptor, takes the requested scheduling, drops to
// the user (groups, gid, uid, each checked, and a check that root cannot be
// regained), enters the working directory with the user's rights and
// executes the program. A failure before the program runs comes back
// through a close-on-exec pipe.
//
// Terminal layout, chosen from the terminal's state:
// - the terminal is the caller's controlling terminal (the runner's layout):
//   the child makes its own process group in the caller's session and sets
//   it as the terminal's foreground group; the child's end then hangs up
//   nothing, so programs it left running keep going until the caller ends
//   them;
// - the terminal is nobody's controlling terminal: the child makes its own
//   session and takes the terminal as its controlling terminal;
// - the terminal belongs to another session: the start fails (EPERM);
// - the descriptor is no terminal (/dev/null, say): the child makes its own
//   session and has no controlling terminal.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/thread_priority.h"

namespace vx {

// The account the program runs as.
struct SpawnUser {
  std::string name;  // for the supplementary groups
  uid_t uid = 0;
  gid_t gid = 0;
};

// What to start.
struct SpawnRequest {
  std::string program;                   // a name without "/" is searched along PATH
  std::vector<std::string> arguments;    // after argv[0], which is the program
  std::vector<std::string> environment;  // NAME=value: the program's whole environment
  std::string work_dir;                  // empty: the caller's
  int terminal_fd = -1;                  // becomes fds 0, 1 and 2
  std::optional<SpawnUser> user;         // empty: run as the caller
  // Set in the child before it drops to the user, so the program never runs
  // with the caller's scheduling and may get a stronger one than the user
  // could give itself; a failure leaves the caller's. Empty: the caller's.
  std::optional<ThreadScheduling> scheduling;
};

// Where a start failed; the step start turns each into its code.
enum class SpawnStage {
  kNone,      // started
  kPrepare,   // in the caller: groups, pipe, fork or pidfd
  kTerminal,  // signals, session or terminal in the child
  kIdentity,  // dropping to the user, or root still reachable afterwards
  kWorkDir,   // the working directory could not be entered
  kExec,      // the program could not be executed
};

// The started process, or why it did not start.
struct SpawnResult {
  pid_t pid = -1;
  int pidfd = -1;  // close-on-exec; readable once the process has ended
  SpawnStage stage = SpawnStage::kPrepare;
  int error = 0;  // errno of the failure; 0 when started
  bool ok() const { return stage == SpawnStage::kNone; }
};

// Starts the program. On success the caller owns pidfd and reaps pid.
SpawnResult SpawnUserProcess(const SpawnRequest& request);

// The Windows code for a failed start: 2 missing program, 5 access denied,
// 267 bad working directory, 193 not an executable, otherwise the errno
// (99 when that is 0).
int WindowsStartErrorCode(const SpawnResult& result);

// The places execve tries for program, in order: the program itself when it
// holds a "/", else each folder of search_path (":"-separated, an empty
// entry meaning the current folder) joined with it.
std::vector<std::string> ProgramCandidates(const std::string& program,
                                           const std::string& search_path);

// The PATH value in a NAME=value list (exact name), or the system's default
// search path when the list has none.
std::string SearchPathOf(const std::vector<std::string>& environment);

}  // namespace vx
