// The pid threshold of a process-event filter: a process started after it
// is followed even before its fork is read, so the threshold must never
// pass a process whose fork the listener has not read yet. It moves, now
// and then, to a pid sampled earlier once the events read show that sample
// old enough.
//
// Times are CLOCK_MONOTONIC, the clock of the kernel's event times and of
// std::chrono::steady_clock.
#pragma once

#include <chrono>

namespace vx {

// The threshold, and the sample that is to be the next one.
class ProcessEventThreshold {
 public:
  using Time = std::chrono::nanoseconds;  // since the monotonic clock's start

  // Begins at the pid last handed out (-1 when unread), sampled at `taken`.
  ProcessEventThreshold(long last_pid, Time taken);
  // Notes the kernel's time of an event the listener read.
  void EventRead(Time event_time);
  // At a renewal of the filter: moves the threshold to the kept sample once
  // an event read was made a second or more after it, then keeps `latest`,
  // sampled at `now` (after the pid was read), as the next.
  void Renew(long latest, Time now);
  // The threshold: the pid last handed out at the sample's time, -1 unread.
  long pid() const { return threshold_.last_pid; }

 private:
  struct Sample {
    Time taken;
    long last_pid;  // -1 when it could not be read
  };

  Sample threshold_;
  Sample candidate_;                 // the next threshold
  Time newest_event_ = Time::min();  // the latest time of an event read
};

}  // namespace vx
