/*
 * Gives typed access to the text cells of the task and step tables: readers turn cell text into
 * numbers or flags, and writers format values back into text. A row object holds a pointer to the
 * tables and a row key and looks its cell up anew at each call, so it caches no values and the
 * tables must outlive it. TaskRow and StepRow add a non-const pointer to the same tables and write
 * single cells through SetListValue, while copying a whole row writes straight to the list. The
 * walks address rows by number, with column positions looked up once at construction. A step row
 * is found by a key built from its task's key and the step number.
 */
#include "store/task_rows.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "platform/ascii.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"

namespace vx {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;

// Task table columns.
constexpr std::string_view kColStatus = "Status";
// An empty cell means that the task holds no slot; any other text, "0" included, means that it
// holds one.
constexpr std::string_view kColJobIndex = "JobIndex";
constexpr std::string_view kColCurStep = "CurStep";
constexpr std::string_view kColAllSteps = "AllSteps";
constexpr std::string_view kColJobRc = "JobRC";
constexpr std::string_view kColMaxRc = "MaxRC";
// Whether the task repeats, either as True or False in any letter case or as a number, where
// nonzero means yes.
constexpr std::string_view kColNizv = "NIzv";
// Only the exact text "1" counts as set.
constexpr std::string_view kColRepCancel = "RepCancel";
constexpr std::string_view kColRepeat = "Repeat";
constexpr std::string_view kColCurRepeat = "CurRepeat";
constexpr std::string_view kColSchTime = "SchTime";
constexpr std::string_view kColRepCnt = "RepCnt";
constexpr std::string_view kColAllR = "AllR";
constexpr std::string_view kColDependency = "Dependency";
constexpr std::string_view kColId = "ID";
constexpr std::string_view kColCpu = "CPU";
constexpr std::string_view kColClass = "Class";
constexpr std::string_view kColUserName = "UserName";
constexpr std::string_view kColDomain = "Domain";
constexpr std::string_view kColServer = "Server";
constexpr std::string_view kColPassword = "Password";
constexpr std::string_view kColSubTime = "SubTime";
constexpr std::string_view kColRf = "RF";
constexpr std::string_view kColJobReport = "JobReport";
constexpr std::string_view kColStart = "Start";
constexpr std::string_view kColEnd = "End";
constexpr std::string_view kColMaxRunTime = "MaxRunTime";
constexpr std::string_view kColPeakMem = "PeakMem";
constexpr std::string_view kColIo = "IO";
constexpr std::string_view kColUnits = "Units";
constexpr std::string_view kColTcpu = "TCPU";
constexpr std::string_view kColQueuePriority = "Queue Priority";

// Step table columns.
constexpr std::string_view kColStepStatus = "StepStatus";
constexpr std::string_view kColExecute = "Execute";
constexpr std::string_view kColMinRc = "MinRC";
// The same column text as kColMaxRc, but looked up in the step table, where it limits one step and
// not the whole task.
constexpr std::string_view kColStepMaxRc = "MaxRC";
constexpr std::string_view kColStepRc = "StepRC";
constexpr std::string_view kColParent = "Parent";
constexpr std::string_view kColCommand = "Command";
constexpr std::string_view kColWorkDir = "WorkDir";
constexpr std::string_view kColEnviron = "Environ";
constexpr std::string_view kColFileRc = "FileRC";
constexpr std::string_view kColBuffWidth = "BuffWidth";
constexpr std::string_view kColBuffHeight = "BuffHeight";
constexpr std::string_view kColStepPeakMem = "SPeakMem";
constexpr std::string_view kColStepMemUnits = "SSMem";
constexpr std::string_view kColStepIo = "SIO";
constexpr std::string_view kColStepUnits = "SUnits";
constexpr std::string_view kColStepCpu = "STCPU";

// Digits of the I/O count cells, the memory, unit and run-time cells, the
// step, repetition and buffer-size cells, the return-code and CPU priority
// cells, the ID and queue priority cells.
constexpr int kCountDigits = 14;
// Padding to a fixed width makes cells sort as text in the order of their numbers, as long as the
// numbers are not negative and fit the width. Changing a width mixes old and new cells of
// different lengths in one column.
constexpr int kFigureDigits = 9;
constexpr int kStepDigits = 4;
constexpr int kCodeDigits = 2;
constexpr int kIdDigits = 6;
constexpr int kPriorityDigits = 6;

// The two limits are what HeldSum, HeldProduct and ParseCount give in place of a value that does
// not fit.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::int64_t kMillisPerMinute = 60 * kMillisPerSecond;
constexpr std::int64_t kMillisPerHour = 60 * kMillisPerMinute;
// 24 * 60 * 60 * 1000 = 86,400,000 milliseconds.
constexpr std::int64_t kMillisPerDay = 24 * kMillisPerHour;

// Adds and stops at the limit of the type where plain signed addition would overflow, which is
// undefined behaviour in C++.
std::int64_t HeldSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  return b < 0 ? kInt64Min : kInt64Max;
}

