// The codec of the task and step rows: the one place outside the tables'
// column definitions that knows the column keys, the status words and the
// text each typed value is written as. The engine reads and writes tasks and
// steps only through these handles.
//
// Each getter reads its cell with the conversion the server has always used
// for it, so that a cell that does not read (an edited queue database) fails
// or counts exactly as before: the 32-bit readers raise type mismatch (13) for
// no number and overflow (6) out of range, the wide readers the same with a
// 64-bit range, and the count readers give nothing. Each setter writes exactly
// the text the server has always written. A missing row raises not-found
// (35601) as any cell access does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "store/queue_tables.h"

namespace vx {

// ---- Status words -----------------------------------------------------------

inline constexpr std::string_view kStatusWaiting = "Waiting";
inline constexpr std::string_view kStatusReady = "Ready";
inline constexpr std::string_view kStatusRunning = "Running";
inline constexpr std::string_view kStatusRunningHold = "Running - Hold";
inline constexpr std::string_view kStatusRunningCancelling = "Running - Cancelling";
inline constexpr std::string_view kStatusComplete = "Complete";
inline constexpr std::string_view kStatusCompleteCancelled = "Complete - Cancelled";
inline constexpr std::string_view kStatusCompleteUnfinished = "Complete - Unfinished";
inline constexpr std::string_view kStatusRemoved = "Removed";
// Appended to the status of a task held without a runner slot.
inline constexpr std::string_view kHoldSuffix = " - Hold";

inline constexpr std::string_view kStepPending = "Pending";
inline constexpr std::string_view kStepRunning = "Running";
inline constexpr std::string_view kStepComplete = "Complete";
inline constexpr std::string_view kStepCompleteCancelled = "Complete - Cancelled";
inline constexpr std::string_view kStepSkipped = "Skipped";

// The group of a status, by its first five characters as NormalizeStatus
// gives it; anything unknown is Removed.
enum class StatusGroup { kRunning, kReady, kWaiting, kComplete, kRemoved };

// The group of a status text.
StatusGroup GroupOf(std::string_view status);

// ---- Cell texts shared with the usage figures -------------------------------

// A whole-number cell ("000000042", " 7", "-3"), blanks around it allowed,
// held at the int64 ends; nothing when it is not a whole number.
std::optional<std::int64_t> ParseCount(std::string_view text);

// Milliseconds as the CPU time text "d:hh:mm:ss:mmm", the day count as wide
// as it needs to be; a negative value is written as 0.
std::string FormatCpuMillis(std::int64_t millis);

// A CPU time text back in milliseconds (the day count of any width, held at
// the int64 end); nothing when it is not five colon-separated whole numbers.
std::optional<std::int64_t> ParseCpuMillis(std::string_view text);

// The step row of a task's step: taskKey & "-Step" & stepNo.
std::string StepRowKey(std::string_view task_key, std::int64_t step_no);

// ---- Columns by name ---------------------------------------------------------

// A task table cell that the engine names in a log line.
enum class TaskColumn {
  kCurStep,
  kMaxRunTime,
  kStart,
  kPeakMem,
  kUnits,
  kCpuTime,
};

// A step table cell that the engine names in a log line.
enum class StepColumn {
  kPeakMem,
  kUnits,
  kCpuTime,
};

// The column key of the cell, as a log line names it.
std::string_view TaskColumnKey(TaskColumn column);
std::string_view StepColumnKey(StepColumn column);

// ---- Task rows --------------------------------------------------------------

// Reads one row of the task table.
class TaskRowReader {
 public:
  TaskRowReader(const QueueTables& tables, std::string_view key);

  // The row key.
  const std::string& key() const { return key_; }
  // True when the task table holds the row.
  bool Exists() const;
  // The task name (the row text).
  std::string Name() const;

  // The status text as written.
  std::string Status() const;
  // The group of the status.
  StatusGroup Group() const;

  // True when JobIndex names a runner slot (is not empty).
  bool HoldsSlot() const;
  // JobIndex as a slot number (32-bit reader).
  std::int32_t Slot() const;

  // CurStep (32-bit reader).
  std::int32_t CurStep() const;
  // CurStep as a count; nothing when unreadable.
  std::optional<std::int64_t> CurStepCount() const;
  // CurStep (wide reader).
  std::int64_t CurStepWide() const;
  // CurStep as written, to put back after a failed start.
  std::string CurStepText() const;
  // AllSteps (32-bit reader).
  std::int32_t AllSteps() const;
  // AllSteps (wide reader).
  std::int64_t AllStepsWide() const;
  // AllSteps as written.
  std::string AllStepsText() const;

