// Rules of the dialogs' entry boxes that Qt has no event for: a key filter
// that discards the characters a box does not take, and leave checks, which
// run when the focus leaves a box (and on demand before OK, Apply or a page
// change, where the focus need not move) and give the focus back to a box
// whose check refused its value.
#pragma once

#include <QObject>
#include <QPointer>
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

  // check runs each time the focus leaves box for another control of the
  // same window; true lets the focus go, false beeps and puts it back.
  void Watch(QWidget* box, std::function<bool()> check);
  // Runs the check of the box that has the focus, as if the focus left it;
  // false (after the beep, the focus staying) when it refused. True when
  // the focus is in no watched box.
  bool CheckFocused();
  // Runs every watched box's check in the order watched; the first refusal
  // gets the focus and the beep and makes the result false.
  bool CheckAll();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Watched {
    QPointer<QWidget> box;
    std::function<bool()> check;
  };
  // Runs one check; a refusal beeps and gives the focus back to its box.
  bool Run(const Watched& entry);

  std::vector<Watched> watched_;
  bool running_ = false;  // a check that shows a box must not re-enter
};

}  // namespace vx::window
