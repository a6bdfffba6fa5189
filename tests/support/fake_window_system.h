// A display of the test's own for the picture logic: windows with owners,
// titles and places in a stacking order, and a record of everything done
// to them.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace vx::testing {

struct FakeWindow {
  WindowId id = 0;
  pid_t pid = 0;
  std::string title;
  WindowRect rect{0, 0, 4, 3};
  bool visible = true;
};

// What the display holds and what was done to it; shared by the test and
// every window system opened on it.
struct FakeDisplay {
  std::vector<FakeWindow> windows;  // the topmost first
  // "raise <id>", "hide <id>", "topmost <id> on|off", "input on|off", "grab <w>x<h>".
  std::vector<std::string> calls;
  bool fail_grab = false;
  int opened = 0;
  DisplayAddress address;                            // of the last opening
  std::chrono::steady_clock::time_point deadline{};  // of the last opening

  FakeWindow* Find(WindowId id) {
    auto found = std::find_if(windows.begin(), windows.end(),
                              [id](const FakeWindow& w) { return w.id == id; });
    return found == windows.end() ? nullptr : &*found;
  }
  // The calls that name the window.
  std::vector<std::string> CallsOf(WindowId id) const {
    std::vector<std::string> of;
    const std::string tag = " " + std::to_string(id);
    for (const std::string& call : calls) {
      const std::size_t at = call.find(tag);
      if (at != std::string::npos &&
          (at + tag.size() == call.size() || call[at + tag.size()] == ' ')) {
        of.push_back(call);
      }
    }
    return of;
  }
};

class FakeWindowSystem final : public WindowSystem {
 public:
  explicit FakeWindowSystem(std::shared_ptr<FakeDisplay> display) : d_(std::move(display)) {}

  std::vector<WindowId> TopLevelWindowsTopFirst() override {
    std::vector<WindowId> ids;
    for (const FakeWindow& w : d_->windows) ids.push_back(w.id);
    return ids;
  }
  pid_t PidOf(WindowId window) override {
    const FakeWindow* w = d_->Find(window);
    return w != nullptr ? w->pid : 0;
  }
  std::string Title(WindowId window) override {
    const FakeWindow* w = d_->Find(window);
    return w != nullptr ? w->title : "";
  }
  bool Rect(WindowId window, WindowRect* rect) override {
    const FakeWindow* w = d_->Find(window);
    if (w == nullptr) return false;
    *rect = w->rect;
    return true;
  }
  bool RestoreAndRaise(WindowId window) override {
    d_->calls.push_back("raise " + std::to_string(window));
    auto found = std::find_if(d_->windows.begin(), d_->windows.end(),
                              [window](const FakeWindow& w) { return w.id == window; });
    if (found == d_->windows.end()) return false;
    found->visible = true;
    std::rotate(d_->windows.begin(), found, found + 1);
    return true;
  }
  void SetTopmost(WindowId window, bool on) override {
    d_->calls.push_back("topmost " + std::to_string(window) + (on ? " on" : " off"));
  }
  bool Hide(WindowId window) override {
    d_->calls.push_back("hide " + std::to_string(window));
    FakeWindow* w = d_->Find(window);
    if (w != nullptr) w->visible = false;
    return w != nullptr;
  }
  bool GrabInput() override {
    d_->calls.push_back("input on");
    return true;
  }
  void UngrabInput() override { d_->calls.push_back("input off"); }
  bool Grab(const WindowRect& rect, RgbImage* image) override {
    d_->calls.push_back("grab " + std::to_string(rect.width) + "x" + std::to_string(rect.height));
    if (d_->fail_grab) return false;
    *image = RgbImage::Black(rect.width, rect.height);
    return true;
  }

 private:
  std::shared_ptr<FakeDisplay> d_;
};

}  // namespace vx::testing
