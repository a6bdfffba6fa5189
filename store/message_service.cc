#include "store/message_service.h"

#include "store/server_log.h"

namespace vx {

std::string_view AnswerName(MessageAnswer answer) {
  switch (answer) {
    case MessageAnswer::kYes:
      return "Yes";
    case MessageAnswer::kNo:
      return "No";
    case MessageAnswer::kOk:
      break;
  }
  return "OK";
}

MessageAnswer HeadlessMessageService::Show(std::string_view text, MessageButtons buttons,
                                           MessageIcon /*icon*/, MessageAnswer default_answer) {
  // A box with only OK tells what its caller logs already; a question's answer
  // is known only here.
  if (buttons == MessageButtons::kYesNo) {
    std::string entry(text);
    entry += "\n\nNo operator to ask; answered: ";
    entry += AnswerName(default_answer);
    log_.Write(entry);
  }
  return default_answer;
}

MessageAnswer ScriptedMessageService::Show(std::string_view text, MessageButtons buttons,
                                           MessageIcon /*icon*/, MessageAnswer default_answer) {
  shown_.emplace_back(text);
  // A box with only OK asks nothing, so the script answers questions only.
  if (buttons == MessageButtons::kOk || answers_.empty()) return default_answer;
  MessageAnswer answer = answers_.front();
  answers_.pop_front();
  return answer;
}

}  // namespace vx
