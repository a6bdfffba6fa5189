// Rules of the dialogs' entry boxes that Qt has no event for: a key filter
// that discards the characters a box does not take, and leave checks, which
// run when the focus leaves a box (and on demand before OK, Apply or a page
// change) and give the focus back to a box whose check refused its value.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

class QWidget;

namespace vx::window {

// Discards every typed printable character that accepts() refuses; editing
// keys (Backspace, Delete, arrows) and shortcuts always pass. A character
// outside ASCII is offered as 0.
void FilterKeys(QWidget* box, std::function<bool(char)> accepts);

// True for "0" to "9" and Backspace (8): the numeric boxes' rule.
bool IsDigitKey(char key);

class LeaveChecks final : public QObject {
  Q_OBJECT

 public:
  explicit LeaveChecks(QObject* parent = nullptr);

  // check runs when the focus leaves box for another control of the same
  // window; true lets the focus go, false beeps and brings it back. A box
  // refused once is refused again without a second check, beep or message
  // until its text changes.
  void Watch(QWidget* box, std::function<bool()> check);
  // Runs the checks of the watched box that has the focus and of the one
  // that had it last without being let go (a page being hidden takes the
  // focus without a check); false when one refused.
  bool CheckPending();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Watched {
    QPointer<QWidget> box;
    std::function<bool()> check;
  };
  // Runs one check; a refusal beeps and gives the focus back to its box.
  bool Run(const Watched& entry);
  // The entry of a watched box; null for another object.
  const Watched* Find(const QObject* box) const;

  std::vector<Watched> watched_;
  QPointer<QWidget> pending_;  // had the focus, not yet let go
  QPointer<QWidget> refused_;  // refused its text refused_text_
  QString refused_text_;
  bool running_ = false;  // a check that shows a box must not re-enter
};

}  // namespace vx::window
