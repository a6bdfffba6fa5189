// The columns page of the options dialog: the "Tasks Table" frame with one
// check box per optional column of the task list, ticked when the column is
// shown, laid out in up to three columns. Ticking a box writes its choice;
// Apply is the dialog frame's.
#pragma once

#include <QWidget>

#include <vector>

#include "window/columns_page.h"

class QCheckBox;
class QGroupBox;

namespace vx::window {

class ColumnsPageWidget final : public QWidget {
  Q_OBJECT

 public:
  // choices must outlive the widget and keep their number; each box reads
  // and writes the `shown` of its choice.
  explicit ColumnsPageWidget(std::vector<ColumnChoice>& choices, QWidget* parent = nullptr);

  // ---- Controls (for tests) ----
  QGroupBox* frame() const { return frame_; }
  // One box per choice, in the choices' order.
  const std::vector<QCheckBox*>& boxes() const { return boxes_; }

 private:
  QGroupBox* frame_ = nullptr;
  std::vector<QCheckBox*> boxes_;
};

}  // namespace vx::window
