// Message boxes as a service. The window shows real boxes; an unattended
// server answers with the default button and records the question and the
// answer in the server log, so no start-up ever waits for an operator who is
// not there; tests script the answers. A box with only OK is logged by the
// caller that shows it, not by the service, so that it is logged once.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/server_log.h"

namespace vx {

enum class MessageButtons { kOk, kYesNo };
enum class MessageIcon { kNone, kExclamation, kCritical, kInformation, kQuestion };
enum class MessageAnswer { kOk, kYes, kNo };

class MessageService {
 public:
  virtual ~MessageService() = default;
  // Shows text with the buttons and icon and returns the operator's answer.
  virtual MessageAnswer Show(std::string_view text, MessageButtons buttons, MessageIcon icon,
                             MessageAnswer default_answer) = 0;
  // Asks a question under its own caption; when after is set and nobody has
  // answered by then, the default answer is taken. Without a window to wait
  // on, this is Show.
  virtual MessageAnswer Ask(std::string_view caption, std::string_view text, MessageIcon icon,
                            MessageAnswer default_answer,
                            std::optional<std::chrono::milliseconds> after) {
    (void)caption;
    (void)after;
    return Show(text, MessageButtons::kYesNo, icon, default_answer);
  }
};

// Answers every box with its default button; logs each question (Yes/No)
// with its answer, after two line feeds as the box texts separate parts.
class HeadlessMessageService final : public MessageService {
 public:
  // Logs to log, which must outlive the service.
  explicit HeadlessMessageService(const ServerLogWriter& log) : log_(log) {}
  MessageAnswer Show(std::string_view text, MessageButtons buttons, MessageIcon icon,
                     MessageAnswer default_answer) override;

 private:
  const ServerLogWriter& log_;
};

// Answers questions from a script (then with the default button) and keeps
// every text shown; boxes with only OK take no scripted answer.
class ScriptedMessageService final : public MessageService {
 public:
  // Queues the answer to the next question.
  void Answer(MessageAnswer answer) { answers_.push_back(answer); }
  // Runs once while the next question is open, as an event the question's
  // own loop would deliver (a signal, a tick).
  void OnAsk(std::function<void()> while_open) { while_open_ = std::move(while_open); }
  // Records the caption and the time after which the question would have
  // answered itself ("" when never), then answers as Show does.
  MessageAnswer Ask(std::string_view caption, std::string_view text, MessageIcon icon,
                    MessageAnswer default_answer,
                    std::optional<std::chrono::milliseconds> after) override {
    asked_.push_back(std::string(caption) + "|" +
                     (after ? std::to_string(after->count()) + " ms" : std::string()));
    if (while_open_) std::exchange(while_open_, nullptr)();
    return Show(text, MessageButtons::kYesNo, icon, default_answer);
  }
  // The captions and self-answer times of every question asked with Ask.
  const std::vector<std::string>& asked() const { return asked_; }
  // The texts of every box shown so far, in order.
  const std::vector<std::string>& shown() const { return shown_; }
  MessageAnswer Show(std::string_view text, MessageButtons buttons, MessageIcon icon,
                     MessageAnswer default_answer) override;

 private:
  std::deque<MessageAnswer> answers_;
  std::vector<std::string> shown_;
  std::vector<std::string> asked_;
  std::function<void()> while_open_;
};

// The name of an answer as the log records it: "OK", "Yes" or "No".
std::string_view AnswerName(MessageAnswer answer);

}  // namespace vx