// Multiplies with the same stop at the limits as HeldSum.
std::int64_t HeldProduct(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // An overflowing product has no zero operand, so differing signs mean that it fell below the
  // minimum and equal signs that it rose above the maximum.
  return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
}

// Copies every cell but the row text (the first column) of one row into another.
void CopyRowCells(VxList& list, std::string_view from, std::string_view to) {
  // Column numbers start at 1 here. Starting at 2 leaves the target row its own row text, which
  // for a task is its name.
  for (int c = 2; c <= list.ColumnCount(); ++c) {
    const std::string& column = list.ColumnKeyAt(c);
    list.SetCell(to, column, list.Cell(from, column));
  }
}

// Where the cell of that column lies among a row's texts (the key first).
std::size_t TextIndex(const VxList& list, std::string_view column) {
  // The added 1 steps over the key. The walks also pass this number to SetCellAt as the column, so
  // both uses depend on the same counting.
  return static_cast<std::size_t>(list.ColumnIndex(column)) + 1;
}

}  // namespace

// Compares only the first five characters, with case, so a longer status text such as "Waiting"
// still matches through "Waiti". Every text that matches none of the four, an empty one included,
// falls into kRemoved; a new status word therefore needs its own line here.
StatusGroup GroupOf(std::string_view status) {
  const std::string_view head = status.substr(0, 5);
  if (head == "Runni") return StatusGroup::kRunning;
  if (head == "Ready") return StatusGroup::kReady;
  if (head == "Waiti") return StatusGroup::kWaiting;
  if (head == "Compl") return StatusGroup::kComplete;
  return StatusGroup::kRemoved;
}

