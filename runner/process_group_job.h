// The step's job as its process group: the step program leads its own group
// (it is set before the program is executed) and its children stay in it
// unless they leave on purpose. Suspend and
// resume count like thread suspensions, so two STOPs need two STRTs.
#pragma once

#include <sys/types.h>

#include "runner/runner_hooks.h"

namespace vx::runner {

class ProcessGroupJob final : public StepJob {
 public:
  void Attach(pid_t step_pid) override;
  int Suspend() override;
  int Resume() override;
  void Terminate() override;

  // How many Suspends are not undone yet.
  int suspend_count() const { return suspend_count_; }

 private:
  // Sends the signal to the group: 0, or the errno of the failure.
  int Signal(int signal_number);

  pid_t leader_ = -1;
  int suspend_count_ = 0;
};

}  // namespace vx::runner
