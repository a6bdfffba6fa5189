/*
 * Turns the stored text of task and step cells into readable text and rewrites the visible lists
 * with it. A refresh walks the rows of a view, formats the cells through TaskCellText or
 * StepCellText and hands the text to Show, which writes and records only real differences. A value
 * that cannot be formatted is caught cell by cell, so the walk goes on. Each view has its own set
 * of cells that failed in its last walk, and that set decides what gets logged in the next.
 */
#include "window/list_display_format.h"

#include <cmath>
#include <cstdint>

#include "engine/step_start.h"
#include "engine/task_reports.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx::window {
namespace {

constexpr ViewSelector kTaskView = ViewSelector::kTaskView;
constexpr ListSelector kTaskTable = ListSelector::kTaskTable;
constexpr ViewSelector kStepView = ViewSelector::kStepView;

// A whole count with digit grouping. Read 64 bits wide: a long step's units
// pass 2^31, and a 32-bit read would leave such a cell unreadable.
std::string GroupedWhole(std::string_view stored) { return FormatThousands(ToInt64(stored)); }

// An I/O count, a fixed-point value with four decimals: whole counts are
// grouped exactly, a fraction is kept as the fixed-point form shows it.
std::string GroupedCount(std::string_view stored) {
  const double value = ToDouble(stored);
  if (value == std::trunc(value)) return GroupedWhole(stored);
  // The fraction is scaled to whole ten-thousandths: 1234.5 becomes 12345000.
  const double ten_thousandths = RoundHalfEven(value * 10000);
  // The bound is 2^63, the first value a signed 64-bit integer cannot hold. The test is negated so
  // that NaN, which fails each comparison, ends here too and never reaches the cast.
  if (!(std::fabs(ten_thousandths) < 9223372036854775808.0)) ThrowOverflow("CCur");
  return FormatThousandsCy(static_cast<std::int64_t>(ten_thousandths));
}

// The number without its leading zeros; a text that is no number stays as
// it is, as the number format leaves it.
std::string QueuePriorityText(const std::string& stored) {
  if (!ParseNumber(stored)) return stored;
  return std::to_string(ToInt64(stored));
}

// A stored limit of 0 seconds stands for no limit; other values are shown as a duration.
std::string MaxRunTimeText(std::string_view stored) {
  const std::int32_t seconds = ToInt32(stored);
  return seconds == 0 ? "Unlimited" : FormatDuration(seconds);
}

}  // namespace

std::string TaskCellText(const QueueTables& tables, std::string_view task_key,
                         std::string_view col_key) {
  // Answered before the read below, which would raise if the task table had no such column.
  if (col_key == "CurRepeat") return engine::GetNextRunText(tables, task_key);
  const std::string stored = tables.GetListValue(kTaskTable, task_key, col_key);
  if (col_key == "CPU") return engine::GetPriorityText(ToByte(stored));
  if (col_key == "Queue Priority") return QueuePriorityText(stored);
  if (col_key == "PeakMem") return GroupedWhole(stored) + " KB";
  if (col_key == "Units") return GroupedWhole(stored);
  if (col_key == "IO") return GroupedCount(stored);
  if (col_key == "MaxRunTime") return MaxRunTimeText(stored);
  if (col_key == "SchTime" || col_key == "SubTime") return FormatDateTime(ParseDate(stored));
  return stored;
}

std::string StepCellText(std::string_view col_key, std::string_view stored) {
  if (col_key == "SPeakMem") return GroupedWhole(stored) + " KB";
  if (col_key == "SUnits") return GroupedWhole(stored);
  if (col_key == "SIO") return GroupedCount(stored);
  return std::string(stored);
}

DisplayListRefresher::DisplayListRefresher(const QueueTables& tables, QueueViews& views,
                                           std::function<void(std::string_view)> write_log,
                                           std::function<void()> after_refresh)
    : tables_(tables),
      views_(views),
      write_log_(std::move(write_log)),
      after_refresh_(std::move(after_refresh)) {}

