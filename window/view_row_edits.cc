/*
 * Compares the keys shown with the view's and plans removals first, then inserts.
 */
#include "window/view_row_edits.h"

namespace vx {

std::vector<RowEdit> PlanRowEdits(const std::vector<std::string>& shown, const VxList& view) {
  std::vector<RowEdit> edits;
  std::vector<std::string> kept;
  // Going backwards, a removal never shifts the index of one still to come.
  for (int i = static_cast<int>(shown.size()) - 1; i >= 0; --i) {
    if (!view.HasRow(shown[i])) edits.push_back({RowEdit::Kind::kRemove, i, shown[i]});
  }
  for (const std::string& key : shown) {
    if (view.HasRow(key)) kept.push_back(key);
  }
  const int rows = view.RowCount();
  // Shown A, B, C against view A, C, D: B is removed at 1, A and C match the view's first rows,
  // and D is inserted at 2.
  bool in_order = static_cast<int>(kept.size()) <= rows;
  for (int i = 0; in_order && i < static_cast<int>(kept.size()); ++i) {
    in_order = kept[i] == view.RowKeyAt(i + 1);
  }
  int first_new = static_cast<int>(kept.size());
  if (!in_order) {
    for (int i = first_new - 1; i >= 0; --i) edits.push_back({RowEdit::Kind::kRemove, i, kept[i]});
    first_new = 0;
  }
  // The view counts rows from 1, the edits from 0.
  for (int n = first_new + 1; n <= rows; ++n) {
    edits.push_back({RowEdit::Kind::kInsert, n - 1, std::string(view.RowKeyAt(n))});
  }
  return edits;
}

}  // namespace vx
