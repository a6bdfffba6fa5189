// The row edits that bring a display's copy of a view up to the view: the
// views change by single removals and appends, so a display that replays
// these edits (instead of resetting) keeps its selection and scroll position.
#pragma once

#include <string>
#include <vector>

#include "store/vx_list.h"

namespace vx {

struct RowEdit {
  enum class Kind { kRemove, kInsert };
  Kind kind;
  int index;        // 0-based row position at the time the edit is applied
  std::string key;  // the row's key
  bool operator==(const RowEdit&) const = default;
};

// Edits, in the order to apply them, that turn the rows shown (keys, in
// display order) into the rows of view. Rows gone from view are removed from
// the last to the first; when the rows left stand in view's order, view's
// further rows are appended; otherwise (after a sort rebuilt the view) every
// row left is removed and view's rows are inserted anew.
std::vector<RowEdit> PlanRowEdits(const std::vector<std::string>& shown, const VxList& view);

}  // namespace vx