// Reads a whole decimal number strictly: spaces around it and one leading minus are allowed, while
// a plus sign, a decimal point, an inner space or a blank cell give nullopt. For example "  -12 "
// gives -12 and "000000042" gives 42, but "+5" and "1 2" give nothing. Callers can thus tell an
// unreadable cell from a real 0.
std::optional<std::int64_t> ParseCount(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  // A character other than a space was found above, so find_last_not_of cannot fail here and the
  // length is at least 1.
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // A lone "-" leaves no digits and is refused here. Checking all characters first also means that
  // from_chars below cannot stop halfway through the text.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves value untouched when the number does not fit, so the limit is chosen by the
  // sign seen in the text. "9999999999999999999" gives the largest int64 and not nullopt.
  if (error == std::errc::result_out_of_range) return negative ? kInt64Min : kInt64Max;
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Writes days:hours:minutes:seconds:milliseconds, the form that ParseCpuMillis reads back. Each
// remainder drops the larger units before the division: 90,061,001 ms is 1 day with 3,661,001 ms
// left over, which gives "1:01:01:01:001". Days are not padded and may take any number of digits.
std::string FormatCpuMillis(std::int64_t millis) {
  // A negative time is written as zero; otherwise the divisions would put minus signs into the
  // pieces.
  if (millis < 0) millis = 0;
  return std::to_string(millis / kMillisPerDay) + ":" +
         FormatZeroPadded(millis % kMillisPerDay / kMillisPerHour, 2) + ":" +
         FormatZeroPadded(millis % kMillisPerHour / kMillisPerMinute, 2) + ":" +
         FormatZeroPadded(millis % kMillisPerMinute / kMillisPerSecond, 2) + ":" +
         FormatZeroPadded(millis % kMillisPerSecond, 3);
}

// Takes the text apart from left to right, one piece for each scale, and adds the pieces up in
// milliseconds. "0:00:01:30:250" gives 60,000 + 30,000 + 250 = 90,250. Pieces are not held to
// their usual range, so 90 minutes are accepted and count as 5,400,000 ms.
std::optional<std::int64_t> ParseCpuMillis(std::string_view text) {
  static constexpr std::int64_t kScales[] = {kMillisPerDay, kMillisPerHour, kMillisPerMinute,
                                             kMillisPerSecond, 1};
  std::int64_t total = 0;
  for (std::int64_t scale : kScales) {
    // The last piece takes all the remaining text. A sixth piece would leave a colon in it, which
    // ParseCount refuses, so there must be exactly five pieces; "1:02" fails already at its second
    // piece, for want of a colon.
    const std::size_t colon = scale == 1 ? text.size() : text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The last piece is a count of milliseconds and not a decimal fraction: "0:00:00:01:5" is
    // 1,005 ms, not 1,500.
    const std::optional<std::int64_t> piece = ParseCount(text.substr(0, colon));
    if (!piece || *piece < 0) return std::nullopt;
    // An oversized piece holds the total at the largest int64, and the later pieces, which are
    // never negative, leave it there.
    total = HeldSum(total, HeldProduct(*piece, scale));
    // After the last piece colon equals the text's size, so without the minimum this would remove
    // one character more than there is, which is undefined behaviour.
    text.remove_prefix(std::min(colon + 1, text.size()));
  }
  return total;
}

// The step number is not padded: step 3 of task "T" has the key "T-Step3". The CurStep cell holds
// "0003" for the same step, so the key must be built from the number and not from that cell's
// text.
std::string StepRowKey(std::string_view task_key, std::int64_t step_no) {
  return std::string(task_key) + "-Step" + std::to_string(step_no);
}

std::string_view TaskColumnKey(TaskColumn column) {
  switch (column) {
    case TaskColumn::kCurStep:
      return kColCurStep;
    case TaskColumn::kMaxRunTime:
      return kColMaxRunTime;
    case TaskColumn::kStart:
      return kColStart;
    case TaskColumn::kPeakMem:
      return kColPeakMem;
    case TaskColumn::kUnits:
      return kColUnits;
    case TaskColumn::kCpuTime:
      return kColTcpu;
  }
  // Reached only by a value outside the cases above; the empty key names none of the columns
  // defined here.
  return {};
}

std::string_view StepColumnKey(StepColumn column) {
  switch (column) {
    case StepColumn::kPeakMem:
      return kColStepPeakMem;
    case StepColumn::kUnits:
      return kColStepUnits;
    case StepColumn::kCpuTime:
      return kColStepCpu;
  }
  return {};
}

// ---- TaskRowReader ----------------------------------------------------------

TaskRowReader::TaskRowReader(const QueueTables& tables, std::string_view key)
    : tables_(&tables), key_(key) {}

// Gives a view of the cell. The getters that return text copy it into a string, so their results
// stay valid when the table changes later.
std::string_view TaskRowReader::Text(std::string_view column) const {
  return tables_->TaskTable().Cell(key_, column);
}

bool TaskRowReader::Exists() const { return tables_->ItemExists(kTasks, key_); }
std::string TaskRowReader::Name() const { return std::string(tables_->TaskTable().RowText(key_)); }
std::string TaskRowReader::Status() const { return std::string(Text(kColStatus)); }
StatusGroup TaskRowReader::Group() const { return GroupOf(Text(kColStatus)); }
bool TaskRowReader::HoldsSlot() const { return !Text(kColJobIndex).empty(); }
// Has a meaning only while HoldsSlot is true, since the cell of a task without a slot is empty.
std::int32_t TaskRowReader::Slot() const { return ToInt32(Text(kColJobIndex)); }

std::int32_t TaskRowReader::CurStep() const { return ToInt32(Text(kColCurStep)); }
// Gives nullopt when the cell holds no whole number, unlike CurStep and CurStepWide, which leave
// such text to the general conversions.
std::optional<std::int64_t> TaskRowReader::CurStepCount() const {
  return ParseCount(Text(kColCurStep));
}
std::int64_t TaskRowReader::CurStepWide() const { return ToInt64(Text(kColCurStep)); }
// The cell as it stands, padding included, so that RestoreCurStep can later put back exactly the
// same text.
std::string TaskRowReader::CurStepText() const { return std::string(Text(kColCurStep)); }
std::int32_t TaskRowReader::AllSteps() const { return ToInt32(Text(kColAllSteps)); }
std::int64_t TaskRowReader::AllStepsWide() const { return ToInt64(Text(kColAllSteps)); }
std::string TaskRowReader::AllStepsText() const { return std::string(Text(kColAllSteps)); }

std::int32_t TaskRowReader::JobRc() const { return ToInt32(Text(kColJobRc)); }
std::int64_t TaskRowReader::JobRcWide() const { return ToInt64(Text(kColJobRc)); }
std::string TaskRowReader::JobRcText() const { return std::string(Text(kColJobRc)); }
std::int32_t TaskRowReader::MaxRc() const { return ToInt32(Text(kColMaxRc)); }
std::int64_t TaskRowReader::MaxRcWide() const { return ToInt64(Text(kColMaxRc)); }
std::string TaskRowReader::MaxRcText() const { return std::string(Text(kColMaxRc)); }

bool TaskRowReader::Repeats() const {
  const std::string_view text = Text(kColNizv);
  if (AsciiEqualsNoCase(text, "True")) return true;
  if (AsciiEqualsNoCase(text, "False")) return false;
  return ToDouble(text) != 0;
}
bool TaskRowReader::RepeatForeseen() const {
  const std::string_view text = Text(kColNizv);
  if (AsciiEqualsNoCase(text, "True")) return true;
  const std::optional<double> number = ParseNumber(text);
  return number && *number != 0;
}
std::string TaskRowReader::RepeatsText() const { return std::string(Text(kColNizv)); }
bool TaskRowReader::RepeatsAfterCancel() const { return Text(kColRepCancel) == "1"; }
std::string TaskRowReader::RepeatRule() const { return std::string(Text(kColRepeat)); }
std::string TaskRowReader::CurRepeat() const { return std::string(Text(kColCurRepeat)); }
std::string TaskRowReader::SchTime() const { return std::string(Text(kColSchTime)); }
std::int32_t TaskRowReader::RepCnt() const { return ToInt32(Text(kColRepCnt)); }
// The text keeps the leading zeros that SetRepetition writes, such as "0002"; RepetitionNumber
// gives the same cell as a number.
std::string TaskRowReader::Repetition() const { return std::string(Text(kColAllR)); }
std::int32_t TaskRowReader::RepetitionNumber() const { return ToInt32(Text(kColAllR)); }
std::string TaskRowReader::Dependency() const { return std::string(Text(kColDependency)); }

std::string TaskRowReader::Id() const { return std::string(Text(kColId)); }
std::int32_t TaskRowReader::IdNumber() const { return ToInt32(Text(kColId)); }
std::uint8_t TaskRowReader::CpuPriority() const { return ToByte(Text(kColCpu)); }
std::string TaskRowReader::QueuePriorityText() const {
  return std::string(Text(kColQueuePriority));
}
std::string TaskRowReader::Class() const { return std::string(Text(kColClass)); }
std::string TaskRowReader::UserName() const { return std::string(Text(kColUserName)); }
std::string TaskRowReader::Domain() const { return std::string(Text(kColDomain)); }
std::string TaskRowReader::Server() const { return std::string(Text(kColServer)); }
std::string TaskRowReader::PasswordHex() const { return std::string(Text(kColPassword)); }
std::string TaskRowReader::SubTime() const { return std::string(Text(kColSubTime)); }
std::string TaskRowReader::RunFolder() const { return std::string(Text(kColRf)); }
std::string TaskRowReader::ReportName() const { return std::string(Text(kColJobReport)); }
std::string TaskRowReader::Start() const { return std::string(Text(kColStart)); }
std::string TaskRowReader::End() const { return std::string(Text(kColEnd)); }

// In seconds, as SetMaxRunTime writes it. A blank cell gives nullopt, which keeps it apart from a
// limit of 0.
std::optional<std::int64_t> TaskRowReader::MaxRunTime() const {
  return ParseCount(Text(kColMaxRunTime));
}
std::optional<std::int64_t> TaskRowReader::PeakMem() const { return ParseCount(Text(kColPeakMem)); }
std::optional<std::int64_t> TaskRowReader::Io() const { return ParseCount(Text(kColIo)); }
std::optional<std::int64_t> TaskRowReader::Units() const { return ParseCount(Text(kColUnits)); }
// The Wide getters read the same cells as the optional ones above but return a plain number, so
// the caller cannot see from the result whether the cell was a strict count.
std::int64_t TaskRowReader::PeakMemWide() const { return ToInt64(Text(kColPeakMem)); }
std::int64_t TaskRowReader::IoWide() const { return ToInt64(Text(kColIo)); }
std::int64_t TaskRowReader::UnitsWide() const { return ToInt64(Text(kColUnits)); }
std::string TaskRowReader::PeakMemText() const { return std::string(Text(kColPeakMem)); }
std::string TaskRowReader::IoText() const { return std::string(Text(kColIo)); }
std::string TaskRowReader::UnitsText() const { return std::string(Text(kColUnits)); }
std::optional<std::int64_t> TaskRowReader::CpuMillis() const {
  return ParseCpuMillis(Text(kColTcpu));
}
std::string TaskRowReader::CpuText() const { return std::string(Text(kColTcpu)); }

// ---- TaskRow ----------------------------------------------------------------

TaskRow::TaskRow(QueueTables& tables, std::string_view key)
    : TaskRowReader(tables, key), writable_(&tables) {}

// All setters of single cells pass through here and address the row by key_; CopyCellsOf does not.
void TaskRow::Set(std::string_view column, std::string_view text) {
  writable_->SetListValue(kTasks, key_, column, text);
}

void TaskRow::SetStatus(std::string_view status) { Set(kColStatus, status); }
void TaskRow::SetSlot(int slot) { Set(kColJobIndex, std::to_string(slot)); }
// Writes empty text and not "0", because HoldsSlot takes any text as a held slot.
void TaskRow::ClearSlot() { Set(kColJobIndex, ""); }
// Step 3 is stored as "0003".
void TaskRow::SetCurStep(std::int32_t step_no) {
  Set(kColCurStep, FormatZeroPadded(step_no, kStepDigits));
}
// Writes the text without formatting, for a value taken earlier with CurStepText.
void TaskRow::RestoreCurStep(std::string_view text) { Set(kColCurStep, text); }
void TaskRow::SetJobRc(std::int32_t rc) { Set(kColJobRc, FormatZeroPadded(rc, kCodeDigits)); }
void TaskRow::ClearRepeatsAfterCancel() { Set(kColRepCancel, "0"); }
void TaskRow::SetRepeatsText(std::string_view text) { Set(kColNizv, text); }
void TaskRow::SetCurRepeat(std::string_view text) { Set(kColCurRepeat, text); }
void TaskRow::SetSchTime(std::string_view text) { Set(kColSchTime, text); }
// Unlike the step and repetition cells, this count is stored without leading zeros.
void TaskRow::SetRepCnt(std::int64_t count) { Set(kColRepCnt, std::to_string(count)); }
void TaskRow::SetDependency(std::string_view text) { Set(kColDependency, text); }
void TaskRow::SetCpuPriority(std::int32_t code) {
  Set(kColCpu, FormatZeroPadded(code, kCodeDigits));
}
void TaskRow::SetRunFolder(std::string_view path) { Set(kColRf, path); }
void TaskRow::SetStart(DateTime when) { Set(kColStart, FormatDateTime(when)); }
void TaskRow::SetEnd(DateTime when) { Set(kColEnd, FormatDateTime(when)); }
void TaskRow::SetPeakMem(std::int64_t kb) { Set(kColPeakMem, FormatZeroPadded(kb, kFigureDigits)); }
// Fourteen digits, so 12345 becomes "00000000012345", while memory and units take nine.
void TaskRow::SetIo(std::int64_t count) { Set(kColIo, FormatZeroPadded(count, kCountDigits)); }
void TaskRow::SetUnits(std::int64_t units) {
  Set(kColUnits, FormatZeroPadded(units, kFigureDigits));
}
void TaskRow::SetCpuMillis(std::int64_t millis) { Set(kColTcpu, FormatCpuMillis(millis)); }
void TaskRow::SetId(std::int32_t number) { Set(kColId, FormatZeroPadded(number, kIdDigits)); }
void TaskRow::SetUserName(std::string_view text) { Set(kColUserName, text); }
void TaskRow::SetPasswordHex(std::string_view text) { Set(kColPassword, text); }
void TaskRow::SetDomain(std::string_view text) { Set(kColDomain, text); }
void TaskRow::SetServer(std::string_view text) { Set(kColServer, text); }
void TaskRow::SetReportName(std::string_view text) { Set(kColJobReport, text); }
void TaskRow::SetQueuePriority(std::int64_t priority) {
  Set(kColQueuePriority, FormatZeroPadded(priority, kPriorityDigits));
}
void TaskRow::SetMaxRc(std::int32_t rc) { Set(kColMaxRc, FormatZeroPadded(rc, kCodeDigits)); }
// Formats the time itself; the overload for text stores what it is given, so its caller answers
// for the format.
void TaskRow::SetSchTime(DateTime when) { Set(kColSchTime, FormatDateTime(when)); }
void TaskRow::SetMaxRunTime(std::int64_t seconds) {
  Set(kColMaxRunTime, FormatZeroPadded(seconds, kFigureDigits));
}
void TaskRow::SetClass(std::string_view text) { Set(kColClass, text); }
void TaskRow::SetRepeatRule(std::string_view text) { Set(kColRepeat, text); }
void TaskRow::SetSubTime(DateTime when) { Set(kColSubTime, FormatDateTime(when)); }
void TaskRow::SetAllSteps(std::int64_t count) {
  Set(kColAllSteps, FormatZeroPadded(count, kStepDigits));
}
void TaskRow::SetRepetition(std::int64_t number) {
  Set(kColAllR, FormatZeroPadded(number, kStepDigits));
}
void TaskRow::SetRepCancelText(std::string_view text) { Set(kColRepCancel, text); }
// Resets to "0", while ClearStart and ClearEnd leave their cells empty.
void TaskRow::ClearCurRepeat() { Set(kColCurRepeat, "0"); }
void TaskRow::ClearStart() { Set(kColStart, ""); }
void TaskRow::ClearEnd() { Set(kColEnd, ""); }
// Overwrites every cell after the row text, slot and status included. Values that are to differ
// from the source row must therefore be set after this call.
void TaskRow::CopyCellsOf(std::string_view source_key) {
  CopyRowCells(writable_->TaskTable(), source_key, key_);
}

// ---- Walks over the task table ----------------------------------------------

TaskTableWalk::TaskTableWalk(const QueueTables& tables)
    : tasks_(&tables.TaskTable()),
      columns_{.status = TextIndex(*tasks_, kColStatus),
               .job_index = TextIndex(*tasks_, kColJobIndex),
               .end = TextIndex(*tasks_, kColEnd),
               .dependency = TextIndex(*tasks_, kColDependency),
               .repeat = TextIndex(*tasks_, kColRepeat),
               .cur_repeat = TextIndex(*tasks_, kColCurRepeat),
               .sch_time = TextIndex(*tasks_, kColSchTime),
               .nizv = TextIndex(*tasks_, kColNizv),
               .queue_priority = TextIndex(*tasks_, kColQueuePriority)} {}

int TaskTableWalk::RowCount() const { return tasks_->RowCount(); }

void TaskTableWalk::Prefetch(int n) const { tasks_->PrefetchRow(n); }

// Keeps a writable pointer to the same table whose column positions the base class has looked up.
// Those positions hold only as long as the table's columns keep their order.
WritableTaskTableWalk::WritableTaskTableWalk(QueueTables& tables)
    : TaskTableWalk(tables), writable_(&tables.TaskTable()) {}

// Writes by row and column number straight into the list, without the key and without
// SetListValue. The padding is the same as in TaskRow::SetQueuePriority, so both ways leave the
// same text for the same priority.
void WritableTaskTableWalk::SetQueuePriority(int n, std::int64_t priority) {
  writable_->SetCellAt(n, static_cast<int>(columns_.queue_priority),
                       FormatZeroPadded(priority, kPriorityDigits));
}

void WritableTaskTableWalk::SetCurRepeat(int n, std::string_view text) {
  writable_->SetCellAt(n, static_cast<int>(columns_.cur_repeat), text);
}

void WritableTaskTableWalk::SetSchTime(int n, std::string_view text) {
  writable_->SetCellAt(n, static_cast<int>(columns_.sch_time), text);
}

// Writes the cell that Repeats and RepeatForeseen interpret, so the text should be one that both
// can read.
void WritableTaskTableWalk::SetRepeatsText(int n, std::string_view text) {
  writable_->SetCellAt(n, static_cast<int>(columns_.nizv), text);
}

// ---- StepRowReader ----------------------------------------------------------

StepRowReader::StepRowReader(const QueueTables& tables, std::string row_key)
    : tables_(&tables), key_(std::move(row_key)) {}

// Builds the row key from the task's key and the step number, then goes on as if the finished key
// had been given.
StepRowReader::StepRowReader(const QueueTables& tables, std::string_view task_key,
                             std::int64_t step_no)
    : StepRowReader(tables, StepRowKey(task_key, step_no)) {}

std::string_view StepRowReader::Text(std::string_view column) const {
  return tables_->StepTable().Cell(key_, column);
}

bool StepRowReader::Exists() const { return tables_->ItemExists(kSteps, key_); }
std::string StepRowReader::Status() const { return std::string(Text(kColStepStatus)); }
// Only the exact text "Yes" counts; "yes", "True" or an empty cell mean that the step is not
// executed.
bool StepRowReader::Executes() const { return Text(kColExecute) == "Yes"; }
std::int32_t StepRowReader::MinRc() const { return ToInt32(Text(kColMinRc)); }
std::int32_t StepRowReader::MaxRc() const { return ToInt32(Text(kColStepMaxRc)); }
std::string StepRowReader::StepRcText() const { return std::string(Text(kColStepRc)); }
std::string StepRowReader::Parent() const { return std::string(Text(kColParent)); }
std::string StepRowReader::Command() const { return std::string(Text(kColCommand)); }
std::string StepRowReader::WorkDir() const { return std::string(Text(kColWorkDir)); }
std::string StepRowReader::Environment() const { return std::string(Text(kColEnviron)); }
std::string StepRowReader::FileRc() const { return std::string(Text(kColFileRc)); }
std::int32_t StepRowReader::BufferWidth() const { return ToInt32(Text(kColBuffWidth)); }
std::int32_t StepRowReader::BufferHeight() const { return ToInt32(Text(kColBuffHeight)); }

std::optional<std::int64_t> StepRowReader::PeakMem() const {
  return ParseCount(Text(kColStepPeakMem));
}
// Stored without padding by SetMemUnits; ParseCount reads it the same way as the padded cells.
std::optional<std::int64_t> StepRowReader::MemUnits() const {
  return ParseCount(Text(kColStepMemUnits));
}
std::optional<std::int64_t> StepRowReader::Io() const { return ParseCount(Text(kColStepIo)); }
std::optional<std::int64_t> StepRowReader::Units() const { return ParseCount(Text(kColStepUnits)); }
std::int64_t StepRowReader::PeakMemWide() const { return ToInt64(Text(kColStepPeakMem)); }
std::int64_t StepRowReader::IoWide() const { return ToInt64(Text(kColStepIo)); }
std::int64_t StepRowReader::UnitsWide() const { return ToInt64(Text(kColStepUnits)); }
std::optional<std::int64_t> StepRowReader::CpuMillis() const {
  return ParseCpuMillis(Text(kColStepCpu));
}
std::string StepRowReader::CpuText() const { return std::string(Text(kColStepCpu)); }

// ---- StepRow ----------------------------------------------------------------

StepRow::StepRow(QueueTables& tables, std::string row_key)
    : StepRowReader(tables, std::move(row_key)), writable_(&tables) {}

// The base class builds the row key; writable_ then points at the same tables, this time for
// writing.
StepRow::StepRow(QueueTables& tables, std::string_view task_key, std::int64_t step_no)
    : StepRowReader(tables, task_key, step_no), writable_(&tables) {}

void StepRow::Set(std::string_view column, std::string_view text) {
  writable_->SetListValue(kSteps, key_, column, text);
}

void StepRow::SetStatus(std::string_view status) { Set(kColStepStatus, status); }
void StepRow::SetStepRc(std::int32_t rc) { Set(kColStepRc, FormatZeroPadded(rc, kCodeDigits)); }
void StepRow::SetPeakMem(std::int64_t kb) {
  Set(kColStepPeakMem, FormatZeroPadded(kb, kFigureDigits));
}
void StepRow::SetIo(std::int64_t count) { Set(kColStepIo, FormatZeroPadded(count, kCountDigits)); }
void StepRow::SetUnits(std::int64_t units) {
  Set(kColStepUnits, FormatZeroPadded(units, kFigureDigits));
}
// The one step figure written without leading zeros, so this column does not sort as text in
// number order.
void StepRow::SetMemUnits(std::int64_t units) { Set(kColStepMemUnits, std::to_string(units)); }
void StepRow::SetCpuMillis(std::int64_t millis) { Set(kColStepCpu, FormatCpuMillis(millis)); }
void StepRow::SetParent(std::string_view task_key) { Set(kColParent, task_key); }
void StepRow::SetCommand(std::string_view text) { Set(kColCommand, text); }
void StepRow::SetFileRc(std::string_view text) { Set(kColFileRc, text); }
// Writes exactly the word that Executes compares with, so the two must be changed together.
void StepRow::SetExecutes(bool executes) { Set(kColExecute, executes ? "Yes" : "No"); }
void StepRow::SetWorkDir(std::string_view text) { Set(kColWorkDir, text); }
void StepRow::SetEnvironment(std::string_view text) { Set(kColEnviron, text); }
void StepRow::SetBufferHeight(std::int32_t lines) {
  Set(kColBuffHeight, FormatZeroPadded(lines, kStepDigits));
}
void StepRow::SetBufferWidth(std::int32_t columns) {
  Set(kColBuffWidth, FormatZeroPadded(columns, kStepDigits));
}
// The two return-code limits are stored as given, without padding or checks; MinRc and MaxRc
// convert them only when they are read.
void StepRow::SetMinRcText(std::string_view text) { Set(kColMinRc, text); }
void StepRow::SetMaxRcText(std::string_view text) { Set(kColStepMaxRc, text); }
// Copies the Parent cell as well, so a step row copied for another task needs SetParent
// afterwards.
void StepRow::CopyCellsOf(std::string_view source_key) {
  CopyRowCells(writable_->StepTable(), source_key, key_);
}

}  // namespace vx
