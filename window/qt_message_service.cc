#include "window/qt_message_service.h"

#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <utility>

#include "window/qt_text.h"

namespace vx::window {
namespace {

QMessageBox::Icon BoxIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kExclamation:
      return QMessageBox::Warning;
    case MessageIcon::kCritical:
      return QMessageBox::Critical;
    case MessageIcon::kInformation:
      return QMessageBox::Information;
    case MessageIcon::kQuestion:
      return QMessageBox::Question;
    case MessageIcon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

QMessageBox::StandardButton BoxButton(MessageAnswer answer) {
  switch (answer) {
    case MessageAnswer::kYes:
      return QMessageBox::Yes;
    case MessageAnswer::kNo:
      return QMessageBox::No;
    case MessageAnswer::kOk:
      break;
  }
  return QMessageBox::Ok;
}

}  // namespace

QtMessageService::QtMessageService(QWidget* parent, std::string title)
    : parent_(parent), title_(std::move(title)) {}

MessageAnswer QtMessageService::Show(std::string_view text, MessageButtons buttons,
                                     MessageIcon icon, MessageAnswer default_answer) {
  return Exec(title_, text, buttons, icon, default_answer, std::nullopt);
}

MessageAnswer QtMessageService::Ask(std::string_view caption, std::string_view text,
                                    MessageIcon icon, MessageAnswer default_answer,
                                    std::optional<std::chrono::milliseconds> after) {
  return Exec(caption, text, MessageButtons::kYesNo, icon, default_answer, after);
}

MessageAnswer QtMessageService::Exec(std::string_view caption, std::string_view text,
                                     MessageButtons buttons, MessageIcon icon,
                                     MessageAnswer default_answer,
                                     std::optional<std::chrono::milliseconds> after) {
  QMessageBox box(
      BoxIcon(icon), QtText(caption), QtText(text),
      buttons == MessageButtons::kYesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
      parent_);
  box.setDefaultButton(BoxButton(default_answer));
  if (after) {
    // Bound to the box: a box answered in time is gone and the timer with it.
    const int answer = BoxButton(default_answer);
    QTimer::singleShot(*after, &box, [&box, answer] { box.done(answer); });
  }
  switch (box.exec()) {
    case QMessageBox::Yes:
      return MessageAnswer::kYes;
    case QMessageBox::No:
      return MessageAnswer::kNo;
    case QMessageBox::Ok:
      return MessageAnswer::kOk;
    default:
      break;
  }
  // A box closed without a button counts as its default answer.
  return default_answer;
}

}  // namespace vx::window
