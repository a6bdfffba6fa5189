#include "window/queue_views.h"

#include <string>
#include <string_view>
#include <utility>

#include "store/settings.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr int kFallbackWidth = 1440;

// The stored width of a view column, or 1440 when the stored text is no
// 16-bit number or is a width the list refuses (below 0).
int StoredWidth(const ServerSettings& settings, std::string_view key, int default_width) {
  std::string stored =
      settings.ReadServerSetting(kSectionSettings, key, std::to_string(default_width));
  try {
    int width = ToInt16(stored);
    return width < 0 ? kFallbackWidth : width;
  } catch (const VxError&) {
    return kFallbackWidth;
  }
}

// Empties the view and gives it the table's shown columns, each with its
// stored width or the default that default_width gives for its caption.
template <typename DefaultWidth>
void BuildViewColumns(const ServerSettings& settings, const VxList& table, VxList& view,
                      DefaultWidth default_width) {
  view.ClearColumns();
  for (int n = 1; n <= table.ColumnCount(); ++n) {
    const ListColumn& source = table.ColumnAt(n);
    // The enciphered password is never shown, whatever its mark says.
    if (source.mark != "1" || source.key == "Password") continue;
    ListColumn column = source;
    column.width = StoredWidth(settings, column.key, default_width(column.caption));
    view.AddColumn(std::move(column));  // the table's keys are unique, so this cannot raise
  }
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void SaveViewWidths(const ServerSettings& settings, const VxList& view) {
  for (int n = 1; n <= view.ColumnCount(); ++n) {
    const ListColumn& column = view.ColumnAt(n);
    if (column.width < -32768 || column.width > 32767) continue;
    settings.SaveServerSetting(kSectionSettings, column.key, std::to_string(column.width), 0);
  }
}

}  // namespace

QueueViews::QueueViews(const QueueTables& tables)
    : tables_(tables), task_view_("TaskView"), step_view_("StepView") {}

void QueueViews::BuildColumns() {
  BuildTaskColumns();
  BuildStepColumns();
}

void QueueViews::BuildTaskColumns() {
  BuildViewColumns(tables_.settings(), tables_.TaskTable(), task_view_,
                   [](std::string_view caption) {
                     if (Contains(caption, "Time")) return 1700;
                     if (Contains(caption, " RC")) return 850;
                     return 1440;
                   });
}

void QueueViews::BuildStepColumns() {
  BuildViewColumns(tables_.settings(), tables_.StepTable(), step_view_,
                   [](std::string_view caption) { return Contains(caption, " RC") ? 850 : 1440; });
}

void QueueViews::SaveColumnWidths() const {
  // The step view goes second, so its width wins for the key both views
  // share (MaxRC).
  SaveViewWidths(tables_.settings(), task_view_);
  SaveViewWidths(tables_.settings(), step_view_);
}

void QueueViews::ClearRows() {
  task_view_.ClearRows();
  step_view_.ClearRows();
}

}  // namespace vx
