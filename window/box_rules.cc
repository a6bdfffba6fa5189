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

const LeaveChecks::Watched* LeaveChecks::Find(const QObject* box) const {
  for (const Watched& entry : watched_) {
    if (entry.box == box) return &entry;
  }
  return nullptr;
}

bool LeaveChecks::CheckPending() {
  // The box with the focus may have changed since it last let the focus go.
  QWidget* focused = QApplication::focusWidget();
  if (const Watched* entry = Find(focused); entry != nullptr && !Run(*entry)) return false;
  const Watched* entry = Find(pending_);
  return entry == nullptr || pending_ == focused || Run(*entry);
}

bool LeaveChecks::Run(const Watched& entry) {
  if (running_) return true;
  QPointer<QWidget> box = entry.box;
  const QString text = box->property("text").toString();
  bool passed = false;
  if (refused_ == box && refused_text_ == text) {
    // Told once already: the operator has not changed the text since.
  } else {
    running_ = true;
    passed = entry.check();
    running_ = false;
    if (passed) {
      if (pending_ == box) pending_ = nullptr;
      if (refused_ == box) refused_ = nullptr;
      return true;
    }
    refused_ = box;
    refused_text_ = box->property("text").toString();
    QApplication::beep();
  }
  pending_ = box;
  box->setFocus(Qt::OtherFocusReason);
  // The focus may be on its way to another control: take it back after.
  QTimer::singleShot(0, box, [this, box] {
    if (box && refused_ == box) box->setFocus(Qt::OtherFocusReason);
  });
  return passed;
}

bool LeaveChecks::eventFilter(QObject* watched, QEvent* event) {
  const Watched* entry = Find(watched);
  if (entry != nullptr && event->type() == QEvent::FocusIn) pending_ = entry->box;
  if (entry != nullptr && event->type() == QEvent::FocusOut) {
    const auto* focus = static_cast<const QFocusEvent*>(event);
    // Another window taking the focus (a message box, another program) is
    // no leaving of the box, and a page being hidden leaves the check to
    // the page change.
    if (focus->reason() != Qt::ActiveWindowFocusReason && focus->reason() != Qt::PopupFocusReason &&
        entry->box->isVisible()) {
      Run(*entry);
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace vx::window
