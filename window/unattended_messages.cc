/*
 * Lets the headless service choose the answer, then echoes the box to standard error and returns
 * that same answer.
 */
#include "window/unattended_messages.h"

#include <cstdio>
#include <string>

namespace vx::window {

MessageAnswer UnattendedMessageService::Show(std::string_view text, MessageButtons buttons,
                                             MessageIcon icon, MessageAnswer default_answer) {
  const MessageAnswer answer = headless_.Show(text, buttons, icon, default_answer);
  std::string line = "Velmora Server: " + std::string(text);
  // Other boxes are echoed without their answer.
  if (buttons == MessageButtons::kYesNo)
    line += " [answered " + std::string(AnswerName(answer)) + "]";
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return answer;
}

}  // namespace vx::window
