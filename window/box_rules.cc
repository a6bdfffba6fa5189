#include "window/box_rules.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>
#include <utility>

namespace vx::window {
namespace {

class KeyFilter final : public QObject {
 public:
  KeyFilter(QObject* parent, std::function<bool(char)> accepts)
      : QObject(parent), accepts_(std::move(accepts)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const auto* key = static_cast<const QKeyEvent*>(event);
    const QString text = key->text();
    if (text.isEmpty() || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
      return false;
    }
    const QChar c = text.front();
    if (!c.isPrint()) return false;
    const char offered = c.unicode() < 128 ? static_cast<char>(c.unicode()) : 0;
    return !accepts_(offered);
  }

 private:
  std::function<bool(char)> accepts_;
};

}  // namespace

void FilterKeys(QWidget* box, std::function<bool(char)> accepts) {
  box->installEventFilter(new KeyFilter(box, std::move(accepts)));
}

bool IsDigitKey(char key) { return (key >= '0' && key <= '9') || key == 8; }

LeaveChecks::LeaveChecks(QObject* parent) : QObject(parent) {}

void LeaveChecks::Watch(QWidget* box, std::function<bool()> check) {
  box->installEventFilter(this);
  watched_.push_back({box, std::move(check)});
}

bool LeaveChecks::CheckFocused() {
  QWidget* focused = QApplication::focusWidget();
  for (const Watched& entry : watched_) {
    if (entry.box && entry.box == focused) return Run(entry);
  }
  return true;
}

bool LeaveChecks::CheckAll() {
  for (const Watched& entry : watched_) {
    if (entry.box && !Run(entry)) return false;
  }
  return true;
}

bool LeaveChecks::Run(const Watched& entry) {
  if (running_) return true;
  running_ = true;
  const bool passed = entry.check();
  running_ = false;
  if (passed) return true;
  QApplication::beep();
  QPointer<QWidget> box = entry.box;
  box->setFocus(Qt::OtherFocusReason);
  // The focus may be on its way to another control: take it back after.
  QTimer::singleShot(0, box, [box] {
    if (box) box->setFocus(Qt::OtherFocusReason);
  });
  return false;
}

bool LeaveChecks::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    const auto* focus = static_cast<const QFocusEvent*>(event);
    // Another window taking the focus (a message box, another program) is
    // no leaving of the box.
    if (focus->reason() != Qt::ActiveWindowFocusReason &&
        focus->reason() != Qt::PopupFocusReason) {
      for (const Watched& entry : watched_) {
        if (entry.box == watched) {
          Run(entry);
          break;
        }
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace vx::window
