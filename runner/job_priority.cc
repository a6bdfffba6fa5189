#include "runner/job_priority.h"

#include <unistd.h>

#include <utility>

#include "platform/process_tree.h"
#include "platform/thread_priority.h"
#include "runner/priority_codes.h"

namespace vx::runner {

std::vector<pid_t> ProcessesBelowRunner(pid_t /*step_pid*/) {
  std::vector<pid_t> processes;
  for (const ProcessStat& process : ListDescendants(::getpid())) {
    if (process.state != 'Z') processes.push_back(process.pid);
  }
  return processes;
}

int SetJobThreadsPriority(const std::vector<pid_t>& processes, std::int32_t code) {
  const ThreadScheduling scheduling = SchedulingForCode(code);
  int threads = 0;
  for (const pid_t process : processes) {
    for (const pid_t tid : ThreadsOf(process)) {
      ++threads;
      SetThreadScheduling(tid, scheduling);
    }
  }
  return threads;
}

int ReadJobThreadsPriority(const std::vector<pid_t>& processes, std::int32_t* highest) {
  int threads = 0;
  for (const pid_t process : processes) {
    for (const pid_t tid : ThreadsOf(process)) {
      ++threads;
      ThreadScheduling scheduling;
      if (GetThreadScheduling(tid, &scheduling) != 0) continue;
      const std::int32_t code = CodeForScheduling(scheduling);
      if (code > *highest) *highest = code;
    }
  }
  return threads;
}

JobPriority::JobPriority(JobProcessList processes) : processes_(std::move(processes)) {}

void JobPriority::SetPriority(pid_t step_pid, std::int32_t code) {
  SetJobThreadsPriority(processes_(step_pid), code);
}

std::int32_t JobPriority::GetPriority(pid_t step_pid, std::int32_t at_least) {
  std::int32_t highest = at_least;
  ReadJobThreadsPriority(processes_(step_pid), &highest);
  return highest;
}

// A runner weaker than its step could not answer, stop or end a step that
// keeps the CPU busy (only root may take this scheduling). The step gets
// the scheduling of its own code before it runs and inherits nothing of it.
void JobPriority::RaiseRunner() { SetThreadScheduling(0, SchedulingForCode(kStrongestCode)); }

}  // namespace vx::runner
