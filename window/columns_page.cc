#include "window/columns_page.h"

#include "store/settings.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

// Task Name, ID Number and Task Status are always shown.
constexpr int kFixedColumns = 3;
constexpr int kFirstBoxTop = 300;
constexpr int kFirstBoxLeft = 240;
constexpr int kColumnGap = 200;

// True for a column of the table the page may offer: past the fixed ones,
// with a mark, and not the enciphered password.
bool IsOffered(const VxList& table, int n) {
  const ListColumn& column = table.ColumnAt(n);
  return n > kFixedColumns && !column.mark.empty() && column.key != "Password";
}

bool MarkIsOne(const std::string& mark) {
  try {
    return ToInt16(mark) == 1;
  } catch (const VxError&) {
    return false;
  }
}

}  // namespace

std::vector<ColumnChoice> LoadColumnChoices(const QueueTables& tables) {
  const VxList& table = tables.TaskTable();
  std::vector<ColumnChoice> choices;
  for (int n = 1; n <= table.ColumnCount(); ++n) {
    if (!IsOffered(table, n)) continue;
    const ListColumn& column = table.ColumnAt(n);
    choices.push_back({column.key, column.caption, MarkIsOne(column.mark)});
  }
  return choices;
}

std::vector<ColumnBoxPlace> LayOutColumnBoxes(int count) {
  std::vector<ColumnBoxPlace> places;
  int column = 0;
  int top = kFirstBoxTop;
  const int lefts[] = {kFirstBoxLeft, kColumnBoxWidth + kColumnGap,
                       2 * kColumnBoxWidth + kColumnGap};
  for (int i = 0; i < count; ++i) {
    places.push_back({lefts[column], top});
    top += kColumnBoxHeight;
    if (column < 2 && kColumnFrameHeight < top + kColumnBoxHeight) {
      ++column;
      top = kFirstBoxTop;
    }
  }
  return places;
}

void ApplyColumnsPage(QueueTables& tables, QueueViews& views,
                      const std::vector<ColumnChoice>& choices) {
  VxList& table = tables.TaskTable();
  for (const ColumnChoice& choice : choices) {
    if (!table.HasColumn(choice.key)) continue;
    const int n = table.ColumnIndex(choice.key) + 1;
    // The fixed columns and Password are never the page's to change.
    if (!IsOffered(table, n)) continue;
    // One character, not a choice of literals: GCC 12 -O2 mistakes that for
    // an overlapping copy (-Wrestrict).
    table.ColumnAt(n).mark.assign(1, choice.shown ? '1' : '0');
    // A failing write is not reported; the mark already holds for this run.
    tables.settings().SaveServerSetting(kSectionSettings, "Show-" + choice.key,
                                        table.ColumnAt(n).mark, 0);
  }
  // Widths first, so a width dragged in a view survives the rebuild.
  views.SaveColumnWidths();
  views.BuildTaskColumns();
}

}  // namespace vx
