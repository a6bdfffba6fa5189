// A thread's CPU scheduling: its policy and its nice value. On Linux both
// belong to each thread, not to the process, so a process is reprioritised
// thread by thread.
#pragma once

#include <sys/types.h>

#include <vector>

namespace vx {

// The scheduling policies, as far as the system tells them apart.
enum class SchedulingPolicy {
  kNormal,    // SCHED_OTHER or SCHED_BATCH: the nice value decides
  kIdle,      // SCHED_IDLE: runs only when nothing else wants the CPU
  kRealTime,  // SCHED_FIFO or SCHED_RR
  kOther,     // any other (SCHED_DEADLINE)
};

// A thread's policy and nice value (-20 strongest ... 19 weakest).
struct ThreadScheduling {
  SchedulingPolicy policy = SchedulingPolicy::kNormal;
  int nice = 0;
  friend bool operator==(const ThreadScheduling&, const ThreadScheduling&) = default;
};

// Gives the thread (0: the calling thread) the policy and the nice value:
// 0, or the errno of the first failure. Only kNormal and kIdle can be given
// (EINVAL otherwise). Makes only system calls, so a child may call it
// between fork and exec.
int SetThreadScheduling(pid_t tid, ThreadScheduling scheduling);

// Reads the thread's policy and nice value: 0, or the errno of the failure
// (ESRCH when the thread is gone).
int GetThreadScheduling(pid_t tid, ThreadScheduling* scheduling);

// The ids of the process's threads, from /proc/<pid>/task; empty when the
// process is gone.
std::vector<pid_t> ThreadsOf(pid_t pid);

}  // namespace vx
