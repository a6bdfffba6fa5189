// Etched separator lines: a dark stroke with a light one a pixel beside it,
// drawn by a sunken frame line that keeps both strokes as long as the frame
// itself, so a layout that resizes the line refits them.
#pragma once

class QFrame;
class QWidget;

namespace vx::window {

// A horizontal etched line, light stroke under the dark one; it takes the
// width its layout gives it and keeps a fixed height.
QFrame* NewEtchedLine(QWidget* parent);
// A vertical etched line, light stroke right of the dark one; it takes the
// height its layout gives it and keeps a fixed width.
QFrame* NewVerticalEtchedLine(QWidget* parent);

}  // namespace vx::window
