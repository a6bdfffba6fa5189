// The threshold of the process-event filter never passes a process whose
// fork the listener has not read yet, however far the listener lags behind
// its events, and still follows the pids once it catches up.
#include "platform/process_event_threshold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vx {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The fake machine forks once every 10 ms from kStart on, handing out pids
// in turn after kFirstPid; the kernel tells each fork 1 ms after its pid.
constexpr milliseconds kStart = 50s;
constexpr milliseconds kForkEvery = 10ms;
constexpr milliseconds kToldAfter = 1ms;
constexpr long kFirstPid = 1000;

// The pid last handed out at the time.
long LastPidAt(milliseconds time) {
  return time < kStart ? kFirstPid : kFirstPid + (time - kStart) / kForkEvery;
}

// The kernel's time of the fork that handed out the pid.
milliseconds EventTime(long pid) { return kStart + (pid - kFirstPid) * kForkEvery + kToldAfter; }

// A runner whose clock is the kernel's, reading its events `lag` late.
class LaggingListener {
 public:
  // Reads every event the kernel made by `now - lag`, then renews the
  // threshold with the pid last handed out at `now`.
  void TakeAndRenew(milliseconds now, milliseconds lag) {
    for (; EventTime(read_ + 1) <= now - lag; ++read_) threshold_.EventRead(EventTime(read_ + 1));
    threshold_.Renew(LastPidAt(now), now);
    if (threshold_.pid() > read_ && passed_unread_.empty()) {
      passed_unread_ = "at " + std::to_string(now.count()) + " ms the threshold " +
                       std::to_string(threshold_.pid()) + " passed the unread fork of pid " +
                       std::to_string(read_ + 1);
    }
  }
  long threshold() const { return threshold_.pid(); }
  // How the threshold first passed a fork not yet read; empty if never.
  const std::string& passed_unread() const { return passed_unread_; }

 private:
  ProcessEventThreshold threshold_{kFirstPid, kStart};
  long read_ = kFirstPid;  // the last pid whose fork was read
  std::string passed_unread_;
};

TEST(ProcessEventsThresholdTest, NeverPassesAnUnreadForkHoweverLateTheListenerReads) {
  struct Case {
    const char* what;
    milliseconds lag;
  };
  const Case cases[] = {
      {"a listener close behind its events", 300ms},
      {"a listener 5 s behind", 5s},
      {"a listener 100 s behind", 100s},
  };
  for (const Case& c : cases) {
    LaggingListener listener;
    // Twice a second, for 20 s of the kernel's events, the listener lags...
    milliseconds now = kStart;
    for (; now < kStart + c.lag + 20s; now += 500ms) listener.TakeAndRenew(now, c.lag);
    // ...then catches up and keeps up for 3 s.
    const long handed_out_when_caught_up = LastPidAt(now);
    for (const milliseconds end = now + 3s; now < end; now += 500ms) {
      listener.TakeAndRenew(now, 0ms);
    }
    EXPECT_EQ(listener.passed_unread(), "") << c.what;
    EXPECT_GE(listener.threshold(), handed_out_when_caught_up) << c.what;
  }
}

}  // namespace
}  // namespace vx
