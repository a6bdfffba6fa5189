#include "engine/runner_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "engine/server_start.h"
#include "platform/path.h"
#include "platform/process_tree.h"

namespace vx::engine {
namespace {

// How long ReapOrphans waits for one killed orphan to end.
constexpr std::chrono::milliseconds kOrphanGrace{1000};
// How long the start-up's sweep waits for the runners it killed to end.
constexpr std::chrono::milliseconds kLeftRunnerGrace{5000};

// The variables a runner takes over from the server when it has them.
constexpr const char* kPassedVariables[] = {"VX_REGISTRY_ROOT", "DISPLAY",
                                            "XAUTHORITY",       "CUPS_SERVER",
                                            "VX_RUNTIME_DIR",   "XDG_RUNTIME_DIR"};

// The spawn attributes and file actions of a runner, freed on every path.
class SpawnPlan {
 public:
  SpawnPlan() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnPlan() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Fills in the runner's layout; 0 or the errno of the failing step.
  int Prepare(int stdin_fd, int stdout_fd) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Dispositions the server ignores (SIGPIPE at least) survive exec, and
    // the runner must see the defaults.
    if (int err = posix_spawnattr_setsigdefault(&attr_, &all)) return err;
    if (int err = posix_spawnattr_setsigmask(&attr_, &none)) return err;
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
    if (int err = posix_spawnattr_setflags(&attr_, flags)) return err;
    // dup2 clears close-on-exec on its target, so only fds 0 and 1 reach the
    // runner; fd 2 is /dev/null so that no later open lands on it.
    if (int err = posix_spawn_file_actions_adddup2(&actions_, stdin_fd, 0)) return err;
    if (int err = posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1)) return err;
    if (int err = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) {
      return err;
    }
    // A backstop for descriptors that libraries open without close-on-exec.
    return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// A descriptor that becomes readable when the process ends (close-on-exec);
// -1 with errno on failure. Called through syscall because glibc's header
// for it lacks C linkage in C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A pipe whose two ends are close-on-exec; 0 or errno.
int MakePipe(OwnedFd* read_end, OwnedFd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return 0;
}

// 0 or errno.
int SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
  return 0;
}

// Reaps the ended process of pidfd; true when it was reaped.
bool ReapByPidfd(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
               WEXITED | WNOHANG) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return false;
  }
}

// True when the process of pidfd has ended.
bool HasEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

// The children of this process, found through the parent ids in /proc.
std::vector<ProcessStat> ChildProcesses() {
  std::vector<ProcessStat> children;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    // A process that ends meanwhile fails the read and is skipped.
    ProcessStat stat;
    if (ReadProcessStat(static_cast<pid_t>(pid), &stat) && stat.ppid == self) {
      children.push_back(stat);
    }
  }
  closedir(proc);
  return children;
}

// The path as the kernel shows a program's: every link resolved, when the
// file is there; else the path as given.
std::string ProgramPath(std::string_view path) {
  const std::string given(path);
  char* real = ::realpath(given.c_str(), nullptr);
  if (real == nullptr) return given;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

// The program the noted process runs, as the kernel shows its path ("" when
// that cannot be read); nothing when the noted process is gone (its pid
// names a later process, or none).
std::optional<std::string> NotedProcessProgram(const RunnerRecord& runner) {
  const std::string link = "/proc/" + std::to_string(runner.pid) + "/exe";
  char buffer[PATH_MAX + 16];
  const ssize_t size = readlink(link.c_str(), buffer, sizeof buffer);
  // Read after the link: while the noted start time is still there, the
  // link was that very process's.
  ProcessStat stat;
  if (!ReadProcessStat(runner.pid, &stat) || stat.start_time != runner.start_time) {
    return std::nullopt;
  }
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<std::size_t>(size));
}

// True when shown, a path as the kernel shows a process's program, is the
// program at program. The path is compared, not the file: a rebuild or a
// reinstall puts a new file under the same name, and the kernel then shows
// the path of the file a runner started from with " (deleted)" after it.
// Any other program's process, even one called VxJob, is no runner of this
// server's.
bool IsRunnerProgram(std::string_view shown, std::string_view program) {
  constexpr std::string_view kReplaced = " (deleted)";
  return shown == program || (shown.size() == program.size() + kReplaced.size() &&
                              shown.starts_with(program) && shown.ends_with(kReplaced));
}