  // JobRC (32-bit reader).
  std::int32_t JobRc() const;
  // JobRC (wide reader).
  std::int64_t JobRcWide() const;
  // JobRC as written.
  std::string JobRcText() const;
  // MaxRC (32-bit reader).
  std::int32_t MaxRc() const;
  // MaxRC (wide reader).
  std::int64_t MaxRcWide() const;
  // MaxRC as written.
  std::string MaxRcText() const;

  // NIzv read as a Boolean: "True"/"False" in any case, or a number, non-zero
  // for True; another text raises 13.
  bool Repeats() const;
  // NIzv read leniently: "True" in any case, or a non-zero number; anything
  // else is False (NIzv stays empty until the task's first schedule check).
  bool RepeatForeseen() const;
  // NIzv as written.
  std::string RepeatsText() const;
  // True when RepCancel is "1": the series goes on after a cancel.
  bool RepeatsAfterCancel() const;
  // Repeat: the repetition rule text.
  std::string RepeatRule() const;
  // CurRepeat: the next repetition time text, "0" or "" for none.
  std::string CurRepeat() const;
  // SchTime: the scheduled time text.
  std::string SchTime() const;
  // RepCnt (32-bit reader).
  std::int32_t RepCnt() const;
  // AllR: the repetition number text.
  std::string Repetition() const;
  // AllR (32-bit reader).
  std::int32_t RepetitionNumber() const;
  // Dependency: the task depended on, "$" first once it has completed.
  std::string Dependency() const;

  // ID as written.
  std::string Id() const;
  // ID (32-bit reader).
  std::int32_t IdNumber() const;
  // CPU: the CPU priority code (byte reader, 0..255).
  std::uint8_t CpuPriority() const;
  // Queue Priority as written.
  std::string QueuePriorityText() const;
  // Class, UserName, Domain, Server, Password (hex), SubTime as written.
  std::string Class() const;
  std::string UserName() const;
  std::string Domain() const;
  std::string Server() const;
  std::string PasswordHex() const;
  std::string SubTime() const;
  // RF: the run folder path.
  std::string RunFolder() const;
  // JobReport: the report file name without ".txt".
  std::string ReportName() const;
  // Start and End: date-time texts, "" until set.
  std::string Start() const;
  std::string End() const;

  // MaxRunTime as a count; nothing when unreadable.
  std::optional<std::int64_t> MaxRunTime() const;
  // PeakMem, IO and Units as counts; nothing when unreadable.
  std::optional<std::int64_t> PeakMem() const;
  std::optional<std::int64_t> Io() const;
  std::optional<std::int64_t> Units() const;
  // PeakMem, IO and Units (wide reader).
  std::int64_t PeakMemWide() const;
  std::int64_t IoWide() const;
  std::int64_t UnitsWide() const;
  // PeakMem, IO and Units as written.
  std::string PeakMemText() const;
  std::string IoText() const;
  std::string UnitsText() const;
  // TCPU in milliseconds; nothing when unreadable.
  std::optional<std::int64_t> CpuMillis() const;
  // TCPU as written.
  std::string CpuText() const;

 protected:
  std::string_view Text(std::string_view column) const;

  const QueueTables* tables_;
  std::string key_;
};

// Reads and writes one row of the task table.
class TaskRow : public TaskRowReader {
 public:
  TaskRow(QueueTables& tables, std::string_view key);

  // Status, written as given (a status word, or one with kHoldSuffix).
  void SetStatus(std::string_view status);
  // JobIndex: the slot number in decimal.
  void SetSlot(int slot);
  // JobIndex: "" (no runner slot).
  void ClearSlot();
  // CurStep: four digits, zero-padded.
  void SetCurStep(std::int32_t step_no);
  // CurStep: a text read by CurStepText, put back as it was.
  void RestoreCurStep(std::string_view text);
  // JobRC: two digits, zero-padded.
  void SetJobRc(std::int32_t rc);
  // RepCancel: "0", the series ends at a cancel.
  void ClearRepeatsAfterCancel();
  // NIzv, CurRepeat and SchTime, as the repetition rule gives them.
  void SetRepeatsText(std::string_view text);
  void SetCurRepeat(std::string_view text);
  void SetSchTime(std::string_view text);
  // RepCnt in decimal.
  void SetRepCnt(std::int64_t count);
  // Dependency as given.
  void SetDependency(std::string_view text);
  // CPU: two digits, zero-padded.
  void SetCpuPriority(std::int32_t code);
  // RF as given.
  void SetRunFolder(std::string_view path);
  // Start and End: "yyyy-mm-dd hh:mm:ss".
  void SetStart(DateTime when);
  void SetEnd(DateTime when);
  // PeakMem and Units: nine digits; IO: fourteen digits; zero-padded.
  void SetPeakMem(std::int64_t kb);
  void SetIo(std::int64_t count);
  void SetUnits(std::int64_t units);
  // TCPU: "d:hh:mm:ss:mmm".
  void SetCpuMillis(std::int64_t millis);

