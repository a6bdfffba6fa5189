// What the engine needs from the program that hosts it: the three timers
// that drive its ticks, the clock, a way to pause, message boxes, the splash
// text, the window's start-up and an ear for the queue's changes. The server
// hosts the engine in its event loop; tests host it in a fake with a virtual
// clock and call the ticks directly.
#pragma once

#include <chrono>
#include <string_view>

#include "engine/engine_window.h"
#include "engine/queue_changes.h"
#include "platform/clock.h"
#include "store/message_service.h"

namespace vx::engine {

// The engine's timers, one per tick.
enum class EngineTimer {
  kDispatch,   // starts and releases queued tasks; enabled exactly while the queue runs
  kMonitor,    // watches running tasks
  kInputScan,  // picks up dropped task files
};

// What became of a call of one of the ticks.
enum class TickOutcome {
  kRan,      // the tick ran to its end
  kFailed,   // the tick stopped at an error, which was logged
  kSkipped,  // another tick was running; nothing was done
};

// Sets a running-tick mark for as long as it lives, so that the mark is
// cleared however the tick ends.
class TickMark {
 public:
  explicit TickMark(bool& in_tick) : in_tick_(in_tick) { in_tick_ = true; }
  ~TickMark() { in_tick_ = false; }
  TickMark(const TickMark&) = delete;
  TickMark& operator=(const TickMark&) = delete;

 private:
  bool& in_tick_;
};

// Announcements of queue changes (QueueChanged) go to the host, which shows
// them in its window, if it has one.
class EngineHost : public QueueWatcher {
 public:
  // Starts or stops the timer's ticks; a stopped timer does not tick at all.
  virtual void SetTimerEnabled(EngineTimer timer, bool enabled) = 0;
  // Sets the time between the timer's ticks.
  virtual void SetTimerInterval(EngineTimer timer, std::chrono::milliseconds interval) = 0;
  // True while the timer ticks.
  virtual bool TimerEnabled(EngineTimer timer) const = 0;

  // The clock every time stamp and schedule is read from (whole seconds).
  virtual const Clock& clock() const = 0;
  // Holds the engine's thread for the span.
  virtual void Sleep(std::chrono::milliseconds span) = 0;
  // Where the engine's message boxes are shown (or answered unattended).
  virtual MessageService& messages() = 0;
  // Shows the text on the start-up splash; True when it was shown, False
  // once the splash has gone or when there is no display to show it on.
  virtual bool SetSplashText(std::string_view text) = 0;
  // The window as the queue start-up sets it up.
  virtual EngineWindow& window() = 0;
};

}  // namespace vx::engine
