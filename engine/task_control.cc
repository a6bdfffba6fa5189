#include "engine/task_control.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "engine/usage_accounting.h"
#include "platform/ascii.h"
#include "protocol/pipe_records.h"
#include "store/schedule_calendar.h"
#include "store/server_log.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;

std::string Cell(const TaskControlContext& ctx, std::string_view task_key,
                 std::string_view column) {
  return ctx.tables.GetListValue(kTasks, task_key, column);
}

void SetCell(TaskControlContext& ctx, std::string_view task_key, std::string_view column,
             std::string value) {
  ctx.tables.SetListValue(kTasks, task_key, column, std::move(value));
}

// Writes the cell only when its text changes.
void SetChangedCell(TaskControlContext& ctx, std::string_view task_key, std::string_view column,
                    const std::string& value) {
  VxList& tasks = ctx.tables.TaskTable();
  if (tasks.Cell(task_key, column) != value) tasks.SetCell(task_key, column, value);
}

// The cells a schedule check reads and writes; valid until one is written.
ScheduleCells ReadScheduleCells(const TaskControlContext& ctx, std::string_view task_key) {
  const VxList& tasks = ctx.tables.TaskTable();
  return {tasks.Cell(task_key, "Repeat"), tasks.Cell(task_key, "CurRepeat"),
          tasks.Cell(task_key, "SchTime"), tasks.Cell(task_key, "NIzv")};
}

// True when FormatDateTime(d) reads back as d through ParseDate: a year of
// four digits.
bool ReadsBack(DateTime d) {
  using namespace std::chrono;
  const year y = year_month_day{floor<days>(d)}.year();
  return y >= year{0} && y <= year{9999};
}

// A hook that was left empty counts as done.
bool RunHook(const std::function<bool(std::string_view)>& hook, std::string_view task_key) {
  return hook ? hook(task_key) : true;
}

void WriteInfoFile(TaskControlContext& ctx, std::string_view task_key) {
  RunHook(ctx.hooks.write_task_info_file, task_key);
}

void WriteTaskEvent(TaskControlContext& ctx, std::string_view task_key, std::string_view event) {
  if (ctx.hooks.write_task_event) ctx.hooks.write_task_event(task_key, event);
}

// head + "(" + key + ")!" + LF + the failure's description.
void LogFailure(TaskControlContext& ctx, std::string_view head, std::string_view task_key,
                const std::exception& error) {
  std::string message(head);
  message.append("(").append(task_key).append(")!\n").append(error.what());
  ctx.log(message);
}

std::string_view LinkErrorText(LinkError error) {
  switch (error) {
    case LinkError::kNotStarted:
      return "The job runner could not be started.";
    case LinkError::kTimeout:
      return "The job runner did not answer in time.";
    case LinkError::kBroken:
      return "The job runner is gone.";
    case LinkError::kHung:
      return "The job runner did not answer within its deadline and was ended.";
    case LinkError::kProtocol:
      return "The job runner sent an answer the protocol does not allow.";
  }
  return "The job runner did not answer.";
}

// Sends a suspend or resume to the slot's runner; raises unless the runner
// answered that it did it, so that a task is never marked held while its
// step runs on unpolled and unlimited. While the step runs that is code
// "0"; a runner in its file checks (phase 1 or 3) holds there on STOP and
// goes on at STRT, and answers with the record as it stands. A runner that
// is gone or breaks the protocol has had its link closed, so nothing could
// resume or poll the run any more: it is ended here and now.
void SendRunnerCommand(TaskControlContext& ctx, std::string_view task_key, int slot,
                       std::string_view word, const char* source) {
  const LinkResult<Answer> answer = ctx.slots.link(slot).PipeExchange(protocol::MakeCommand(word));
  if (!answer.ok()) {
    const LinkError error = answer.error();
    const bool lost = error == LinkError::kBroken || error == LinkError::kHung ||
                      error == LinkError::kProtocol;
    if (lost && ctx.hooks.abandon_runner) {
      ctx.hooks.abandon_runner(task_key, slot, error);
      ctx.database.SaveQueueDatabase();
    }
    throw VxError(kErrDeviceIo, source, std::string(LinkErrorText(error)));
  }
  const protocol::RunnerPhase phase = answer.value().status.phase;
  if (phase == protocol::RunnerPhase::kPrepared || phase == protocol::RunnerPhase::kStepEnded) {
    return;
  }
  std::string code = answer.value().status.status_text;
  while (!code.empty() && (code.back() == ' ' || code.back() == '\0')) code.pop_back();
  if (code != "0") {
    throw VxError(kErrDeviceIo, source,
                  "The job runner could not carry the command out (code " + code + ").");
  }
}

