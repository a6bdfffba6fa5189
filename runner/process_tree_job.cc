#include "runner/process_tree_job.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace vx::runner {
namespace {

// A step whose processes keep starting new ones while they are being
// stopped gets this many walks; each stops every process it finds.
constexpr int kMostSignalWalks = 100;
// How long ending the job may wait for killed processes to go; one stuck in
// an uninterruptible wait (a dead network file system) may never go.
constexpr std::chrono::seconds kEndPatience{10};
// The pause between two walks while killed processes are going.
constexpr std::chrono::milliseconds kEndPause{1};

}  // namespace

void ProcessTreeJob::Attach(pid_t step_pid) {
  step_pid_ = step_pid;
  holds_ = 0;
  seen_.clear();
  reaped_peak_kb_ = 0;
  reaped_before_ = ReapedUsage{};
  ReadReapedUsage(&reaped_before_, files_, runner_pid_);
  ProcessStat step;
  if (ReadProcessStat(step_pid, &step)) seen_.emplace(step.pid, step.start_time);
  fork_watch_.Begin(step_pid);
}

std::vector<ProcessStat> ProcessTreeJob::MembersForFigures() {
  if (step_pid_ <= 0) return {};
  files_.NewRound();
  return NoteSeen(WalkDescendants(runner_pid_, files_));
}

std::vector<ProcessStat> ProcessTreeJob::AllMembers() {
  if (step_pid_ <= 0) return {};
  return NoteSeen(ListDescendants(runner_pid_));
}

std::vector<ProcessStat> ProcessTreeJob::NoteSeen(std::vector<ProcessStat> members) {
  for (const ProcessStat& process : members) seen_.emplace(process.pid, process.start_time);
  return members;
}

void ProcessTreeJob::NoteReaped(pid_t pid, std::uint64_t start_time, std::int64_t peak_kb) {
  if (step_pid_ <= 0) return;
  seen_.emplace(pid, start_time);
  reaped_peak_kb_ = std::max(reaped_peak_kb_, peak_kb);
}

int ProcessTreeJob::SignalAll(int signal_number) {
  std::set<ProcessKey> signalled;
  int result = 0;
  for (int walk = 0; walk < kMostSignalWalks; ++walk) {
    bool found_new = false;
    for (const ProcessStat& process : AllMembers()) {
      if (process.state == 'Z' || !signalled.emplace(process.pid, process.start_time).second) {
        continue;
      }
      found_new = true;
      const int error = SignalProcess(process, signal_number);
      if (error != 0 && error != ESRCH) result = error;
    }
    if (!found_new) break;
  }
  return result;
}

int ProcessTreeJob::Suspend() {
  ++holds_;
  // Stopping again what is stopped changes nothing, and holds a process
  // that something outside the job has continued meanwhile.
  return SignalAll(SIGSTOP);
}

int ProcessTreeJob::Resume() {
  if (holds_ == 0) return 0;
  if (--holds_ > 0) return 0;
  return SignalAll(SIGCONT);
}

void ProcessTreeJob::Terminate() {
  if (step_pid_ <= 0) return;
  // Killed processes, stopped ones included, need no continuing.
  holds_ = 0;
  const pid_t runner = runner_pid_;
  const auto give_up = std::chrono::steady_clock::now() + kEndPatience;
  for (;;) {
    // Whether this walk found something that is going but not gone yet.
    bool going = false;
    for (const ProcessStat& process : AllMembers()) {
      if (process.state == 'Z') {
        // A zombie below a live member is reaped by it or handed to the
        // runner when that member is killed.
        int status = 0;
        std::int64_t peak_kb = 0;
        if (process.ppid == runner && process.pid != step_pid_ &&
            ReapChild(process.pid, &status, &peak_kb)) {
          NoteReaped(process.pid, process.start_time, peak_kb);
          going = true;
        }
        continue;
      }
      // A process the runner may not signal (it changed its user) cannot be
      // waited for.
      const int error = SignalProcess(process, SIGKILL);
      if (error == 0 || error == ESRCH) going = true;
    }
    if (!going || std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(kEndPause);
  }
}

}  // namespace vx::runner
