// The columns page of the options dialog as plain data: the task table's
// optional columns with a visibility mark each, where their check boxes go,
// and Apply, which writes the marks and rebuilds the task view's columns.
#pragma once

#include <string>
#include <vector>

#include "store/queue_tables.h"
#include "window/queue_views.h"

namespace vx {

// One offered column: its key, its caption, and whether it is shown.
struct ColumnChoice {
  std::string key;
  std::string caption;
  bool shown = false;

  bool operator==(const ColumnChoice&) const = default;
};

// A check box's place in the "Tasks Table" frame, in twips.
struct ColumnBoxPlace {
  int left = 0;
  int top = 0;

  bool operator==(const ColumnBoxPlace&) const = default;
};

// Sizes of the frame and of one check box, in twips.
inline constexpr int kColumnFrameHeight = 3525;
inline constexpr int kColumnBoxWidth = 1905;
inline constexpr int kColumnBoxHeight = 405;

// The task table's optional columns in column order: from the fourth on,
// with a mark, never Password; ticked when the mark reads as the number 1.
std::vector<ColumnChoice> LoadColumnChoices(const QueueTables& tables);

// Places for `count` boxes filled column by column: a column is closed when
// the next box would pass the frame's bottom, and the third never closes.
std::vector<ColumnBoxPlace> LayOutColumnBoxes(int count);

// Apply: each choice sets its column's mark to "1" or "0" and the setting
// Settings\Show-<key> to the same text; a choice that names no offered
// column is skipped. Then saves the views' widths and rebuilds the task
// view's columns. Refreshing the window's lists is the caller's.
void ApplyColumnsPage(QueueTables& tables, QueueViews& views,
                      const std::vector<ColumnChoice>& choices);

}  // namespace vx
