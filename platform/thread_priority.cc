/*
 * Maps the kernel's scheduling policies to and from SchedulingPolicy, and lists a process's
 * threads so that a caller can treat them one by one. Policy and nice value take a system call
 * each, so neither setting nor reading the pair is atomic.
 */
#include "platform/thread_priority.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace vx {

int SetThreadScheduling(pid_t tid, ThreadScheduling scheduling) {
  int policy;
  switch (scheduling.policy) {
    case SchedulingPolicy::kNormal:
      policy = SCHED_OTHER;
      break;
    case SchedulingPolicy::kIdle:
      policy = SCHED_IDLE;
      break;
    default:
      return EINVAL;
  }
  // Both policies take the static priority 0; the nice value is set apart.
  const sched_param param{};
  if (::sched_setscheduler(tid, policy, &param) != 0) return errno;
  // By now the new policy is in force, so a failure here leaves the thread with that policy and
  // its old nice value.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), scheduling.nice) != 0) return errno;
  return 0;
}

int GetThreadScheduling(pid_t tid, ThreadScheduling* scheduling) {
  const int policy = ::sched_getscheduler(tid);
  if (policy < 0) return errno;
  // getpriority answers -1 both for a nice value of -1 and for a failure.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return errno;
  // The kernel reports SCHED_RESET_ON_FORK as a bit in the policy; left in, it would turn a
  // SCHED_OTHER thread into kOther.
  switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_OTHER:
    case SCHED_BATCH:
      scheduling->policy = SchedulingPolicy::kNormal;
      break;
    case SCHED_IDLE:
      scheduling->policy = SchedulingPolicy::kIdle;
      break;
    case SCHED_FIFO:
    case SCHED_RR:
      scheduling->policy = SchedulingPolicy::kRealTime;
      break;
    default:
      scheduling->policy = SchedulingPolicy::kOther;
      break;
  }
  scheduling->nice = nice;
  return 0;
}

std::vector<pid_t> ThreadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    pid_t tid = 0;
    const auto [stop, error] = std::from_chars(name, end, tid);
    // The whole name must be a positive number, which drops "." and ".."; a name like "12a" would
    // parse as 12 but stop before its end.
    if (error == std::errc() && stop == end && tid > 0) threads.push_back(tid);
  }
  ::closedir(dir);
  return threads;
}

}  // namespace vx
