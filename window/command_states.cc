/*
 * Decides which commands are enabled from the previous states and what is selected or running.
 * ReadTaskSelection gathers the row and status, UpdateTaskCommandStates turns them into flags, and
 * IsEnabled maps a command to its flag. The task and queue updates each copy the previous states
 * and overwrite separate fields, so they can run in either order.
 */
#include "window/command_states.h"

#include <exception>

#include "store/task_rows.h"

namespace vx::window {
namespace {

// Both marks are searched for anywhere in the status text, and case matters.
constexpr std::string_view kHoldMark = "- Hold";
constexpr std::string_view kCompleteMark = "Complete";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

CommandStates UpdateTaskCommandStates(const CommandStates& previous,
                                      const TaskSelection& selection) {
  CommandStates states = previous;
  if (selection.HasSelection()) {
    const int row = *selection.selected_row;
    const bool several = selection.row_count >= 2;
    // With three rows, row 0 allows only next, row 1 both and row 2 only previous. A single row
    // allows neither.
    states.previous = several && row > 0;
    states.next = several && row < selection.row_count - 1;
    // A status containing "Complete" but no hold mark turns all three flags off. One with neither
    // mark allows hold and cancel but not resume.
    if (selection.status) {
      const std::string& status = *selection.status;
      states.resume = Contains(status, kHoldMark);
      states.hold = !Contains(status, kHoldMark) && !Contains(status, kCompleteMark);
      states.cancel = !Contains(status, kCompleteMark);
    }
    // A held task has to be resumed before the window can cancel it; this
    // holds even when the status could not be read.
    if (states.resume) states.cancel = false;
    states.properties = true;
  } else {
    states.resume = false;
    states.hold = false;
    states.cancel = false;
    states.properties = false;
    states.previous = false;
    states.next = false;
  }
  // Refresh needs no selection, so it is switched on whatever previous held.
  states.refresh = true;
  return states;
}

CommandStates UpdateQueueCommandStates(const CommandStates& previous, bool started) {
  CommandStates states = previous;
  states.start_queue = !started;
  states.stop_queue = started;
  return states;
}

bool IsEnabled(const CommandStates& states, Command command) {
  switch (command) {
    case Command::kStartQueue:
      return states.start_queue;
    case Command::kStopQueue:
      return states.stop_queue;
    case Command::kResume:
      return states.resume;
    case Command::kHold:
      return states.hold;
    case Command::kCancel:
      return states.cancel;
    case Command::kProperties:
      return states.properties;
    case Command::kRefresh:
      return states.refresh;
    case Command::kPreviousTask:
      return states.previous;
    case Command::kNextTask:
      return states.next;
    // A command with no flag lands here, so a new one that can be disabled needs its own case.
    default:
      return true;
  }
}

TaskSelection ReadTaskSelection(const QueueTables& tables, const QueueViews& views,
                                std::optional<int> selected_row) {
  TaskSelection selection;
  selection.row_count = views.TaskView().RowCount();
  selection.selected_row = selected_row;
  const std::optional<std::string> key = SelectedTaskKey(views, selected_row);
  // An out-of-range row also ends here. It stays in the selection, but HasSelection rejects it, so
  // the task commands are turned off.
  if (!key) return selection;
  try {
    selection.status = TaskRowReader(tables, *key).Status();
  } catch (const std::exception&) {
    // Left unread: the commands that depend on the status keep their states.
  }
  return selection;
}

std::optional<std::string> SelectedTaskKey(const QueueViews& views,
                                           std::optional<int> selected_row) {
  const VxList& view = views.TaskView();
  if (!selected_row || *selected_row < 0 || *selected_row >= view.RowCount()) return std::nullopt;
  // RowKeyAt is given a row number counted from 1, so selected row 0 asks for 1. The bounds test
  // above keeps the number between 1 and RowCount().
  return std::string(view.RowKeyAt(*selected_row + 1));
}

}  // namespace vx::window
