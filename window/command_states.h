// Which task and queue commands are enabled. The task commands follow the
// task selected in the task view and its status (MC); Start Queue and Stop
// Queue follow whether the queue runs (QSS). The states persist between
// updates: an update that cannot read the selected task's status leaves
// the commands that depend on it as they were.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/queue_tables.h"
#include "window/queue_views.h"
#include "window/command_catalog.h"

namespace vx::window {

// The enabled states that change; every other command is always enabled.
// The defaults are those of a freshly loaded window: all enabled but Stop
// Queue.
struct CommandStates {
  bool resume = true;
  bool hold = true;
  bool cancel = true;
  bool properties = true;
  bool refresh = true;
  bool previous = true;  // toolbar only
  bool next = true;      // toolbar only
  bool start_queue = true;
  bool stop_queue = false;
  bool operator==(const CommandStates&) const = default;
};

// What MC looks at: the task view's rows, the selected one and its status.
struct TaskSelection {
  int row_count = 0;
  // 0-based row of the task view; none when no row is selected.
  std::optional<int> selected_row;
  // The selected task's Status cell in the task table; none when it could
  // not be read (the task has gone from the table).
  std::optional<std::string> status;
  // True when a row within the list is selected.
  bool HasSelection() const {
    return row_count > 0 && selected_row && *selected_row >= 0 && *selected_row < row_count;
  }
};

// MC: the task commands' states for the selection, starting from previous.
// Start Queue and Stop Queue are left as they are.
CommandStates UpdateTaskCommandStates(const CommandStates& previous,
                                      const TaskSelection& selection);

// QSS's part: Start Queue enabled exactly when the queue is stopped, Stop
// Queue exactly when it runs; the task commands are left as they are.
CommandStates UpdateQueueCommandStates(const CommandStates& previous, bool started);

// True when the command's menu item or toolbar button is enabled.
bool IsEnabled(const CommandStates& states, Command command);

// The selection as the task view and task table show it: the view's row
// count and selected row, and the selected task's status (none when its row
// has gone from the task table or its Status cell cannot be read).
TaskSelection ReadTaskSelection(const QueueTables& tables, const QueueViews& views,
                                std::optional<int> selected_row);

// The key of the task view's selected row; none without a selection.
std::optional<std::string> SelectedTaskKey(const QueueViews& views,
                                           std::optional<int> selected_row);

}  // namespace vx::window
