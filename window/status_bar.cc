/*
 * Takes row counts from the task table and the two views and formats them, with the queue's state,
 * as four panel strings; nothing is kept between calls.
 */
#include "window/status_bar.h"

namespace vx::window {

StatusCounts CountTasks(const QueueTables& tables, const QueueViews& views) {
  return {tables.TaskTable().RowCount(), views.TaskView().RowCount(), views.StepView().RowCount()};
}

StatusPanelTexts StatusBarTexts(const StatusCounts& counts, bool queue_running) {
  return {"All Tasks: " + std::to_string(counts.all_tasks),
          "Visible Tasks: " + std::to_string(counts.visible_tasks),
          "Task's Steps: " + std::to_string(counts.task_steps),
          queue_running ? "Queue: Running" : "Queue: Stopped"};
}

}  // namespace vx::window