bool HasRunnerSlot(const TaskControlContext& ctx, std::string_view task_key) {
  return !Cell(ctx, task_key, "JobIndex").empty();
}

int RunnerSlotOf(const TaskControlContext& ctx, std::string_view task_key) {
  return ToInt32(Cell(ctx, task_key, "JobIndex"));
}

// Logs an unreadable schedule once per task.
void ReportScheduleFault(TaskControlContext& ctx, std::string_view task_key,
                         const VxError& error) {
  if (!ctx.schedule_faults_reported.emplace(task_key).second) return;
  LogFailure(ctx, "Error occurred while scheduling the task ", task_key, error);
}

// Removes the task's step rows, last to first. They are found by their keys
// (task key, "-Step", number) rather than by a walk of the whole step table,
// which would cost a hash lookup per step row of the queue for every removal.
void RemoveStepRows(VxList& steps, std::string_view task_key) {
  const auto owned = [&](const std::string& key) {
    return steps.HasRow(key) && steps.Cell(key, "Parent") == task_key;
  };
  std::int64_t last = 0;
  while (owned(StepRowKey(task_key, last + 1))) ++last;
  for (std::int64_t n = last; n >= 1; --n) steps.RemoveRow(StepRowKey(task_key, n));
}

}  // namespace

TaskControlContext MakeTaskControlContext(QueueTables& tables, QueueDatabase& database,
                                          WindowServices& window, RunnerSlots& slots,
                                          const Clock& clock, NonWorkingDayCache& calendar,
                                          TaskControlHooks hooks) {
  return TaskControlContext{
      .tables = tables,
      .database = database,
      .window = window,
      .slots = slots,
      .clock = clock,
      .calendar = calendar,
      .hooks = std::move(hooks),
      .log = [](std::string_view message) { WriteServerLog(message); },
      .pause_thread = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); },
      .schedule_faults_reported = {},
      .schedule_memo = {},
  };
}

bool ChangeTaskStatus(TaskControlContext& ctx, std::string_view task_key,
                      std::string_view old_status, std::string_view new_status) {
  if (new_status == old_status) return true;
  try {
    SetCell(ctx, task_key, "Status", std::string(new_status));
    const std::string group = NormalizeStatus(new_status);
    if (group == "Removed") return true;
    // The info file is written before the time stamp.
    WriteInfoFile(ctx, task_key);
    if (group == "Running") SetCell(ctx, task_key, "Start", FormatDateTime(ctx.clock.Now()));
    if (group == "Complete") SetCell(ctx, task_key, "End", FormatDateTime(ctx.clock.Now()));
    return true;
  } catch (const std::exception& error) {
    LogFailure(ctx, "Error occurred while changing task's status", task_key, error);
    return false;
  }
}

bool ScheduleNextRun(TaskControlContext& ctx, std::string_view task_key) {
  const ScheduleCells cells = ReadScheduleCells(ctx, task_key);
  const DateTime now = ctx.clock.Now();
  // A remembered task had its last check succeed, which cleared any fault
  // reported for it, so passing it over leaves nothing to clear.
  if (ctx.schedule_memo.Quiet(task_key, cells, now)) return false;
  DateTime cur_repeat;
  NextRunInfo next;
  try {
    cur_repeat = ParseDate(cells.cur_repeat);
    next = GetNextRunTime(ParseRepeatRule(cells.repeat), cur_repeat, ParseDate(cells.sch_time),
                          now, ctx.calendar);
  } catch (const VxError& error) {
    ctx.schedule_memo.Forget(task_key);
    ReportScheduleFault(ctx, task_key, error);
    return false;
  }
  ctx.schedule_faults_reported.erase(std::string(task_key));

  const std::string new_cur_repeat = FormatDateTime(next.NewCurRepeat);
  const std::string new_sch_time = FormatDateTime(next.NewSchTime);
  const std::string new_nizv = next.Run ? "-1" : "0";
  SetChangedCell(ctx, task_key, "CurRepeat", new_cur_repeat);
  SetChangedCell(ctx, task_key, "SchTime", new_sch_time);
  SetChangedCell(ctx, task_key, "NIzv", new_nizv);
  if (next.Run && !next.Again && ReadsBack(next.NewCurRepeat) && ReadsBack(next.NewSchTime)) {
    // The next check reads back these dates, finds the next run still ahead
    // until it comes, and writes the same texts again.
    ctx.schedule_memo.Remember(
        task_key, {cells.repeat, new_cur_repeat, new_sch_time, new_nizv}, next.NewCurRepeat);
  } else {
    ctx.schedule_memo.Forget(task_key);
  }
  if (next.NewCurRepeat != cur_repeat) ctx.window.RefreshQueueView();

  if (next.Again) {
    ChangeTaskStatus(ctx, task_key, kStatusWaiting, kStatusReady);
    SetCell(ctx, task_key, "RepCnt", std::to_string(next.RepCnt));
    RunHook(ctx.hooks.prepare_task_folders, task_key);
    WriteTaskEvent(ctx, task_key, kStatusReady);
    return true;
  }
  if (!next.Run) CancelQueuedTask(ctx, task_key);
  return false;
}

