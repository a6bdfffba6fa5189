// The files a task run keeps in its run folder (the task report that grows by
// one block per event, the active report a running task writes into, the
// Info.vxi status file and the ACTIVE.ACT marker) and the task log in the
// data folder that receives one line per finished run.
//
// Run folders are writable by the task's account, so every read and write
// goes through QueueFs: nothing here follows a link or writes into a
// hard-linked file. Paths stored in cells (RF) are absolute; they are taken
// only when they lie below the queue root or a former one still open.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/engine_services.h"
#include "engine/queue_folders.h"
#include "engine/runner_slots.h"
#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"

namespace vx::engine {

// The event words of report blocks.
inline constexpr std::string_view kEventWaiting = "Waiting";
inline constexpr std::string_view kEventReady = "Ready";
inline constexpr std::string_view kEventRunning = "Running";
inline constexpr std::string_view kEventComplete = "Complete";
inline constexpr std::string_view kEventCompleteCancelled = "Complete - Cancelled";
inline constexpr std::string_view kEventSkipped = "Skipped";
inline constexpr std::string_view kEventData = "Data";

// The one line of ACTIVE.ACT, without its CR LF.
inline constexpr std::string_view kActiveMarkerText = "Active Task";
// The info file's name inside a run folder (ACTIVE.ACT: kActiveMarkerName).
inline constexpr std::string_view kInfoFileName = "Info.vxi";
// A task log file above this size is left for a new number.
inline constexpr std::uint64_t kTaskLogMaxBytes = 307200;
// The first line of every new task log file, without its CR LF.
inline constexpr std::string_view kTaskLogHeader =
    "TaskID;Task Name;UserName;Domain;Server;Class;All Steps;Task RC;Max RC;I/O;"
    "Peak Memory;CPU Time;System Units;Start;End;Duration;";

// ---- Texts ----------------------------------------------------------------

// The label written over a run of 40 dots (cut to 40), then one blank.
std::string ReportLabel(std::string_view label);
// One Info.vxi line: label, dots up to 20 characters, ": ", value, CR LF.
std::string InfoLine(std::string_view label, std::string_view value);
// FormatDuration of the seconds between two date texts; "0 Days 0:00:00"
// when either is empty or unreadable.
std::string FormatElapsedTime(std::string_view start_text, std::string_view end_text);
// Seconds as hh:mm:ss, each part its own truncated quotient (negatives show
// "-" in each part, hours may have more digits).
std::string FormatHms(std::int64_t seconds);
// "Never" for a completed task or a repetition date of zero, the repetition
// date or else SchTime as a date text, "Unknown" on any failure.
std::string GetNextRunText(const QueueTables& tables, std::string_view task_key);
// The report block of an event, without the CR LF that appending adds; ""
// for an event that gives no block. Raises (VxError) for a missing task or
// step row or an unreadable figure.
std::string BuildReportBlock(const QueueTables& tables, const ResourceClasses& classes,
                             std::string_view task_key, std::string_view event, bool is_step,
                             std::string_view text, DateTime now);
// The whole Info.vxi content of a task. Raises for a missing row.
std::string BuildInfoFile(const QueueTables& tables, std::string_view task_key);
// The task log line of a finished run (sixteen fields, each followed by
// ";", then CR LF). Raises for a missing row.
std::string BuildTaskLogLine(const QueueTables& tables, std::string_view task_key);

// The path of an absolute path below the queue root, relative to that root
// (the form QueueFs takes); false for a path outside it.
bool QueueRelative(const QueueFs& fs, std::string_view path, std::string* rel);

// ---- Run-folder files -----------------------------------------------------

// Writes the report blocks, the active report of each running slot and the
// info file of the tasks in `tables`.
class TaskReports final : public RunReports,
                          public TaskInfoFile,
                          public ActiveReportOpener,
                          public ActiveMarkerWriter {
 public:
  TaskReports(QueueFs& fs, const QueueTables& tables, const ResourceClasses& classes,
              RunnerSlots& slots, const Clock& clock, ServerLog& log);

  // Builds the event's block and writes it: appended to the task report
  // when slot < 0, else into the slot's open active report at position (-1:
  // its end). True when written or for a "Data" event with empty text; false
  // for an event without a block and after a logged failure.
  bool WriteTaskReport(std::string_view task_key, std::string_view event, bool is_step,
                       std::string_view text, int slot, std::int32_t position);
  // Appends block and CR LF to the task report; false after a logged failure.
  bool AppendToReportFile(std::string_view block, std::string_view task_key);
  // Writes block into the slot's open active report, at its end when
  // position is -1, else from that 1-based byte; false after a logged failure.
  bool WriteSlotText(std::string_view block, int slot, std::int32_t position);
  // Replaces the task report with the slot's active report and a CR LF;
  // a failure is logged.
  void CopySlotFileToReport(int slot, std::string_view task_key) override;
  // One writer for every event of a run: "Data" blocks carry their text,
  // other step events the step's number, task events nothing more.
  void WriteRunEvent(std::string_view task_key, std::string_view event, std::string_view text,
                     std::int32_t step_no, int slot) override;

  // Starts the slot's active report as a copy of the task report and keeps
  // it open, locked exclusively, until CloseActiveReport; false after a
  // logged failure.
  bool OpenActiveReport(int slot, std::string_view task_key) override;
  // Closes the slot's active report (the file stays).
  void CloseActiveReport(int slot) override;

  // Rewrites Info.vxi of the task whole, without syncing it; false after a
  // logged failure.
  bool WriteTaskInfoFile(std::string_view task_key) override;
  // Writes ACTIVE.ACT into the task's run folder; false after a logged failure.
  bool WriteActiveMarker(std::string_view task_key) override;

  // Lets run folders below the former roots of a moved queue be written (a
  // run goes on in its old run folder after the queue moved).
  void SetFormerRoots(QueueRoots* roots) { roots_ = roots; }
  // Forgets the failures logged for tasks that have left the queue.
  void ForgetGoneTasks();

 private:
  // The root the task's run folder lies below and the folder relative to
  // it; null, with *why set, when it lies below none.
  QueueFs* RunFolder(std::string_view task_key, std::string* rel, std::string* why) const;
  // Logs a failure of one task's file, unless it is the one last logged for
  // that task and file: a file that cannot be written at every tick must
  // not flood the log. A success (ok) lets the next failure be logged again.
  void LogOnce(std::string_view task_key, std::string_view file, bool ok, std::string_view text);
  std::string ReportPath(std::string_view run_folder, std::string_view task_key, bool active) const;

  QueueFs& fs_;
  const QueueTables& tables_;
  const ResourceClasses& classes_;
  RunnerSlots& slots_;
  const Clock& clock_;
  ServerLog& log_;
  QueueRoots* roots_ = nullptr;
  // The failure last logged per task and file.
  std::map<std::string, std::string, std::less<>> logged_faults_;
};

// ---- Task log -------------------------------------------------------------

// The settings and numbers the task log depends on.
class TaskLogNumbers {
 public:
  virtual ~TaskLogNumbers() = default;
  // The setting LogNum (section ServerSettings) as text, "0" when missing.
  virtual std::string ReadLogNumber() = 0;
  // Stores the setting LogNum; false when the store failed.
  virtual bool SaveLogNumber(std::string_view value) = 0;
  // The last task number used.
  virtual std::int32_t JobNumber() = 0;
};

// The numbers in the server's settings store and job number.
class StoredTaskLogNumbers final : public TaskLogNumbers {
 public:
  // settings: where the log number and the job number's setting are kept;
  // the job number's file is the one in data_folder below the root of fs.
  StoredTaskLogNumbers(ServerSettings settings, const QueueFs& fs, std::string data_folder);
  std::string ReadLogNumber() override;
  bool SaveLogNumber(std::string_view value) override;
  std::int32_t JobNumber() override;

