// Starting, waiting for and ending job-runner processes, and the set-up the
// server process needs before it starts any.
//
// A runner gets a session of its own, so its process id is also its process
// group id: the server can signal the runner with everything still in its
// group, and the group id stays reserved until the runner is reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_services.h"
#include "engine/runner_records.h"
#include "platform/owned_fd.h"

namespace vx::engine {

// The program a runner is and the whole environment it gets.
struct RunnerLaunch {
  std::string path;                      // run directly, never searched for
  std::vector<std::string> environment;  // NAME=value entries
};

// The search path of every runner, whatever the server's own is.
inline constexpr std::string_view kRunnerSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The runner program beside the running program: its folder + "/VxJob";
// empty when /proc/self/exe cannot be read.
std::string DefaultRunnerPath();
// The runner's environment from the server's own: VX_REGISTRY_ROOT, the
// fixed PATH, and DISPLAY, XAUTHORITY and CUPS_SERVER when the server has them.
std::vector<std::string> RunnerEnvironment();
// DefaultRunnerPath with RunnerEnvironment: what the server starts runners with.
RunnerLaunch DefaultRunnerLaunch();

// A started runner as the server holds it.
struct RunnerProcess {
  pid_t pid = -1;
  std::uint64_t start_time = 0;  // with pid, names the runner for good
  OwnedFd pidfd;                 // readable once the runner has ended
  OwnedFd to_runner;             // write end of the runner's standard input
  OwnedFd from_runner;           // read end of the runner's standard output
};

// Starts the runner: the pipes on its fds 0 and 1, /dev/null on fd 2 and no
// other descriptor, default signal handling, no blocked signal, a new
// session, no arguments. The server's ends are close-on-exec and
// non-blocking. 0 on success, else the errno of the failure, and then
// nothing is left open or running.
int SpawnRunner(const RunnerLaunch& launch, RunnerProcess* process);

// Waits at most the given time for the process of pidfd to end; true when it
// has ended. It is not reaped.
bool WaitForExit(int pidfd, std::chrono::milliseconds limit);
// Ends a runner and every process below it, whatever their process groups
// and sessions: its steps first, the runner last (EndProcessTree), stopped
// ones as well. 0, ESRCH when it is gone (or its pid belongs to another
// process now), or the errno of the failure.
int EndRunnerTree(const RunnerRecord& runner);
// A runner for EndRunnersWithSteps.
struct RunnerToEnd {
  RunnerRecord runner;     // pid and start time
  int pidfd = -1;          // held on that very process
  bool own_child = false;  // an unreaped runner of this server: its group is still its own
};
// The one way a runner is ended, whoever ends it: the runner with its whole
// step tree, steps first and the runner last (EndRunnerTree; for an own
// child only while it still runs), then, for an own child, whatever is left
// in its process group. All are signalled before any is awaited, then all
// are awaited together for at most grace. Per runner, in order: 0 when it
// has ended, ESRCH when it was gone already, ETIMEDOUT when it had not
// ended by then, or the errno of the failure. Nothing is reaped.
std::vector<int> EndRunnersWithSteps(std::span<const RunnerToEnd> runners,
                                     std::chrono::milliseconds grace);
// Ends this server's runners (EndRunnersWithSteps) and reaps them; per
// runner, true when it was reaped. A runner that could not be reaped stays
// a child of the server, for ReapOrphans.
std::vector<bool> KillAndReap(std::span<const RunnerProcess* const> processes,
                              std::chrono::milliseconds grace);
// KillAndReap of one runner.
bool KillAndReap(const RunnerProcess& process, std::chrono::milliseconds grace);
// The start-up's sweep: ends every runner that records notes and that
// still runs the runner program at runner_path (an earlier server left it:
// killed, it could not end it) with its tree (EndRunnersWithSteps). A
// process that took over a noted pid, or that runs another program, is left
// alone. Removes the notes of the runners that have ended or were not
// runners, and every stray name. Each runner ended, or that could not be
// ended, and each name that could not be removed gets a server log entry
// through log. The number of runners ended.
int EndLeftRunners(const RunnerRecords& records, std::string_view runner_path, ServerLog& log);

// Process-wide set-up of the server before any runner starts: fds 0, 1 and
// 2 open (/dev/null onto a closed one), SIGPIPE ignored, and the server a
// child subreaper, so that orphaned step processes reach it. False when one
// of these failed; errno tells why.
bool PrepareServerProcess();
// Kills every child of this process that is not one of runner_pids, with
// its tree and its process group, and reaps it; the number reaped. A child
// that does not end within a second is reaped by a later call.
int ReapOrphans(std::span<const pid_t> runner_pids);

}  // namespace vx::engine
