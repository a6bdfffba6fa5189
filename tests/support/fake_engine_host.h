// An engine host for tests: a fake clock, timers that only record their
// state, pauses that return at once, scripted message boxes, a window that
// notes what it was asked to do and a record of the queue changes, loads and
// saves announced.
#pragma once

#include <chrono>
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_host.h"
#include "platform/clock.h"
#include "store/message_service.h"

namespace vx::testing {

// A window that notes what the queue start-up asked of it, in order.
class CountingWindow final : public engine::EngineWindow {
 public:
  void SetUpWindow() override { calls.emplace_back("set up"); }
  std::string ShowQueueFolderDialog() override { return ""; }
  void SelectTreeNode(std::string_view key) override {
    calls.push_back("select " + std::string(key));
  }
  void LayOut() override { calls.emplace_back("lay out"); }
  void LoadListFromTree(std::string_view, bool) override {}
  void ShowWindow(const ServerSettings&) override { calls.emplace_back("show"); }

  std::vector<std::string> calls;  // set-up, selection, layout and showing, in order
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
  bool SetSplashText(std::string_view text) override {
    splash_texts.emplace_back(text);
    return shows_splash;
  }
  CountingWindow& window() override { return window_; }
  void QueueChanged(engine::QueueChange what) override { announcements.push_back(what); }
  void TablesEmptied() override { table_events.emplace_back("emptied"); }
  void QueueSaving() override { table_events.emplace_back("saving"); }

  // How many times that change was announced.
  int Announced(engine::QueueChange what) const {
    return static_cast<int>(std::count(announcements.begin(), announcements.end(), what));
  }

  ScriptedMessageService& scripted_messages() { return messages_; }
  CountingWindow& counting_window() { return window_; }

  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> splash_texts;
  bool shows_splash = true;                        // what SetSplashText answers: a splash is shown
  std::vector<engine::QueueChange> announcements;  // in order
  std::vector<std::string> table_events;           // "emptied" and "saving", in order

 private:
  FakeClock& clock_;
  std::map<engine::EngineTimer, bool> enabled_;
  std::map<engine::EngineTimer, std::chrono::milliseconds> intervals_;
  ScriptedMessageService messages_;
  CountingWindow window_;
};

}  // namespace vx::testing