 private:
  ServerSettings settings_;
  const QueueFs& fs_;
  std::string data_folder_;
};

// The semicolon-separated task log "TaskLog<NNNNNN>.csv" in the data folder,
// moved to a new number once a file grows above kTaskLogMaxBytes.
class TaskLog {
 public:
  // data_folder is relative to the queue root ("$Data").
  TaskLog(QueueFs& fs, std::string data_folder, TaskLogNumbers& numbers, ServerLog& log);

  // Appends the run's line, first moving to a new number when the current
  // file is too large and writing the header into a new file. A failure is
  // logged and the line is lost.
  void AppendTaskLog(const QueueTables& tables, std::string_view task_key);
  // Moves the number to the current job number, stores it in LogNum and
  // logs the outcome; returns the message (shown by the menu command).
  std::string AdvanceTaskLogNumber();

  // The number in use; -1 until it has been read from LogNum.
  std::int32_t task_log_number() const { return number_; }
  // "TaskLog" + the number as six digits + ".csv".
  static std::string FileName(std::int32_t number);

 private:
  void LoadNumber();

  QueueFs& fs_;
  std::string data_folder_;
  TaskLogNumbers& numbers_;
  ServerLog& log_;
  std::int32_t number_ = -1;
};

}  // namespace vx::engine
