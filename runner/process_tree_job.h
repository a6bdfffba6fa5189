// The step's job as its process tree. The runner is a child subreaper, so
// every process the step starts stays below it, orphans included (they are
// handed to the runner when their parent ends, and show among the runner's
// own children); the job is therefore every descendant of the runner,
// found afresh each time it is needed. A process that ends while it is
// looked for is skipped. Figures follow the tree from the runner down,
// reading no other process; stopping, continuing and ending the job sweep
// the whole process table, which misses no process that is ending or
// being handed to the runner at that moment.
//
// Suspending stops whole processes (SIGSTOP holds every thread, also those
// started later), which is stricter than holding the threads that exist at
// the moment. Holds count: every Suspend needs its own Resume before the
// job continues, as a thread's suspend count does.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "platform/process_tree.h"
#include "runner/fork_watch.h"
#include "runner/runner_hooks.h"

namespace vx::runner {

class ProcessTreeJob final : public StepJob {
 public:
  // A job whose figures are read through files, which must outlive it.
  explicit ProcessTreeJob(ProcessFiles& files = SystemProcessFiles()) : files_(files) {}

  // Listens for the forks of the step to come, where the runner may.
  void WatchForStep() override { (void)fork_watch_.Listen(); }
  // Starts a new job with the step and notes what the runner's children
  // reaped before it had used, which is not the step's.
  void Attach(pid_t step_pid) override;
  // Stops every process of the job, again until no new one appears.
  int Suspend() override;
  // Undoes one Suspend; the last one continues every process. Nothing
  // when the job is not held.
  int Resume() override;
  // Kills every process of the job, stopped ones too, and reaps those that
  // fall to the runner, until none is left. The step itself is left to the
  // run's own reaping, which records its end.
  void Terminate() override;
  // The fork watch's descriptor; -1 when it cannot listen.
  int EventsFd() const override { return fork_watch_.fd(); }
  // Counts the forks told since the last take.
  void TakeEvents() override { fork_watch_.TakeEvents(); }

  // The step program's pid; -1 before Attach.
  pid_t step_pid() const { return step_pid_; }
  // The runner's own pid, the root of the job's tree.
  pid_t runner_pid() const { return runner_pid_; }
  // True between a Suspend and the Resume that undoes the last hold.
  bool suspended() const { return holds_ > 0; }
  // The runner's reaped-children usage when the job was attached.
  const ReapedUsage& reaped_before() const { return reaped_before_; }
  // Where the figures of the job's processes are read.
  ProcessFiles& files() const { return files_; }
  // The processes of the job now, parents before their children, found by
  // following the tree (WalkDescendants): for figures.
  std::vector<ProcessStat> MembersForFigures();
  // Every process of the job now, parents before their children, found by
  // a sweep of the whole process table (ListDescendants): for signalling
  // and ending the job.
  std::vector<ProcessStat> AllMembers();
  // Counts the process among those seen, and its peak, once the job has a
  // step.
  void NoteReaped(pid_t pid, std::uint64_t start_time, std::int64_t peak_kb) override;
  // The largest peak resident size (KB) of the processes the runner reaped.
  std::int64_t reaped_peak_kb() const { return reaped_peak_kb_; }
  // How many distinct processes the job has been seen to hold so far: by
  // the fork watch, else by the walks and the reaping.
  std::int32_t ProcessesSeen() const {
    return std::max(static_cast<std::int32_t>(seen_.size()), fork_watch_.processes());
  }

 private:
  using ProcessKey = std::pair<pid_t, std::uint64_t>;  // pid and start time

  // Sends the signal to every live process of the job, walking again until
  // a walk finds none not yet signalled: 0, or the errno of the last
  // failure (a process that ended meanwhile is no failure).
  int SignalAll(int signal_number);

  // Notes the members as seen and hands them back.
  std::vector<ProcessStat> NoteSeen(std::vector<ProcessStat> members);

  ProcessFiles& files_;
  const pid_t runner_pid_ = ::getpid();
  pid_t step_pid_ = -1;
  int holds_ = 0;  // Suspends not yet undone by a Resume
  ReapedUsage reaped_before_;
  std::int64_t reaped_peak_kb_ = 0;
  std::set<ProcessKey> seen_;
  ForkWatch fork_watch_;
};

}  // namespace vx::runner
