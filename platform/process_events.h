// The kernel's word of every process that starts or ends on the machine,
// through its process-event connector. Only a privileged process (root, or
// one with CAP_NET_ADMIN) may listen. Events come in the order the kernel
// made them, and a fork's event is made before the new process runs, so a
// process's children are always told after the process itself.
#pragma once

#include <sys/types.h>

#include <memory>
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
};

// Starts listening: 0 with the listener, or the errno (EPERM without the
// privilege, EPROTONOSUPPORT in a kernel without the connector).
int ListenToProcessEvents(std::unique_ptr<ProcessEvents>* listener);

}  // namespace vx
