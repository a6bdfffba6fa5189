// The kernel-side filter of a process-event listener: a classic socket
// filter run on each event before it is queued, so that events of no
// concern to the followed processes never wake the listener.
//
// A process is followed when it is in the set or was started after the
// threshold (its pid lies in the stretch of pids handed out after it): a
// descendant of the set whose fork has not yet been read, and so is not
// yet in the set, is such a process, for the pids of new processes are
// handed out in turn.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <set>
#include <vector>

namespace vx {

// The most processes a filter names; the kernel takes at most 4096
// instructions.
inline constexpr std::size_t kMostFilteredProcesses = 1000;

// A filter that lets through the forks by a followed process, the ends of
// a process in the set or of a followed process's child, and any fork
// whose new pid lies well past `latest`, which calls for a new threshold
// before the pids come round again. `threshold` is a pid handed out before
// any process not in the set that is to be followed; `latest` a pid handed
// out lately; `pid_max` the kernel's pid_max. Empty when the set is too
// large.
std::vector<sock_filter> BuildProcessEventFilter(const std::set<pid_t>& processes, pid_t threshold,
                                                 pid_t latest, pid_t pid_max);

}  // namespace vx
