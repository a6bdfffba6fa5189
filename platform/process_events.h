// The kernel's word of every process that starts or ends on the machine,
// through its process-event connector. Only a privileged process (root, or
// one with CAP_NET_ADMIN) may listen. Events come in the order the kernel
// made them, and a fork's event is made before the new process runs, so a
// process's children are always told after the process itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <vector>

namespace vx {

// One process (a thread group, never a single thread) that started or ended.
struct ProcessEvent {
  enum class Kind { kStarted, kEnded };
  Kind kind = Kind::kStarted;
  pid_t pid = 0;     // the process
  pid_t parent = 0;  // kStarted: the process that forked it
};

// A listener to the connector.
class ProcessEvents {
 public:
  virtual ~ProcessEvents() = default;
  // The descriptor that turns readable when events wait.
  virtual int fd() const = 0;
  // Appends every event waiting now, without waiting for more: 0, ENOBUFS
  // when the kernel dropped some since the last take (those that follow are
  // still given), or the errno of a failed read.
  virtual int Take(std::vector<ProcessEvent>* events) = 0;
  // From now on lets through only the events that may concern the given
  // processes or their descendants: forks by one of them or by a process
  // started since a second or more before the latest event taken, and ends
  // of one of them or of such a process's child. Other events are dropped
  // in the kernel and never wake the listener. 0, or the errno; on any
  // failure, and for a set too large for the kernel's filter, every event
  // is let through as before.
  virtual int Follow(const std::set<pid_t>& processes) = 0;
};

// Starts listening: 0 with the listener, or the errno (EPERM without the
// privilege, EPROTONOSUPPORT in a kernel without the connector).
int ListenToProcessEvents(std::unique_ptr<ProcessEvents>* listener);

}  // namespace vx
