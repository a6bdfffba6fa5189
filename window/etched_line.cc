#include "window/etched_line.h"

#include <QFrame>

namespace vx::window {
namespace {

// A frame line of the given shape, sunken: the dark stroke comes first and
// the light one a pixel after it.
QFrame* NewLine(QWidget* parent, QFrame::Shape shape) {
  auto* line = new QFrame(parent);
  line->setFrameShape(shape);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace

QFrame* NewEtchedLine(QWidget* parent) { return NewLine(parent, QFrame::HLine); }

QFrame* NewVerticalEtchedLine(QWidget* parent) { return NewLine(parent, QFrame::VLine); }

}  // namespace vx::window