  // The cells a new task or a repetition is given; texts are written as
  // given, numbers zero-padded: ID six digits, Queue Priority six, CPU and
  // MaxRC two, MaxRunTime nine, AllSteps and AllR four; times as
  // "yyyy-mm-dd hh:mm:ss".
  void SetId(std::int32_t number);
  void SetUserName(std::string_view text);
  void SetPasswordHex(std::string_view text);
  void SetDomain(std::string_view text);
  void SetServer(std::string_view text);
  void SetReportName(std::string_view text);
  void SetQueuePriority(std::int64_t priority);
  void SetMaxRc(std::int32_t rc);
  void SetSchTime(DateTime when);
  void SetMaxRunTime(std::int64_t seconds);
  void SetClass(std::string_view text);
  void SetRepeatRule(std::string_view text);
  void SetSubTime(DateTime when);
  void SetAllSteps(std::int64_t count);
  void SetRepetition(std::int64_t number);
  void SetRepCancelText(std::string_view text);
  // CurRepeat: "0", no repetition time yet.
  void ClearCurRepeat();
  // Start and End: "".
  void ClearStart();
  void ClearEnd();
  // Every cell but the name, as the row of source_key holds it (a
  // repetition starts as a copy of the task it repeats); raises not-found
  // when either row is missing.
  void CopyCellsOf(std::string_view source_key);

 private:
  void Set(std::string_view column, std::string_view text);

  QueueTables* writable_;
};

// ---- Walks over the task table -----------------------------------------------

class TaskRowAt;

// The task table read by row number, for the walks over every row that
// the ticks make: the cells they decide by are found by column numbers
// looked up once, when the walk is made, so a row costs one look-up of its
// block however many of its cells are read. The table must keep its columns
// while the walk is used; its rows may change.
class TaskTableWalk {
 public:
  // Raises not-found (35601) when the table lacks a column the walk reads.
  explicit TaskTableWalk(const QueueTables& tables);

  // Number of rows.
  int RowCount() const;
  // Starts fetching row n (1-based) from memory, for a walk that reads rows
  // far apart; nothing happens out of range.
  void Prefetch(int n) const;
  // Row n (1-based); out of range raises 35600.
  TaskRowAt Row(int n) const;

 protected:
  friend class TaskRowAt;
  // Where each cell lies among a row's texts.
  struct Columns {
    std::size_t status;
    std::size_t job_index;
    std::size_t end;
    std::size_t dependency;
    std::size_t repeat;
    std::size_t cur_repeat;
    std::size_t sch_time;
    std::size_t nizv;
    std::size_t queue_priority;
  };

  const VxList* tasks_;
  Columns columns_;
};

// A walk over the task table that also writes cells by row number.
class WritableTaskTableWalk : public TaskTableWalk {
 public:
  explicit WritableTaskTableWalk(QueueTables& tables);

  // Queue Priority of row n: six digits, zero-padded, as TaskRow writes it;
  // out of range raises 35600.
  void SetQueuePriority(int n, std::int64_t priority);
  // CurRepeat, SchTime and NIzv of row n as given; out of range raises
  // 35600.
  void SetCurRepeat(int n, std::string_view text);
  void SetSchTime(int n, std::string_view text);
  void SetRepeatsText(int n, std::string_view text);

 private:
  VxList* writable_;
};

// One row of the task table as a walk meets it. The texts are views into
// the row, valid until it is next written; read again after a write, they
// give the new texts.
class TaskRowAt {
 public:
  // The row key.
  std::string_view Key() const { return row_->Text(0); }
  // Status as written.
  std::string_view Status() const { return row_->Text(columns_->status); }
  // True when JobIndex names a runner slot (is not empty).
  bool HoldsSlot() const { return !row_->Text(columns_->job_index).empty(); }
  // End: a date-time text, "" until set.
  std::string_view End() const { return row_->Text(columns_->end); }
  // Dependency: the task depended on, "$" first once it has completed.
  std::string_view Dependency() const { return row_->Text(columns_->dependency); }
  // Repeat, CurRepeat, SchTime and NIzv as written.
  std::string_view RepeatRule() const { return row_->Text(columns_->repeat); }
  std::string_view CurRepeat() const { return row_->Text(columns_->cur_repeat); }
  std::string_view SchTime() const { return row_->Text(columns_->sch_time); }
  std::string_view RepeatsText() const { return row_->Text(columns_->nizv); }
  // Queue Priority as written.
  std::string_view QueuePriority() const { return row_->Text(columns_->queue_priority); }

