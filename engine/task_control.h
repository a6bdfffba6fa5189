// Task control: the operations that move a task between the status words
// of store/task_rows.h outside the running of its steps: the schedule check that makes a waiting
// task ready, the release of tasks that wait for a completed one, hold, resume and cancel of a
// queued task, removal of a finished task and the one status change that stamps a task's start and
// end.
//
// Every change that a crash would otherwise lose (a hold, a resume, a
// cancel) is saved in the queue database before the operation returns. A
// waiting task made ready is saved by the caller of its check, the dispatch
// tick, once for every task its tick released: a crash before that save
// finds the task waiting again, and the next tick releases it again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/engine_services.h"
#include "engine/queue_changes.h"
#include "engine/queue_folders.h"
#include "engine/runner_slots.h"
#include "engine/schedule_memo.h"
#include "platform/clock.h"
#include "store/non_working_days.h"
#include "store/queue_database.h"
#include "store/queue_tables.h"
#include "store/repeat_rule.h"
#include "store/task_rows.h"

namespace vx::engine {

// Marks a Dependency whose task has completed.
inline constexpr char kDependencyDoneMark = '$';

// How long the server's thread waits after a pause or resume command, so
// that the runner has acted before the next tick looks at the task.
inline constexpr std::chrono::milliseconds kRunnerCommandSettle{200};

// ---- Context --------------------------------------------------------------

// A hold of the server's thread.
class ThreadPause {
 public:
  virtual ~ThreadPause() = default;
  // Waits span (kRunnerCommandSettle after STOP and STRT).
  virtual void Pause(std::chrono::milliseconds span) = 0;
};

// The run-folder work that task control sets off; the server gives the
// task reports, the queue folders, task submission and the cancel. A
// service left null does nothing and counts as success, except running.
struct TaskControlServices {
  TaskInfoFile* info = nullptr;
  // Task events (Ready, Complete - Cancelled) into the task report.
  RunReports* reports = nullptr;
  TaskFolderPreparation* preparation = nullptr;
  RunFolderUpkeep* run_folders = nullptr;
  // The cancel of a run that holds a runner slot, and the end of one whose
  // runner was lost (a STOP or STRT found it gone or talking nonsense);
  // null: such a task cannot be cancelled (False).
  RunningTaskEnd* running = nullptr;
};

// Everything task control works on; one per server, no process globals.
struct TaskControlContext {
  QueueTables& tables;
  QueueDatabase& database;
  // Told when a task's row changed in place.
  QueueWatcher& watcher;
  RunnerSlots& slots;
  const Clock& clock;
  // The holidays that a repetition rule may skip.
  NonWorkingDayCache& calendar;
  TaskControlServices services;
  ServerLog& log;      // where failures are reported (the server log)
  ThreadPause& pause;  // holds the server's thread
  // Tasks whose schedule cells were reported unreadable, so that a damaged
  // task is logged once rather than on every dispatch tick.
  std::set<std::string, std::less<>> schedule_faults_reported{};
  // The waiting tasks whose schedule checks can be passed over for now.
  ScheduleMemo schedule_memo{};
  // The repetition rules the schedule checks read.
  RepeatRuleCache repeat_rules{};
};

// ---- Status changes -------------------------------------------------------

// Sets Status to new_status unless it equals old_status (then nothing, True).
// By the new status group: Running writes the info file, then stamps Start;
// Ready and Waiting write the info file; Complete writes it, then stamps End;
// Removed nothing more. False after a logged failure.
bool ChangeTaskStatus(TaskControlContext& ctx, std::string_view task_key,
                      std::string_view old_status, std::string_view new_status);

// Computes the task's next run from Repeat, CurRepeat and SchTime, stores
// CurRepeat, SchTime and NIzv, and makes the task Ready when it is due
// (RepCnt, folders, the "Ready" report block); cancels it when no run
// follows. True exactly when it became Ready. Unreadable schedule cells are
// logged once for that task, which stays as it is (False), so one damaged
// task does not hold up the others; a missing row raises. A cell whose text
// would not change is not written, and a task found not due is passed over
// while its cells stay as they are until its next run (schedule_memo).
bool ScheduleNextRun(TaskControlContext& ctx, std::string_view task_key);

// The dispatch's look at one task: a task exactly "Waiting" whose
// Dependency is empty or released ("$name") is scheduled; when it became
// Ready the mark is dropped (bare name again). True when it became Ready;
// the queue is not saved here, the caller saves it.
bool CheckWaitingTask(TaskControlContext& ctx, std::string_view task_key);
// CheckWaitingTask on row n of a walk over the task table, whose key is
// task_key, reading and writing its schedule cells by number. before_reshaping is called before
// the check changes anything but those cells (a status change, a cancel, a
// save), while every row still stands where it stood; a check that does not
// call it has left the other rows as they were, and every row in its place.
bool CheckWaitingTaskAt(TaskControlContext& ctx, WritableTaskTableWalk& walk, int n,
                        std::string_view task_key, const std::function<void()>& before_reshaping);

// Up to when CheckWaitingTask on the task a walk over the task table meets
// is sure to do nothing but give False, as long as the tables stay as they
// are: for ever for a task not exactly "Waiting" or waiting for a task not
// yet completed, up to its next run for one whose schedule check is
// remembered (schedule_memo); none when the check may have work to do.
// For the dispatch tick's one pass over the table.
std::optional<DateTime> WaitingTaskIdleThrough(TaskControlContext& ctx, const TaskRowAt& task);

// Releases the tasks that wait for the completed task: every task not in
// the Complete group whose Dependency equals the completed task's name
// (ASCII case-insensitive) and whose own name differs gets "$" before its
// Dependency. Matching is by name across all accounts. A missing row raises.
void MarkDependencyDone(TaskControlContext& ctx, std::string_view task_key);

// ---- Repeating series ------------------------------------------------------

// True when the task's NIzv cell says its schedule foresees a further run
// ("True" or a non-zero number; empty before its first schedule check).
bool ForeseesAnotherRun(const QueueTables& tables, std::string_view task_key);

// The server log entry for a repeating task whose series ends before its
// schedule's end: names the task and why ("it was stopped").
std::string SeriesEndEntry(std::string_view task_key, std::string_view why);

// ---- Task commands --------------------------------------------------------

// Holds a task whose status does not hold "- Hold" yet: one with a runner
// slot through the runner (STOP, "Running - Hold"), any other by appending
// " - Hold". A held task is left as it is: the runner counts STOPs, and only
// one STRT follows. True when held (also when it already was), and then
// saved. The view is refreshed and the info file rewritten in every case.
bool HoldQueuedTask(TaskControlContext& ctx, std::string_view task_key);

// Resumes a held task: one with a runner slot through the runner (STRT,
// "Running"), any other by cutting its status at " - Hold". False for a
// task that is not held or does not exist; saved when True. The view is
// refreshed and the info file rewritten in every case.
bool ResumeQueuedTask(TaskControlContext& ctx, std::string_view task_key);

// CancelTaskEntry for an existing task (False for a missing one), then the
// view is refreshed.
bool CancelQueuedTask(TaskControlContext& ctx, std::string_view task_key);

// Cancels a task: a Complete one is left alone (False, nothing saved); one
// with a runner slot goes to kill_running_task; any other gets the
// "Complete - Cancelled" report block and status (End stamped), and when it
// foresaw a further run under a repeating rule the end of its series is
// logged (the one run ahead of a single-run task is no series). The queue
// is saved whenever the task was not complete, also after a failure, which
// is logged.
bool CancelTaskEntry(TaskControlContext& ctx, std::string_view task_key);

// Removes a task: status "Removed", its step rows (last to first), its
// active marker, with prune its old run folders, then its row. False after
// a logged failure.
bool RemoveTask(TaskControlContext& ctx, std::string_view task_key, bool prune);

// ---- Commands to a running task's runner ----------------------------------

// Sends STOP to the slot's runner, waits kRunnerCommandSettle and sets
// "Running - Hold". False, status unchanged, after a logged failure (the
// runner did not answer, could not suspend the step, or the slot is not a
// slot). A runner found gone or breaking the protocol has its run ended at
// once through abandon_runner, and the queue is saved.
bool PauseRunningTask(TaskControlContext& ctx, std::string_view task_key, int slot);

// Sends STRT to the slot's runner, sets "Running" ("Running - Cancelling"
// for a run that was being cancelled) and waits kRunnerCommandSettle.
// False, status unchanged, after a logged failure; a lost runner as for
// PauseRunningTask.
bool ContinueRunningTask(TaskControlContext& ctx, std::string_view task_key, int slot);

}  // namespace vx::engine
