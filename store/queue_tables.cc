/*
 * Defines the fixed columns of the task and step tables and reaches their cells through a
 * selector. Two constant arrays describe the columns; DefineColumns passes each to
 * AddTableColumns, which rebuilds that table's columns and takes the optional marks from the
 * settings. The cell accessors find their table through the const List and leave missing rows and
 * columns to the table itself. The constructor adds no columns, so DefineColumns has to run before
 * a cell is addressed by its column key.
 */
#include "store/queue_tables.h"

#include <array>
#include <string>
#include <utility>

#include "store/settings.h"
#include "store/vx_error.h"

namespace vx {
namespace {

// How a table column's visibility mark is set at start-up.
enum class Shown {
  kFixed,    // always "1"
  kSetting,  // the setting Settings\Show-<key>, default "1"
  kNever,    // no mark
};

// The key does more than find a cell: in upper case it is the tag of the column's value line in
// the queue files, and for kSetting it forms the setting's name. Renaming a key therefore affects
// stored files and settings, while the caption can change freely.
struct ColumnSpec {
  std::string_view key;
  std::string_view caption;
  Shown shown;
  bool right_aligned;
};

// The column order is also the record layout of the queue database files.
constexpr std::array<ColumnSpec, 33> kTaskColumns = {{
    {"JobName", "Task Name", Shown::kFixed, false},
    {"ID", "ID Number", Shown::kFixed, false},
    {"Status", "Task Status", Shown::kFixed, false},
    {"Class", "Class", Shown::kSetting, false},
    {"UserName", "User Name", Shown::kSetting, false},
    {"Password", "Password", Shown::kNever, false},
    {"Domain", "Domain", Shown::kSetting, false},
    {"Server", "Computer", Shown::kSetting, false},
    {"JobReport", "Task Report File", Shown::kNever, false},
    {"Dependency", "Dependent Task", Shown::kSetting, false},
    {"Queue Priority", "Queue Priority", Shown::kSetting, false},
    {"CPU", "CPU Priority", Shown::kSetting, false},
    {"SchTime", "Scheduled Time", Shown::kSetting, false},
    {"Repeat", "Task Repeat", Shown::kNever, false},
    {"AllR", "Repetition", Shown::kSetting, false},
    {"CurRepeat", "Next Run Time", Shown::kSetting, false},
    {"SubTime", "Submit Time", Shown::kSetting, false},
    {"JobIndex", "Task Index", Shown::kNever, false},
    {"CurStep", "Current Step", Shown::kSetting, false},
    {"AllSteps", "All Steps", Shown::kSetting, false},
    {"JobRC", "Task RC", Shown::kSetting, false},
    {"MaxRC", "Max RC", Shown::kSetting, false},
    {"NIzv", "NIzv", Shown::kNever, false},
    {"RepCnt", "RepCnt", Shown::kNever, false},
    {"RF", "Root Folder", Shown::kNever, false},
    {"MaxRunTime", "Max Running Time", Shown::kSetting, false},
    {"PeakMem", "Peak Mem Usage", Shown::kSetting, true},
    {"IO", "I/O Count", Shown::kSetting, true},
    {"TCPU", "CPU Time", Shown::kSetting, true},
    {"Units", "System Units", Shown::kSetting, true},
    {"RepCancel", "RepCancel", Shown::kNever, false},
    {"Start", "Start", Shown::kNever, false},
    {"End", "End", Shown::kNever, false},
}};

// No entry uses kSetting, so the marks of the step table do not depend on the settings.
constexpr std::array<ColumnSpec, 18> kStepColumns = {{
    {"Steps", "Steps", Shown::kFixed, false},
    {"StepStatus", "Step Status", Shown::kFixed, false},
    {"Execute", "Execute", Shown::kFixed, false},
    {"StepRC", "Step RC", Shown::kFixed, false},
    {"SPeakMem", "Peak Mem Usage", Shown::kFixed, true},
    {"SSMem", "Mem Usage In System Units ", Shown::kNever, false},
    {"SIO", "I/O Count", Shown::kFixed, true},
    {"STCPU", "CPU Time", Shown::kFixed, true},
    {"SUnits", "System Units", Shown::kFixed, true},
    {"MinRC", "Min RC", Shown::kFixed, false},
    {"MaxRC", "Max RC", Shown::kFixed, false},
    {"Command", "Command", Shown::kNever, false},
    {"FileRC", "FileRC", Shown::kNever, false},
    {"WorkDir", "Working Directory", Shown::kNever, false},
    {"Environ", "Environment", Shown::kNever, false},
    {"BuffHeight", "Buffer Height", Shown::kNever, false},
    {"BuffWidth", "Buffer Widht", Shown::kNever, false},
    {"Parent", "Parent", Shown::kNever, false},
}};

// The array size is a template parameter so that the 33 task columns and the 18 step columns share
// one routine. Columns are added in array order, which the record layout relies on.
template <std::size_t N>
void AddTableColumns(const ServerSettings& settings, VxList& table,
                     const std::array<ColumnSpec, N>& specs) {
  // Without this, a second call would append every key again behind the existing columns.
  table.ClearColumns();
  for (const ColumnSpec& spec : specs) {
    ListColumn column;
    column.key = std::string(spec.key);
    column.caption = std::string(spec.caption);
    column.right_aligned = spec.right_aligned;
    switch (spec.shown) {
      case Shown::kFixed:
        column.mark = "1";
        break;
      case Shown::kSetting:
        // The key goes into the name unchanged, blanks included: "Queue Priority" reads
        // "Show-Queue Priority". The setting is read only here, so a later change to it reaches
        // the mark when DefineColumns runs again.
        column.mark = settings.ReadServerSetting(kSectionSettings, "Show-" + column.key, "1");
        break;
      // The mark stays as ListColumn initialises it.
      case Shown::kNever:
        break;
    }
    table.AddColumn(std::move(column));
  }
}

}  // namespace

// The comparison is case-sensitive and looks at five characters at most, so "Running (2)" gives
// "Running". A shorter text such as "Run" is compared whole, matches nothing and gives "Removed",
// as do an empty and an unknown status.
std::string NormalizeStatus(std::string_view status) {
  std::string_view head = status.substr(0, 5);
  if (head == "Runni") return "Running";
  if (head == "Ready") return "Ready";
  if (head == "Waiti") return "Waiting";
  if (head == "Compl") return "Complete";
  return "Removed";
}

QueueTables::QueueTables(ServerSettings settings)
    : settings_(settings), task_table_("TaskTable"), step_table_("StepTable") {
  // ReadRecordsText needs an unsorted table, so sorting has to be off while task records are read
  // into this one.
  task_table_.SetSorted(true);
}

// Casting the const away is valid because this overload runs only on a non-const object, whose
// tables are its own members.
VxList* QueueTables::List(ListSelector sel) {
  return const_cast<VxList*>(static_cast<const QueueTables*>(this)->List(sel));
}

const VxList* QueueTables::List(ListSelector sel) const {
  switch (sel) {
    case ListSelector::kTaskTable:
      return &task_table_;
    case ListSelector::kStepTable:
      return &step_table_;
  }
  // Reached only by a number cast to ListSelector that is neither 2 nor 5.
  return nullptr;
}

bool QueueTables::SetListValue(ListSelector sel, std::string_view item_key,
                               std::string_view col_key, std::string_view value) {
  VxList* list = List(sel);
  if (list == nullptr) return false;
  list->SetCell(item_key, col_key, value);
  return true;
}

// The result is a copy, so it stays valid when the table changes later. An empty result can mean
// an empty cell as well as a selector without a table.
std::string QueueTables::GetListValue(ListSelector sel, std::string_view item_key,
                                      std::string_view col_key) const {
  const VxList* list = List(sel);
  if (list == nullptr) return "";
  return std::string(list->Cell(item_key, col_key));
}

// An unknown selector raises here instead of giving a number that a caller could take for a real
// column.
int QueueTables::GetColumnIndex(std::string_view col_key, ListSelector sel) const {
  const VxList* list = List(sel);
  if (list == nullptr) {
    throw VxError(kErrInvalidArgument, "GetColumnIndex", "Invalid procedure call or argument");
  }
  return list->ColumnIndex(col_key);
}

bool QueueTables::ItemExists(ListSelector sel, std::string_view item_key) const {
  const VxList* list = List(sel);
  return list != nullptr && list->HasRow(item_key);
}

// Run this before reading queue records, since the reader takes the record layout from the table's
// columns.
void QueueTables::DefineColumns() {
  AddTableColumns(settings_, task_table_, kTaskColumns);
  AddTableColumns(settings_, step_table_, kStepColumns);
}

}  // namespace vx
