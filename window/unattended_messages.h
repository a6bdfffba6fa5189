// Message boxes of a server without a display: every box is echoed to
// standard error as "Velmora Server: <text>" and answered with its default
// button; questions are also recorded with their answer in the server log.
#pragma once

#include <string_view>

#include "store/message_service.h"

namespace vx::window {

class UnattendedMessageService final : public MessageService {
 public:
  // Logs questions to log, which must outlive the service.
  explicit UnattendedMessageService(const ServerLogWriter& log) : headless_(log) {}
  MessageAnswer Show(std::string_view text, MessageButtons buttons, MessageIcon icon,
                     MessageAnswer default_answer) override;

 private:
  HeadlessMessageService headless_;
};

}  // namespace vx::window
