#include "platform/process_event_threshold.h"

#include <algorithm>

namespace vx {
namespace {

// How long before an event read a sample must have been taken to become
// the threshold. A fork's pid is handed out a little before the kernel
// tells the fork, far less than this; so every process whose pid the
// sample holds was told before that event, and the listener, which reads
// the events in turn, has read its fork. The age is judged by the events
// and not by the time of the renewal: a listener that lags behind its
// events has not yet read the forks of the last moments before it.
constexpr std::chrono::seconds kThresholdAge{1};

}  // namespace

ProcessEventThreshold::ProcessEventThreshold(long last_pid, Time taken)
    : threshold_{taken, last_pid}, candidate_(threshold_) {}

void ProcessEventThreshold::EventRead(Time event_time) {
  newest_event_ = std::max(newest_event_, event_time);
}

void ProcessEventThreshold::Renew(long latest, Time now) {
  // The sample is taken after the events read so far were made, so only an
  // event read since can show it old enough.
  if (newest_event_ < candidate_.taken + kThresholdAge) return;
  if (candidate_.last_pid >= 0) threshold_ = candidate_;
  candidate_ = {now, latest};
}

}  // namespace vx
