// The step's priority applied to its whole job: every thread of every
// process below the runner (the runner is a child subreaper, so the step's
// children and orphans all stay there). Threads and processes that appear
// after the walk keep the scheduling they inherited, which is the one just
// given to their parent whenever the parent was reached first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "runner/runner_hooks.h"

namespace vx::runner {

// The processes of the step's job, given the step program's pid.
using JobProcessList = std::function<std::vector<pid_t>(pid_t step_pid)>;

// The live processes below the runner.
std::vector<pid_t> ProcessesBelowRunner(pid_t step_pid);

// Gives every thread of the processes the code's scheduling; the number of
// threads found. A thread that cannot be changed (gone, or a stronger nice
// value than the runner may give) is skipped.
int SetJobThreadsPriority(const std::vector<pid_t>& processes, std::int32_t code);

// Raises *highest to the code of any thread of the processes above it; the
// number of threads found. A thread that cannot be read is skipped.
int ReadJobThreadsPriority(const std::vector<pid_t>& processes, std::int32_t* highest);

class JobPriority final : public StepPriority {
 public:
  explicit JobPriority(JobProcessList processes = ProcessesBelowRunner);
  // Gives every thread of the job the code's scheduling.
  void SetPriority(pid_t step_pid, std::int32_t code) override;
  // The highest code among the job's threads, at least at_least.
  std::int32_t GetPriority(pid_t step_pid, std::int32_t at_least) override;
  // The runner's own thread gets the strongest code's scheduling.
  void RaiseRunner() override;

 private:
  JobProcessList processes_;
};

}  // namespace vx::runner
