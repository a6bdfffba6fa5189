// The engine keeps references to its host's window and boxes from the
// moment the server is built, before the program knows whether it will show
// a window. These stand-ins forward every call to whatever serves now, so
// those references follow the switch from unattended to the window.
#pragma once

#include <string>
#include <string_view>

#include "store/message_service.h"
#include "window/window_services.h"

namespace vx::window {

// Forwards to the window services set last.
class WindowSwitch final : public WindowServices {
 public:
  explicit WindowSwitch(WindowServices* target) : target_(target) {}
  void SetTarget(WindowServices* target) { target_ = target; }

  void SetUpWindow() override { target_->SetUpWindow(); }
  void SelectTreeNode(std::string_view key) override { target_->SelectTreeNode(key); }
  void LayOut() override { target_->LayOut(); }
  void PlaceWindow(const WindowPlacement& placement) override { target_->PlaceWindow(placement); }
  void SetMinimumTrackSize(std::int32_t width, std::int32_t height) override {
    target_->SetMinimumTrackSize(width, height);
  }
  void LoadTree() override { target_->LoadTree(); }
  void LoadListFromTree(std::string_view node_key, bool clear) override {
    target_->LoadListFromTree(node_key, clear);
  }
  void RefreshQueueView() override { target_->RefreshQueueView(); }
  void RefBar() override { target_->RefBar(); }
  void EnableStartStopQueue(bool started) override { target_->EnableStartStopQueue(started); }
  std::string ShowQueueFolderDialog() override { return target_->ShowQueueFolderDialog(); }
  bool HasTreeNode(std::string_view key) override { return target_->HasTreeNode(key); }

 private:
  WindowServices* target_;
};

// Forwards to the message service set last.
class MessageSwitch final : public MessageService {
 public:
  explicit MessageSwitch(MessageService* target) : target_(target) {}
  void SetTarget(MessageService* target) { target_ = target; }

  MessageAnswer Show(std::string_view text, MessageButtons buttons, MessageIcon icon,
                     MessageAnswer default_answer) override {
    return target_->Show(text, buttons, icon, default_answer);
  }
  MessageAnswer Ask(std::string_view caption, std::string_view text, MessageIcon icon,
                    MessageAnswer default_answer,
                    std::optional<std::chrono::milliseconds> after) override {
    return target_->Ask(caption, text, icon, default_answer, after);
  }

 private:
  MessageService* target_;
};

}  // namespace vx::window
