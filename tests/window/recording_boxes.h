// A message service for the window tests that answers every box with its
// default button and keeps the text and icon of each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/message_service.h"

namespace vx::window {

class RecordingBoxes final : public MessageService {
 public:
  MessageAnswer Show(std::string_view text, MessageButtons, MessageIcon icon,
                     MessageAnswer default_answer) override {
    shown.emplace_back(text);
    icons.push_back(icon);
    return default_answer;
  }
  std::vector<std::string> shown;
  std::vector<MessageIcon> icons;
};

}  // namespace vx::window
