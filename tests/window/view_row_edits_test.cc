/*
 * Checks PlanRowEdits by replaying its edits on a plain vector of keys and comparing the outcome
 * with the rows of a VxList. The number of removals is checked too, because edits that cleared the
 * display and filled it again would give the same rows.
 */
#include "window/view_row_edits.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/vx_list.h"

namespace vx {
namespace {

// Applies edits to a copy of the shown keys, as a display would.
std::vector<std::string> Apply(std::vector<std::string> shown, const std::vector<RowEdit>& edits) {
  // Each index counts in the list as the earlier edits left it: once b leaves a, b, c, the key c
  // is at 1, not 2.
  for (const RowEdit& edit : edits) {
    if (edit.kind == RowEdit::Kind::kRemove) {
      // The bounds check in at() throws on a bad index, so erase below never gets one.
      EXPECT_EQ(shown.at(static_cast<std::size_t>(edit.index)), edit.key);
      shown.erase(shown.begin() + edit.index);
    } else {
      // An index equal to the size appends.
      shown.insert(shown.begin() + edit.index, edit.key);
    }
  }
  return shown;
}

struct EditCase {
  std::string name;
  std::vector<std::string> shown;
  std::vector<std::string> view;
  int removals;  // how many rows the edits take away
};

TEST(PlanRowEditsTest, ReplayedEditsGiveTheViewsRows) {
  const std::vector<EditCase> cases = {
      {"nothing changed", {"a", "b", "c"}, {"a", "b", "c"}, 0},
      {"appended", {"a", "b"}, {"a", "b", "c", "d"}, 0},
      {"removed in the middle", {"a", "b", "c"}, {"a", "c"}, 1},
      {"removed and appended", {"a", "b", "c"}, {"a", "c", "d"}, 1},
      {"emptied", {"a", "b"}, {}, 2},
      {"first fill", {}, {"a", "b"}, 0},
      {"reordered by a sort", {"a", "b", "c"}, {"c", "a", "b"}, 3},
  };
  for (const EditCase& c : cases) {
    VxList view("TaskView");
    for (const std::string& key : c.view) view.AddRow(key, key);
    std::vector<RowEdit> edits = PlanRowEdits(c.shown, view);
    EXPECT_EQ(Apply(c.shown, edits), c.view) << c.name;
    int removals = 0;
    for (const RowEdit& edit : edits) removals += edit.kind == RowEdit::Kind::kRemove;
    EXPECT_EQ(removals, c.removals) << c.name;
  }
}

}  // namespace
}  // namespace vx