bool CheckWaitingTask(TaskControlContext& ctx, std::string_view task_key) {
  const VxList& tasks = ctx.tables.TaskTable();
  if (tasks.Cell(task_key, "Status") != kStatusWaiting) return false;
  const std::string dependency = tasks.Cell(task_key, "Dependency");
  if (!dependency.empty() && dependency.front() != kDependencyDoneMark) return false;
  if (!ScheduleNextRun(ctx, task_key)) return false;
  if (!dependency.empty()) SetCell(ctx, task_key, "Dependency", dependency.substr(1));
  ctx.database.SaveQueueDatabase();
  return true;
}

WaitingCheckColumns::WaitingCheckColumns(const VxList& tasks)
    : status(tasks.ColumnIndex("Status") + 1),
      dependency(tasks.ColumnIndex("Dependency") + 1),
      repeat(tasks.ColumnIndex("Repeat") + 1),
      cur_repeat(tasks.ColumnIndex("CurRepeat") + 1),
      sch_time(tasks.ColumnIndex("SchTime") + 1),
      nizv(tasks.ColumnIndex("NIzv") + 1) {}

std::optional<DateTime> WaitingTaskIdleThrough(TaskControlContext& ctx,
                                               const WaitingCheckColumns& columns, int row) {
  const VxList& tasks = ctx.tables.TaskTable();
  if (tasks.CellAt(row, columns.status) != kStatusWaiting) return DateTime::max();
  const std::string& dependency = tasks.CellAt(row, columns.dependency);
  if (!dependency.empty() && dependency.front() != kDependencyDoneMark) return DateTime::max();
  const ScheduleCells cells{tasks.CellAt(row, columns.repeat),
                            tasks.CellAt(row, columns.cur_repeat),
                            tasks.CellAt(row, columns.sch_time), tasks.CellAt(row, columns.nizv)};
  return ctx.schedule_memo.QuietThrough(tasks.RowKeyAt(row), cells);
}

void MarkDependencyDone(TaskControlContext& ctx, std::string_view task_key) {
  VxList& tasks = ctx.tables.TaskTable();
  const std::string name = AsciiUpper(tasks.RowText(task_key));
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    const std::string& key = tasks.RowKeyAt(n);
    if (NormalizeStatus(tasks.Cell(key, "Status")) == "Complete") continue;
    const std::string dependency = tasks.Cell(key, "Dependency");
    if (dependency.empty() || AsciiUpper(dependency) != name) continue;
    // Tasks of one name never release one another.
    if (AsciiUpper(tasks.RowText(key)) == name) continue;
    tasks.SetCell(key, "Dependency", kDependencyDoneMark + dependency);
  }
}

bool ForeseesAnotherRun(const QueueTables& tables, std::string_view task_key) {
  const std::string nizv = tables.GetListValue(kTasks, task_key, "NIzv");
  if (AsciiEqualsNoCase(nizv, "True")) return true;
  // Empty until the task's first schedule check: no run is foreseen yet.
  const std::optional<double> number = ParseNumber(nizv);
  return number && *number != 0;
}

std::string SeriesEndEntry(std::string_view task_key, std::string_view why) {
  return "Task (" + std::string(task_key) + ") will not be executed again because " +
         std::string(why) + ".";
}

bool HoldQueuedTask(TaskControlContext& ctx, std::string_view task_key) {
  bool held = false;
  try {
    if (ctx.tables.ItemExists(kTasks, task_key)) {
      const std::string status = Cell(ctx, task_key, "Status");
      const bool held_already = status.find("- Hold") != std::string::npos;
      if (held_already) {
        // The runner counts its holds: a second STOP would need a second
        // STRT, and the one resume would leave the step stopped.
        held = true;
      } else if (HasRunnerSlot(ctx, task_key)) {
        held = PauseRunningTask(ctx, task_key, RunnerSlotOf(ctx, task_key));
      } else {
        SetCell(ctx, task_key, "Status", status + std::string(kHoldSuffix));
        held = true;
      }
    }
  } catch (const std::exception&) {
    held = false;
  }
  ctx.window.RefreshQueueView();
  WriteInfoFile(ctx, task_key);
  if (held) ctx.database.SaveQueueDatabase();
  return held;
}

