// An engine host for tests: a fake clock, timers that only record their
// state, pauses that return at once, scripted message boxes and a window
// that counts what it was asked to do.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_host.h"
#include "platform/clock.h"
#include "store/message_service.h"
#include "store/window_services.h"

namespace vx::testing {

// A window that counts tree rebuilds and status-bar redraws and keeps the
// state of the queue's start and stop commands.
class CountingWindow final : public WindowServices {
 public:
  void LoadTree() override { ++tree_loads; }
  void LoadListFromTree(std::string_view, bool) override {}
  void RefreshQueueView() override {}
  void RefBar() override { ++bar_redraws; }
  void EnableStartStopQueue(bool started) override { stop_enabled = started; }
  std::string ShowQueueFolderDialog() override { return ""; }
  bool HasTreeNode(std::string_view) override { return false; }
  void SetUpWindow() override { calls.emplace_back("set up"); }
  void SelectTreeNode(std::string_view key) override { calls.push_back("select " + std::string(key)); }
  void LayOut() override { calls.emplace_back("lay out"); }
  void PlaceWindow(const WindowPlacement& where) override { placement = where; }
  void SetMinimumTrackSize(std::int32_t width, std::int32_t height) override {
    calls.push_back("minimum " + std::to_string(width) + "x" + std::to_string(height));
  }

  std::vector<std::string> calls;  // set-up, selection, layout and minimum size, in order
  WindowPlacement placement;       // the last placement asked for
  int tree_loads = 0;
  int bar_redraws = 0;
  bool stop_enabled = false;  // Stop Queue enabled, Start Queue not
};

class FakeEngineHost final : public engine::EngineHost {
 public:
  explicit FakeEngineHost(FakeClock& clock) : clock_(clock) {}

  void SetTimerEnabled(engine::EngineTimer timer, bool enabled) override {
    enabled_[timer] = enabled;
  }
  void SetTimerInterval(engine::EngineTimer timer, std::chrono::milliseconds interval) override {
    intervals_[timer] = interval;
  }
  bool TimerEnabled(engine::EngineTimer timer) const override {
    const auto it = enabled_.find(timer);
    return it != enabled_.end() && it->second;
  }
  std::chrono::milliseconds TimerInterval(engine::EngineTimer timer) const {
    const auto it = intervals_.find(timer);
    return it == intervals_.end() ? std::chrono::milliseconds{0} : it->second;
  }

  const Clock& clock() const override { return clock_; }
  void Sleep(std::chrono::milliseconds span) override { sleeps.push_back(span); }
  MessageService& messages() override { return messages_; }
  void SetSplashText(std::string_view text) override { splash_texts.emplace_back(text); }
  WindowServices& window() override { return window_; }

  ScriptedMessageService& scripted_messages() { return messages_; }
  CountingWindow& counting_window() { return window_; }

  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> splash_texts;

 private:
  FakeClock& clock_;
  std::map<engine::EngineTimer, bool> enabled_;
  std::map<engine::EngineTimer, std::chrono::milliseconds> intervals_;
  ScriptedMessageService messages_;
  CountingWindow window_;
};

}  // namespace vx::testing
