/*
 * Joins a text box and two arrow buttons into one widget. Arrow clicks and the Up and Down keys
 * caught by the event filter all end in Step, which reads the number from the box's text and
 * writes the result back, so no separate value is kept.
 */
#include "window/up_down_edit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace vx::window {

UpDownEdit::UpDownEdit(int minimum, int maximum, int step, bool read_only, QWidget* parent)
    : QWidget(parent),
      box_(new QLineEdit(this)),
      up_(new QToolButton(this)),
      down_(new QToolButton(this)),
      minimum_(minimum),
      maximum_(maximum),
      step_(step) {
  box_->setReadOnly(read_only);
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  for (QToolButton* arrow : {up_, down_}) {
    arrow->setAutoRepeat(true);
    // Clicking an arrow leaves the focus where it is, so it sets off no leave check in the box.
    arrow->setFocusPolicy(Qt::NoFocus);
    arrow->setFixedSize(16, 11);
  }
  auto* arrows = new QVBoxLayout;
  arrows->setSpacing(0);
  arrows->addWidget(up_);
  arrows->addWidget(down_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(box_);
  row->addLayout(arrows);
  connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
  connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
  setFocusProxy(box_);
  box_->installEventFilter(this);
}

void UpDownEdit::Step(int steps) {
  bool is_number = false;
  const double shown = box_->text().toDouble(&is_number);
  const long long from = is_number ? std::llrint(shown) : minimum_;
  // With range 0 to 10 and step 5, "7.6" steps up from 8 to 13 and is held at 10; an empty box
  // steps up to 5. The product is made in long long because it may pass the int range.
  const long long next = from + static_cast<long long>(steps) * step_;
  box_->setText(QString::number(std::clamp<long long>(next, minimum_, maximum_)));
}

bool UpDownEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == box_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Arrow keys on the number pad carry KeypadModifier; with Shift, Ctrl or Alt held the key goes
    // on to the box.
    if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
      if (key->key() == Qt::Key_Up) {
        Step(1);
        return true;
      }
      if (key->key() == Qt::Key_Down) {
        Step(-1);
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace vx::window