DisplayRefresh DisplayListRefresher::RefreshDisplayLists(bool steps_only) {
  DisplayRefresh result;
  // With steps_only the task view and its set of failed cells stay as the last full refresh left
  // them.
  if (!steps_only) RefreshTaskView(result);
  RefreshStepView(result);
  after_refresh_();
  return result;
}

void DisplayListRefresher::RefreshTaskView(DisplayRefresh& result) {
  VxList& view = views_.TaskView();
  const VxList& table = tables_.TaskTable();
  std::set<CellAddress> failed_now;
  // From the last row up, so that a removal leaves the rows still to come in place.
  for (int n = view.RowCount(); n >= 1; --n) {
    // The key is a copy, since it is still needed after its row is gone.
    const std::string key(view.RowKeyAt(n));
    if (!table.HasRow(key)) {
      view.RemoveRow(key);
      result.removed_tasks.push_back(key);
      continue;
    }
    // List columns count from 1, and the refresh leaves the first one as it is.
    for (int c = 2; c <= view.ColumnCount(); ++c) {
      const std::string& col = view.ColumnKeyAt(c);
      std::string text;
      try {
        text = TaskCellText(tables_, key, col);
      } catch (const VxError& error) {
        ReportFailure(failed_task_cells_, failed_now, key, col, error.description());
        // A column the task table lacks also raises, and has no stored text to fall back on, so
        // the cell keeps what it shows.
        if (!table.HasColumn(col)) continue;
        text = table.Cell(key, col);
      }
      Show(kTaskView, key, col, std::move(text), result);
    }
  }
  // The set is replaced and not added to, which forgets cells that became readable: one that
  // fails, recovers and fails again is logged both times.
  failed_task_cells_ = std::move(failed_now);
}

void DisplayListRefresher::RefreshStepView(DisplayRefresh& result) {
  VxList& view = views_.StepView();
  const VxList& table = tables_.StepTable();
  std::set<CellAddress> failed_now;
  for (int n = view.RowCount(); n >= 1; --n) {
    const std::string key(view.RowKeyAt(n));
    if (!table.HasRow(key)) {
      // The task's steps changed under the view; the next list fill loads
      // them again, so nothing of this walk is kept.
      view.ClearRows();
      result.steps_cleared = true;
      // Task cells recorded earlier in the same refresh stay in the result.
      std::erase_if(result.changed, [](const ChangedCell& cell) { return cell.list == kStepView; });
      break;
    }
    for (int c = 2; c <= view.ColumnCount(); ++c) {
      const std::string& col = view.ColumnKeyAt(c);
      if (!table.HasColumn(col)) continue;
      const std::string_view stored = table.Cell(key, col);
      std::string text;
      try {
        text = StepCellText(col, stored);
      } catch (const VxError& error) {
        ReportFailure(failed_step_cells_, failed_now, key, col, error.description());
        text = stored;
      }
      Show(kStepView, key, col, std::move(text), result);
    }
  }
  failed_step_cells_ = std::move(failed_now);
}

void DisplayListRefresher::Show(ViewSelector view, std::string_view row_key,
                                std::string_view col_key, std::string text,
                                DisplayRefresh& result) {
  VxList& list = views_.View(view);
  if (list.Cell(row_key, col_key) == text) return;
  list.SetCell(row_key, col_key, std::move(text));
  result.changed.push_back(ChangedCell{view, std::string(row_key), std::string(col_key)});
}

void DisplayListRefresher::ReportFailure(const std::set<CellAddress>& known,
                                         std::set<CellAddress>& now, std::string_view row_key,
                                         std::string_view col_key, std::string_view description) {
  CellAddress address{std::string(row_key), std::string(col_key)};
  if (!known.contains(address)) {
    write_log_("Error occurred while refreshing the screen data! (" + address.second + " from " +
               address.first + ")\n" + std::string(description));
  }
  // Inserted even when nothing was logged. Otherwise a cell failing in three refreshes in a row
  // would be missing from the set after the second and logged again in the third.
  now.insert(std::move(address));
}

}  // namespace vx::window
