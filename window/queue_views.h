// The two lists the main window shows of the queue: the task view (the tasks
// of the selected tree node) and the step view (the steps of one task). Each
// shows its table's columns marked "1", at the width in twips the operator
// left it, kept in section Settings of the tables' settings under the
// column's key. They live as long as the server, with or without a display,
// and follow the engine's announcements that the tables were emptied or the
// queue is being saved.
#pragma once

#include <cstdint>

#include "store/queue_tables.h"
#include "store/vx_list.h"

namespace vx {

// Selects one of the two views.
enum class ViewSelector : std::int16_t {
  kTaskView = 1,
  kStepView = 4,
};

class QueueViews {
 public:
  // Views of tables, which must outlive them; no columns until BuildColumns.
  explicit QueueViews(const QueueTables& tables);

  VxList& TaskView() { return task_view_; }
  VxList& StepView() { return step_view_; }
  const VxList& TaskView() const { return task_view_; }
  const VxList& StepView() const { return step_view_; }
  // The view a selector names.
  VxList& View(ViewSelector which) {
    return which == ViewSelector::kStepView ? step_view_ : task_view_;
  }

  // Builds both views' columns; the tables' columns must be defined.
  void BuildColumns();
  // Rebuilds the task view's columns (and empties it) from the task table's
  // shown columns.
  void BuildTaskColumns();
  // Rebuilds the step view's columns (and empties it) from the step table's
  // shown columns.
  void BuildStepColumns();
  // Stores every view column's width in the tables' settings (section
  // Settings).
  void SaveColumnWidths() const;
  // Empties both views: the tables they show were emptied.
  void ClearRows();

 private:
  const QueueTables& tables_;
  VxList task_view_;
  VxList step_view_;
};

}  // namespace vx