 private:
  friend class TaskTableWalk;
  TaskRowAt(const PackedRow& row, const TaskTableWalk::Columns& columns)
      : row_(&row), columns_(&columns) {}

  const PackedRow* row_;
  const TaskTableWalk::Columns* columns_;
};

inline TaskRowAt TaskTableWalk::Row(int n) const {
  return TaskRowAt(tasks_->RowTextsAt(n), columns_);
}

// ---- Step rows --------------------------------------------------------------

// Reads one row of the step table.
class StepRowReader {
 public:
  // The row of a step key (StepRowKey).
  StepRowReader(const QueueTables& tables, std::string row_key);
  // The row of a task's step.
  StepRowReader(const QueueTables& tables, std::string_view task_key, std::int64_t step_no);

  // The row key.
  const std::string& key() const { return key_; }
  // True when the step table holds the row.
  bool Exists() const;

  // StepStatus as written.
  std::string Status() const;
  // True when Execute is "Yes".
  bool Executes() const;
  // MinRC and MaxRC (32-bit reader).
  std::int32_t MinRc() const;
  std::int32_t MaxRc() const;
  // StepRC as written.
  std::string StepRcText() const;
  // Parent: the task key.
  std::string Parent() const;
  // Command, WorkDir, Environ and FileRC as written.
  std::string Command() const;
  std::string WorkDir() const;
  std::string Environment() const;
  std::string FileRc() const;
  // BuffWidth and BuffHeight (32-bit reader).
  std::int32_t BufferWidth() const;
  std::int32_t BufferHeight() const;

  // SPeakMem, SSMem, SIO and SUnits as counts; nothing when unreadable.
  std::optional<std::int64_t> PeakMem() const;
  std::optional<std::int64_t> MemUnits() const;
  std::optional<std::int64_t> Io() const;
  std::optional<std::int64_t> Units() const;
  // SPeakMem, SIO and SUnits (wide reader).
  std::int64_t PeakMemWide() const;
  std::int64_t IoWide() const;
  std::int64_t UnitsWide() const;
  // STCPU in milliseconds; nothing when unreadable.
  std::optional<std::int64_t> CpuMillis() const;
  // STCPU as written.
  std::string CpuText() const;

 protected:
  std::string_view Text(std::string_view column) const;

  const QueueTables* tables_;
  std::string key_;
};

// Reads and writes one row of the step table.
class StepRow : public StepRowReader {
 public:
  StepRow(QueueTables& tables, std::string row_key);
  StepRow(QueueTables& tables, std::string_view task_key, std::int64_t step_no);

  // StepStatus, written as given (a step status word).
  void SetStatus(std::string_view status);
  // StepRC: two digits, zero-padded.
  void SetStepRc(std::int32_t rc);
  // SPeakMem and SUnits: nine digits; SIO: fourteen digits; zero-padded.
  void SetPeakMem(std::int64_t kb);
  void SetIo(std::int64_t count);
  void SetUnits(std::int64_t units);
  // SSMem in decimal, as wide as it needs to be.
  void SetMemUnits(std::int64_t units);
  // STCPU: "d:hh:mm:ss:mmm".
  void SetCpuMillis(std::int64_t millis);

  // The cells a new step is given: texts as given, MinRC and MaxRC as the
  // task file wrote them, Execute "Yes" or "No", the buffer sizes four
  // digits zero-padded.
  void SetParent(std::string_view task_key);
  void SetCommand(std::string_view text);
  void SetFileRc(std::string_view text);
  void SetExecutes(bool executes);
  void SetWorkDir(std::string_view text);
  void SetEnvironment(std::string_view text);
  void SetBufferHeight(std::int32_t lines);
  void SetBufferWidth(std::int32_t columns);
  void SetMinRcText(std::string_view text);
  void SetMaxRcText(std::string_view text);
  // Every cell but the row text, as the row of source_key holds it; raises
  // not-found when either row is missing.
  void CopyCellsOf(std::string_view source_key);

 private:
  void Set(std::string_view column, std::string_view text);

  QueueTables* writable_;
};

}  // namespace vx
