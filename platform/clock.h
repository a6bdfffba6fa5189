// Local wall-clock time, injected so that tests can drive time by hand.
#pragma once

#include <chrono>
#include <memory>

namespace vx {

// A local date and time to the second, with naive calendar arithmetic (no
// daylight-saving correction), as the stored date texts are local times.
using DateTime = std::chrono::local_seconds;

// The zero date 1899-12-30 00:00:00 that stored "0" dates stand for.
inline constexpr DateTime kZeroDate = std::chrono::local_days{std::chrono::year{1899} / 12 / 30};

// Source of the current local time.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current local date and time.
  virtual DateTime Now() const = 0;
};

// The machine's clock in the process's time zone.
class SystemClock final : public Clock {
 public:
  DateTime Now() const override;
};

// A clock that stays where a test puts it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(DateTime now) : now_(now) {}
  DateTime Now() const override { return now_; }
  // Moves the clock to a new time.
  void Set(DateTime now) { now_ = now; }
  // Moves the clock forward.
  void Advance(std::chrono::seconds by) { now_ += by; }

 private:
  DateTime now_;
};

}  // namespace vx
