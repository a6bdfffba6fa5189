#include "runner/fork_watch.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

namespace vx::runner {

bool ForkWatch::Listen() {
  if (events_) return true;
  if (listen_(&events_) != 0) return false;
  FollowTheJob();
  return true;
}

void ForkWatch::FollowTheJob() {
  // The runner is followed too: the step is its fork, and a process whose
  // parent ended becomes its child. Should the filter fail, every event is
  // let through and the count is the same, only dearer.
  std::set<pid_t> followed = members_;
  followed.insert(::getpid());
  (void)events_->Follow(followed);
}

void ForkWatch::Begin(pid_t step_pid) {
  if (!events_) return;
  step_pid_ = step_pid;
  step_started_ = false;
  members_ = {step_pid};
  processes_ = 1;
  TakeEvents();
}

void ForkWatch::TakeEvents() {
  if (!events_ || step_pid_ <= 0) return;
  std::vector<ProcessEvent> events;
  const int error = events_->Take(&events);
  // Events the kernel dropped are lost to the count; should the step's own
  // start be among them, what follows is the job's all the same.
  if (error == ENOBUFS) step_started_ = true;
  for (const ProcessEvent& event : events) Apply(event);
  // A listener that cannot be read would wake its poll for ever; the count
  // so far stands.
  if (error != 0 && error != ENOBUFS) {
    events_.reset();
    return;
  }
  FollowTheJob();
}

void ForkWatch::Apply(const ProcessEvent& event) {
  if (!step_started_) {
    step_started_ = event.kind == ProcessEvent::Kind::kStarted && event.pid == step_pid_ &&
                    event.parent == ::getpid();
    return;
  }
  if (event.kind == ProcessEvent::Kind::kEnded) {
    members_.erase(event.pid);
  } else if (members_.contains(event.parent) && members_.insert(event.pid).second &&
             processes_ < std::numeric_limits<std::int32_t>::max()) {
    ++processes_;
  }
}

}  // namespace vx::runner
