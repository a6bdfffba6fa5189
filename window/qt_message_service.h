// Message boxes of the server's window: each box is a modal QMessageBox over
// the main window. A question asked with a time limit answers itself with
// its default button once the time is up, so a shutdown nobody attends to
// still goes on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "store/message_service.h"

class QWidget;

namespace vx::window {

class QtMessageService final : public MessageService {
 public:
  // parent: the window the boxes are modal over (may be null); title: the
  // caption of the boxes shown with Show.
  QtMessageService(QWidget* parent, std::string title);

  // A box titled with the service's title.
  MessageAnswer Show(std::string_view text, MessageButtons buttons, MessageIcon icon,
                     MessageAnswer default_answer) override;
  // A Yes/No box under caption; after that long unanswered it gives
  // default_answer.
  MessageAnswer Ask(std::string_view caption, std::string_view text, MessageIcon icon,
                    MessageAnswer default_answer,
                    std::optional<std::chrono::milliseconds> after) override;

 private:
  MessageAnswer Exec(std::string_view caption, std::string_view text, MessageButtons buttons,
                     MessageIcon icon, MessageAnswer default_answer,
                     std::optional<std::chrono::milliseconds> after);

  QWidget* parent_;
  std::string title_;
};

}  // namespace vx::window
