// The status bar's texts: the task counts and whether the queue runs.
#pragma once

#include <array>
#include <string>

#include "store/queue_tables.h"
#include "window/queue_views.h"

namespace vx::window {

// What the status bar counts.
struct StatusCounts {
  int all_tasks = 0;      // rows of the task table
  int visible_tasks = 0;  // rows of the task view
  int task_steps = 0;     // rows of the step view
};

// The texts of panels 1 to 4, in order.
using StatusPanelTexts = std::array<std::string, 4>;

// The counts of the task table and the views as they are now.
StatusCounts CountTasks(const QueueTables& tables, const QueueViews& views);

// RefBar's texts: "All Tasks: n", "Visible Tasks: n", "Task's Steps: n" and
// "Queue: Running" or "Queue: Stopped".
StatusPanelTexts StatusBarTexts(const StatusCounts& counts, bool queue_running);

}  // namespace vx::window
