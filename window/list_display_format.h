// The readable texts of the two visible lists. The task and step tables keep
// every value as stored text (zero-padded numbers, "yyyy-mm-dd hh:mm:ss"
// dates, two-digit priorities); the views show priority names, grouped
// counts, durations and dates. Sorting and matching never look at these
// texts, only at the stored ones.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/queue_tables.h"
#include "window/queue_views.h"

namespace vx::window {

// The task view's text for column col_key of task row task_key, made from
// the task table's stored cells. Raises VxError when the stored text is not
// the number or date its column holds, or the row or column is missing; the
// next run time ("CurRepeat") never raises and shows "Unknown" instead.
std::string TaskCellText(const QueueTables& tables, std::string_view task_key,
                         std::string_view col_key);

// The step view's text for a step table's stored text in column col_key.
// Raises VxError when the stored text is not the number its column holds.
std::string StepCellText(std::string_view col_key, std::string_view stored);

// A visible cell whose text a refresh changed.
struct ChangedCell {
  ViewSelector list;
  std::string row_key;
  std::string col_key;
  bool operator==(const ChangedCell&) const = default;
};

// What one refresh did to the visible lists, for a view that redraws only
// what changed.
struct DisplayRefresh {
  std::vector<std::string> removed_tasks;  // task view rows dropped, last row first
  bool steps_cleared = false;              // the step view was emptied
  std::vector<ChangedCell> changed;        // cells of remaining rows with a new text
};

// Rewrites the views from the tables and keeps the failures of
// unreadable cells from flooding the server log.
class DisplayListRefresher {
 public:
  // write_log takes each server log message; after_refresh runs at the end
  // of every refresh (the command states, then the status bar).
  // tables and views must outlive the refresher.
  DisplayListRefresher(const QueueTables& tables, QueueViews& views,
                       std::function<void(std::string_view)> write_log,
                       std::function<void()> after_refresh);

  // Rewrites the cells of the step view and, unless steps_only, first those of
  // the task view; drops task rows gone from the task table and empties the
  // step view once one of its steps is gone. A cell that cannot be read keeps
  // the stored text, is logged once while it stays unreadable, and the
  // refresh goes on.
  DisplayRefresh RefreshDisplayLists(bool steps_only);

 private:
  using CellAddress = std::pair<std::string, std::string>;  // row key, column key

  void RefreshTaskView(DisplayRefresh& result);
  void RefreshStepView(DisplayRefresh& result);
  // Writes text into the view cell when it differs and records the change.
  void Show(ViewSelector view, std::string_view row_key, std::string_view col_key, std::string text,
            DisplayRefresh& result);
  // Logs a cell's failure unless the previous refresh of that view logged it.
  void ReportFailure(const std::set<CellAddress>& known, std::set<CellAddress>& now,
                     std::string_view row_key, std::string_view col_key,
                     std::string_view description);

  const QueueTables& tables_;
  QueueViews& views_;
  std::function<void(std::string_view)> write_log_;
  std::function<void()> after_refresh_;
  std::set<CellAddress> failed_task_cells_;  // unreadable at the last task view refresh
  std::set<CellAddress> failed_step_cells_;  // unreadable at the last step view refresh
};

}  // namespace vx::window
