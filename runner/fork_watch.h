// Counts every process of a step's job as the kernel starts it, so that one
// that starts and ends between two looks at the job counts too. It needs the
// kernel's process events, which only a root runner may have; without them
// it counts nothing and the job's walks alone give the count.
//
// The job is the step and every process that a member forks; a member is
// forgotten when it ends, so that a later process with its pid is not taken
// for one. The listener is told whom to follow after each take, so that
// the kernel drops the events of the machine's other processes and they
// never wake the runner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "platform/process_events.h"

namespace vx::runner {

class ForkWatch {
 public:
  // How a listener is had; the kernel's connector unless a test gives one.
  using ListenFunction = std::function<int(std::unique_ptr<ProcessEvents>*)>;

  explicit ForkWatch(ListenFunction listen = ListenToProcessEvents) : listen_(std::move(listen)) {}
  // Starts listening before the step is started, so that none of its forks
  // is missed; false when the events cannot be had.
  bool Listen();
  // The descriptor that turns readable when events wait; -1 when not
  // listening.
  int fd() const { return events_ ? events_->fd() : -1; }
  // The job begins with the started step, the runner's child.
  void Begin(pid_t step_pid);
  // Takes the waiting events into the count.
  void TakeEvents();
  // The processes the job has started so far, the step included; 0 when
  // not listening or before Begin.
  std::int32_t processes() const { return processes_; }

 private:
  // One event, in the kernel's order.
  void Apply(const ProcessEvent& event);
  // Tells the listener the job's members and the runner.
  void FollowTheJob();

  ListenFunction listen_;
  std::unique_ptr<ProcessEvents> events_;
  pid_t step_pid_ = -1;
  // Until the step's own start is read, the events are older than the job
  // and one naming a reused pid must not count.
  bool step_started_ = false;
  std::set<pid_t> members_;  // the live processes of the job
  std::int32_t processes_ = 0;
};

}  // namespace vx::runner
