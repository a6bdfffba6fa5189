// The engine host of the server program: the engine's three timers are
// Qt timers of the program's event loop, pauses hold the thread, and boxes,
// splash and window are those of a server without a display until the
// program shows its window, which then shows each queue change the engine
// announces. The views of the queue follow the engine's loads and saves with
// or without a window.
#pragma once

#include <QObject>
#include <QTimer>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/engine_host.h"
#include "engine/queue_server.h"
#include "platform/clock.h"
#include "window/display_switch.h"
#include "window/queue_views.h"
#include "window/unattended_messages.h"
#include "window/window_services.h"

namespace vx::window {

class QtEngineHost final : public QObject, public engine::EngineHost {
 public:
  // clock: the server's clock; log: where unattended questions are logged;
  // both must outlive the host. interval_override: when set, every timer
  // ticks at this interval instead of the one the engine asks for (test
  // runs of the real server).
  QtEngineHost(const Clock& clock, const ServerLogWriter& log,
               std::optional<std::chrono::milliseconds> interval_override = {});

  // Connects the timers to the server's ticks; before this they fire nothing.
  void Attach(engine::QueueServer* server);
  // From now on the engine's loads and saves reach these views, which must
  // outlive the host; before, they reach none.
  void KeepViews(QueueViews* views) { views_ = views; }
  // From now on the engine reaches the operator through this window, these
  // boxes and this splash text; all must outlive the host.
  void UseDisplay(WindowServices* window, MessageService* messages,
                  std::function<void(std::string_view)> splash_text);

  void SetTimerEnabled(engine::EngineTimer timer, bool enabled) override;
  void SetTimerInterval(engine::EngineTimer timer, std::chrono::milliseconds interval) override;
  bool TimerEnabled(engine::EngineTimer timer) const override;
  const Clock& clock() const override { return clock_; }
  void Sleep(std::chrono::milliseconds span) override;
  MessageService& messages() override { return messages_; }
  bool SetSplashText(std::string_view text) override;
  WindowServices& window() override { return window_; }
  // Shows the change in the window set last.
  void QueueChanged(engine::QueueChange what) override;
  // Empties the views.
  void TablesEmptied() override;
  // Stores the views' column widths.
  void QueueSaving() override;

 private:
  QTimer& Timer(engine::EngineTimer timer);
  const QTimer& Timer(engine::EngineTimer timer) const;

  std::optional<std::chrono::milliseconds> interval_override_;
  std::array<QTimer, 3> timers_;
  const Clock& clock_;
  UnattendedMessageService unattended_messages_;
  HeadlessWindowServices headless_window_;
  MessageSwitch messages_{&unattended_messages_};
  WindowSwitch window_{&headless_window_};
  std::function<void(std::string_view)> splash_text_;
  QueueViews* views_ = nullptr;
};

// The interval override of the environment variable VX_TICK_INTERVAL_MS (a
// positive number of milliseconds), or nothing.
std::optional<std::chrono::milliseconds> TickIntervalOverride();

}  // namespace vx::window
