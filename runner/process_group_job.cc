#include "runner/process_group_job.h"

#include <signal.h>

#include <cerrno>

namespace vx::runner {

void ProcessGroupJob::Attach(pid_t step_pid) {
  leader_ = step_pid;
  suspend_count_ = 0;
}

int ProcessGroupJob::Signal(int signal_number) {
  if (leader_ <= 0) return ESRCH;
  if (killpg(leader_, signal_number) == 0) return 0;
  const int error = errno;
  // A group with no process left is gone for good; its number may be handed
  // to another group later, which must never receive the step's signals.
  if (error == ESRCH) leader_ = -1;
  return error;
}

int ProcessGroupJob::Suspend() {
  ++suspend_count_;
  return suspend_count_ == 1 ? Signal(SIGSTOP) : 0;
}

int ProcessGroupJob::Resume() {
  if (suspend_count_ == 0) return 0;
  --suspend_count_;
  return suspend_count_ == 0 ? Signal(SIGCONT) : 0;
}

void ProcessGroupJob::Terminate() {
  if (leader_ <= 0) return;
  Signal(SIGKILL);
  // A group that was stopped stays stopped until it is killed; SIGKILL ends
  // stopped processes too, so the count only has to be forgotten.
  suspend_count_ = 0;
}

}  // namespace vx::runner
