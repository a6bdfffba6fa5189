#include "window/qt_host.h"

#include <QThread>

#include <cstdlib>
#include <string>
#include <utility>

#include "engine/usage_accounting.h"

namespace vx::window {

using engine::EngineTimer;

QtEngineHost::QtEngineHost(const Clock& clock, const ServerLogWriter& log,
                           std::optional<std::chrono::milliseconds> interval_override)
    : interval_override_(interval_override), clock_(clock), unattended_messages_(log) {
  for (QTimer& timer : timers_) {
    // A tick that overruns must not leave a backlog of ticks behind it.
    timer.setTimerType(Qt::CoarseTimer);
    timer.setSingleShot(false);
  }
}

void QtEngineHost::Attach(engine::QueueServer* server) {
  QObject::connect(&Timer(EngineTimer::kDispatch), &QTimer::timeout, this,
                   [server] { server->DispatchTick(); });
  QObject::connect(&Timer(EngineTimer::kMonitor), &QTimer::timeout, this,
                   [server] { server->MonitorTick(); });
  QObject::connect(&Timer(EngineTimer::kInputScan), &QTimer::timeout, this,
                   [server] { server->InputScanTick(); });
}

QTimer& QtEngineHost::Timer(EngineTimer timer) { return timers_[static_cast<std::size_t>(timer)]; }

const QTimer& QtEngineHost::Timer(EngineTimer timer) const {
  return timers_[static_cast<std::size_t>(timer)];
}

void QtEngineHost::SetTimerEnabled(EngineTimer timer, bool enabled) {
  if (enabled) {
    Timer(timer).start();
  } else {
    Timer(timer).stop();
  }
}

void QtEngineHost::SetTimerInterval(EngineTimer timer, std::chrono::milliseconds interval) {
  Timer(timer).setInterval(interval_override_.value_or(interval));
}

bool QtEngineHost::TimerEnabled(EngineTimer timer) const { return Timer(timer).isActive(); }

void QtEngineHost::Sleep(std::chrono::milliseconds span) {
  QThread::msleep(static_cast<unsigned long>(span.count()));
}

void QtEngineHost::UseDisplay(WindowServices* window, MessageService* messages,
                              std::function<void(std::string_view)> splash_text) {
  window_.SetTarget(window);
  messages_.SetTarget(messages);
  splash_text_ = std::move(splash_text);
}

void QtEngineHost::QueueChanged(engine::QueueChange what) {
  ShowQueueChange(window_, what, TimerEnabled(EngineTimer::kDispatch));
}

void QtEngineHost::TablesEmptied() {
  if (views_ != nullptr) views_->ClearRows();
}

void QtEngineHost::QueueSaving() {
  if (views_ != nullptr) views_->SaveColumnWidths();
}

bool QtEngineHost::SetSplashText(std::string_view text) {
  // A server without a display has no splash to show the progress on.
  if (!splash_text_) return false;
  splash_text_(text);
  return true;
}

std::optional<std::chrono::milliseconds> TickIntervalOverride() {
  const char* text = std::getenv("VX_TICK_INTERVAL_MS");
  if (text == nullptr) return std::nullopt;
  const std::optional<std::int64_t> value = ParseCount(text);
  if (!value || *value <= 0 || *value > 3'600'000) return std::nullopt;
  return std::chrono::milliseconds(*value);
}

}  // namespace vx::window
