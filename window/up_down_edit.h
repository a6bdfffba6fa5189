// A text box with up and down arrows beside it: the arrows step the number
// in the box within a range, while the box itself shows whatever text it was
// given (a limit read from memory, a fraction of seconds, or nothing yet).
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace vx::window {

class UpDownEdit final : public QWidget {
  Q_OBJECT

 public:
  // Arrows (and the Up and Down keys) step by step between minimum and
  // maximum; a read-only box is changed by them alone.
  UpDownEdit(int minimum, int maximum, int step, bool read_only, QWidget* parent = nullptr);

  // The box the text lives in (for key filters, leave checks and tests).
  QLineEdit* box() const { return box_; }
  // The arrows: up adds the step, down takes it away.
  QToolButton* up() const { return up_; }
  QToolButton* down() const { return down_; }
  // Steps the number in the box by steps times the step; the box's number is
  // rounded to a whole one first, and a box without a number starts from the
  // minimum.
  void Step(int steps);

 protected:
  // The Up and Down keys in the box step the number as the arrows do.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* box_;
  QToolButton* up_;
  QToolButton* down_;
  int minimum_;
  int maximum_;
  int step_;
};

}  // namespace vx::window