bool ResumeQueuedTask(TaskControlContext& ctx, std::string_view task_key) {
  bool resumed = false;
  try {
    if (ctx.tables.ItemExists(kTasks, task_key)) {
      const std::string status = Cell(ctx, task_key, "Status");
      const std::size_t hold_at = status.find(kHoldSuffix);
      if (hold_at != std::string::npos) {
        if (HasRunnerSlot(ctx, task_key)) {
          resumed = ContinueRunningTask(ctx, task_key, RunnerSlotOf(ctx, task_key));
        } else {
          SetCell(ctx, task_key, "Status", status.substr(0, hold_at));
          resumed = true;
        }
      }
    }
  } catch (const std::exception&) {
    resumed = false;
  }
  ctx.window.RefreshQueueView();
  WriteInfoFile(ctx, task_key);
  if (resumed) ctx.database.SaveQueueDatabase();
  return resumed;
}

bool CancelQueuedTask(TaskControlContext& ctx, std::string_view task_key) {
  const bool cancelled =
      ctx.tables.ItemExists(kTasks, task_key) && CancelTaskEntry(ctx, task_key);
  ctx.window.RefreshQueueView();
  return cancelled;
}

bool CancelTaskEntry(TaskControlContext& ctx, std::string_view task_key) {
  bool cancelled = false;
  try {
    const std::string status = Cell(ctx, task_key, "Status");
    if (status.find("Complete") != std::string::npos) return false;
    if (HasRunnerSlot(ctx, task_key)) {
      cancelled = ctx.hooks.kill_running_task && ctx.hooks.kill_running_task(task_key);
    } else {
      WriteTaskEvent(ctx, task_key, kStatusCompleteCancelled);
      cancelled = ChangeTaskStatus(ctx, task_key, status, kStatusCompleteCancelled);
      if (ForeseesAnotherRun(ctx.tables, task_key)) {
        ctx.log(SeriesEndEntry(task_key, "it was cancelled"));
      }
    }
  } catch (const std::exception& error) {
    LogFailure(ctx, "Error occurred while killing the task ", task_key, error);
    cancelled = false;
  }
  ctx.database.SaveQueueDatabase();
  return cancelled;
}

bool RemoveTask(TaskControlContext& ctx, std::string_view task_key, bool prune) {
  try {
    ChangeTaskStatus(ctx, task_key, NormalizeStatus(Cell(ctx, task_key, "Status")),
                     kStatusRemoved);
    RemoveStepRows(ctx.tables.StepTable(), task_key);
    RunHook(ctx.hooks.delete_active_marker, task_key);
    if (prune) RunHook(ctx.hooks.prune_run_folders, task_key);
    ctx.tables.TaskTable().RemoveRow(task_key);
    return true;
  } catch (const std::exception& error) {
    LogFailure(ctx, "Error occurred while removing the task form the queue", task_key, error);
    return false;
  }
}

bool PauseRunningTask(TaskControlContext& ctx, std::string_view task_key, int slot) {
  try {
    SendRunnerCommand(ctx, task_key, slot, protocol::kCommandStop, "PauseRunningTask");
    ctx.pause_thread(kRunnerCommandSettle);
    SetCell(ctx, task_key, "Status", std::string(kStatusRunningHold));
    return true;
  } catch (const std::exception& error) {
    LogFailure(ctx, "Error occurred while trying to pause the task ", task_key, error);
    return false;
  }
}

bool ContinueRunningTask(TaskControlContext& ctx, std::string_view task_key, int slot) {
  try {
    SendRunnerCommand(ctx, task_key, slot, protocol::kCommandResume, "ContinueRunningTask");
    // A run that was cancelled before its hold goes on with its cleanup steps.
    const bool cancelling = ctx.slots.cancel_state(slot).cancelling;
    SetCell(ctx, task_key, "Status",
            std::string(cancelling ? kStatusRunningCancelling : kStatusRunning));
    ctx.pause_thread(kRunnerCommandSettle);
    return true;
  } catch (const std::exception& error) {
    LogFailure(ctx, "Error occurred while resuming task ", task_key, error);
    return false;
  }
}

}  // namespace vx::engine