// The log entry of a name in the runners' folder that could not be removed.
void LogRemoveFailure(const RunnerRecords& records, std::string_view name, int error,
                      ServerLog& log) {
  log.Log("Error occurred while removing " + JoinPath(records.folder(), name) + "!\n" +
          std::strerror(error));
}

// Removes a runner's note; a failure is logged.
void DropRecord(const RunnerRecords& records, const RunnerRecord& runner, ServerLog& log) {
  if (const int error = records.Remove(runner)) {
    LogRemoveFailure(records, RecordName(runner), error, log);
  }
}

}  // namespace

std::string DefaultRunnerPath() {
  const std::string folder = ProgramFolder();
  return folder.empty() ? std::string() : JoinPath(folder, "VxJob");
}

std::vector<std::string> RunnerEnvironment() {
  std::vector<std::string> environment;
  environment.push_back("PATH=" + std::string(kRunnerSearchPath));
  for (const char* name : kPassedVariables) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

RunnerLaunch DefaultRunnerLaunch() { return {DefaultRunnerPath(), RunnerEnvironment()}; }

int SpawnRunner(const RunnerLaunch& launch, RunnerProcess* process) {
  OwnedFd runner_stdin;
  OwnedFd to_runner;
  OwnedFd from_runner;
  OwnedFd runner_stdout;
  if (int err = MakePipe(&runner_stdin, &to_runner)) return err;
  if (int err = MakePipe(&from_runner, &runner_stdout)) return err;
  // O_NONBLOCK belongs to the server's own open pipe ends only; the
  // runner's ends stay blocking.
  if (int err = SetNonBlocking(to_runner.get())) return err;
  if (int err = SetNonBlocking(from_runner.get())) return err;

  SpawnPlan plan;
  if (int err = plan.Prepare(runner_stdin.get(), runner_stdout.get())) return err;
  std::vector<char*> envp;
  for (const std::string& entry : launch.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(launch.path.c_str()), nullptr};
  pid_t pid = -1;
  // glibc reports a program that cannot be executed here, having reaped the
  // child it made for it.
  if (int err =
          posix_spawn(&pid, launch.path.c_str(), plan.actions(), plan.attr(), argv, envp.data())) {
    return err;
  }
  OwnedFd pidfd(PidfdOpen(pid));
  // The child is not reaped yet, so its pid still names it.
  ProcessStat stat;
  if (!pidfd || !ReadProcessStat(pid, &stat)) {
    const int err = pidfd ? ESRCH : errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    return err;
  }
  process->pid = pid;
  process->start_time = stat.start_time;
  process->pidfd = std::move(pidfd);
  process->to_runner = std::move(to_runner);
  process->from_runner = std::move(from_runner);
  return 0;
}

bool WaitForExit(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{pidfd, POLLIN, 0};
    const int ready =
        poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

int EndRunnerTree(const RunnerRecord& runner) {
  ProcessStat root;
  root.pid = runner.pid;
  root.start_time = runner.start_time;
  return EndProcessTree(root);
}

std::vector<int> EndRunnersWithSteps(std::span<const RunnerToEnd> runners,
                                     std::chrono::milliseconds grace) {
  std::vector<int> results;
  results.reserve(runners.size());
  for (const RunnerToEnd& end : runners) {
    if (!end.own_child) {
      results.push_back(EndRunnerTree(end.runner));
      continue;
    }
    // A runner of this server that has ended has no steps below it any
    // more: they came to the server, for ReapOrphans.
    if (!HasEnded(end.pidfd)) (void)EndRunnerTree(end.runner);
    // The runner leads its group and, until it is reaped, keeps the group
    // id from being reused, so this reaches its group only.
    kill(-end.runner.pid, SIGKILL);
    results.push_back(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (std::size_t n = 0; n < runners.size(); ++n) {
    if (results[n] != 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!WaitForExit(runners[n].pidfd, std::max(left, std::chrono::milliseconds(0)))) {
      results[n] = ETIMEDOUT;
    }
  }
  return results;
}

std::vector<bool> KillAndReap(std::span<const RunnerProcess* const> processes,
                              std::chrono::milliseconds grace) {
  std::vector<RunnerToEnd> runners;
  runners.reserve(processes.size());
  for (const RunnerProcess* process : processes) {
    runners.push_back({{process->pid, process->start_time}, process->pidfd.get(), true});
  }
  const std::vector<int> ended = EndRunnersWithSteps(runners, grace);
  std::vector<bool> reaped;
  reaped.reserve(processes.size());
  for (std::size_t n = 0; n < processes.size(); ++n) {
    reaped.push_back(ended[n] == 0 && ReapByPidfd(processes[n]->pidfd.get()));
  }
  return reaped;
}

bool KillAndReap(const RunnerProcess& process, std::chrono::milliseconds grace) {
  const RunnerProcess* const one = &process;
  return KillAndReap({&one, 1}, grace).front();
}

int EndLeftRunners(const RunnerRecords& records, std::string_view runner_path, ServerLog& log) {
  const std::string program = ProgramPath(runner_path);
  struct Ending {
    RunnerRecord runner;
    OwnedFd pidfd;
    int result;
  };
  std::vector<Ending> endings;
  std::vector<RunnerToEnd> to_end;
  for (const RunnerRecord& runner : records.List()) {
    // Taken before the runner is found to be the one noted, and so held on
    // to that very process: a pid never goes back to an older process.
    OwnedFd pidfd(PidfdOpen(runner.pid));
    const int result = pidfd ? 0 : errno;
    if (result == ESRCH) {
      DropRecord(records, runner, log);
      continue;
    }
    if (pidfd) {
      const std::optional<std::string> runs = NotedProcessProgram(runner);
      if (!runs || !IsRunnerProgram(*runs, program)) {
        // The very process noted, running something else now: not ended,
        // but the operator is told.
        if (runs) {
          log.Log("A process noted as a runner by an earlier server was left alone (process " +
                  std::to_string(runner.pid) + "): it runs " +
                  (runs->empty() ? std::string("a program that cannot be read") : *runs) +
                  ", not the runner program " + program + ".");
        }
        DropRecord(records, runner, log);
        continue;
      }
    }
    if (pidfd) to_end.push_back({runner, pidfd.get(), false});
    endings.push_back({runner, std::move(pidfd), result});
  }
  // All are ended first, then awaited together.
  const std::vector<int> ended = EndRunnersWithSteps(to_end, kLeftRunnerGrace);
  std::size_t next = 0;
  for (Ending& ending : endings) {
    if (ending.pidfd) ending.result = ended[next++];
  }
  int count = 0;
  for (Ending& ending : endings) {
    if (ending.result == ESRCH) {
      DropRecord(records, ending.runner, log);
      continue;
    }
    const std::string process = "(process " + std::to_string(ending.runner.pid) + ")";
    if (ending.result != 0) {
      // The note stays, for the next start to try again.
      log.Log("Error occurred while ending a runner left running by an earlier server " + process +
              "!\n" + std::strerror(ending.result));
      continue;
    }
    DropRecord(records, ending.runner, log);
    log.Log("A runner left running by an earlier server was ended with its steps " + process + ".");
    ++count;
  }
  for (const std::string& stray : records.ListStrays()) {
    if (const int error = records.RemoveStray(stray)) LogRemoveFailure(records, stray, error, log);
  }
  return count;
}

bool PrepareServerProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is fd itself here.
    const int opened = open("/dev/null", O_RDWR);
    if (opened == -1) return false;
    if (opened != fd) {
      const bool moved = dup2(opened, fd) == fd;
      close(opened);
      if (!moved) return false;
    }
  }
  // Without this the first write to a runner that has died ends the server.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return false;
  return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

int ReapOrphans(std::span<const pid_t> runner_pids) {
  std::vector<std::pair<pid_t, OwnedFd>> killed;
  const pid_t own_group = getpgrp();
  for (const ProcessStat& stat : ChildProcesses()) {
    const pid_t child = stat.pid;
    if (std::find(runner_pids.begin(), runner_pids.end(), child) != runner_pids.end()) continue;
    OwnedFd pidfd(PidfdOpen(child));
    const pid_t group = getpgid(child);
    // The child stays unreaped until below, so its pid and group id keep
    // naming it and its group.
    (void)EndProcessTree(stat);
    if (group > 0 && group != own_group) kill(-group, SIGKILL);
    kill(child, SIGKILL);
    killed.emplace_back(child, std::move(pidfd));
  }
  int reaped = 0;
  for (const auto& [child, pidfd] : killed) {
    if (pidfd) WaitForExit(pidfd.get(), kOrphanGrace);
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) ++reaped;
  }
  return reaped;
}

}  // namespace vx::engine
