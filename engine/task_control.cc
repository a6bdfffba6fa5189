#include "engine/task_control.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "engine/usage_accounting.h"
#include "platform/ascii.h"
#include "protocol/pipe_records.h"
#include "store/schedule_calendar.h"
#include "store/value_formats.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;

// The texts of the cells a schedule check reads and writes, as they were
// before it wrote any.
struct ScheduleTexts {
  explicit ScheduleTexts(const TaskRowReader& task)
      : repeat(task.RepeatRule()),
        cur_repeat(task.CurRepeat()),
        sch_time(task.SchTime()),
        nizv(task.RepeatsText()) {}
  ScheduleCells cells() const { return {repeat, cur_repeat, sch_time, nizv}; }

  std::string repeat;
  std::string cur_repeat;
  std::string sch_time;
  std::string nizv;
};

// True when FormatDateTime(d) reads back as d through ParseDate: a year of
// four digits.
bool ReadsBack(DateTime d) {
  using namespace std::chrono;
  const year y = year_month_day{floor<days>(d)}.year();
  return y >= year{0} && y <= year{9999};
}

void WriteInfoFile(TaskControlContext& ctx, std::string_view task_key) {
  if (ctx.services.info != nullptr) (void)ctx.services.info->WriteTaskInfoFile(task_key);
}

void WriteTaskEvent(TaskControlContext& ctx, std::string_view task_key, std::string_view event) {
  if (ctx.services.reports != nullptr)
    ctx.services.reports->WriteRunEvent(task_key, event, "", 0, -1);
}

// Whether cancelling a queued task ends a series: its schedule foresees a
// run (NIzv) and its rule repeats. The run ahead of a single-run rule is
// the task's only one, though NIzv foresees it until it falls due. A rule
// that cannot be read (the schedule check reports it) leaves NIzv's word.
bool CancelEndsSeries(TaskControlContext& ctx, std::string_view task_key) {
  if (!ForeseesAnotherRun(ctx.tables, task_key)) return false;
  try {
    return ctx.repeat_rules.Parse(TaskRowReader(ctx.tables, task_key).RepeatRule()).Recurring();
  } catch (const VxError&) {
    return true;
  }
}

// head + "(" + key + ")!" + LF + the failure's description.
void LogFailure(TaskControlContext& ctx, std::string_view head, std::string_view task_key,
                const std::exception& error) {
  std::string message(head);
  message.append("(").append(task_key).append(")!\n").append(error.what());
  ctx.log.Log(message);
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
    const bool lost =
        error == LinkError::kBroken || error == LinkError::kHung || error == LinkError::kProtocol;
    if (lost && ctx.services.running != nullptr) {
      ctx.services.running->AbandonRunner(task_key, slot, error);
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
  return TaskRowReader(ctx.tables, task_key).HoldsSlot();
}

int RunnerSlotOf(const TaskControlContext& ctx, std::string_view task_key) {
  return TaskRowReader(ctx.tables, task_key).Slot();
}

// Logs an unreadable schedule once per task.
void ReportScheduleFault(TaskControlContext& ctx, std::string_view task_key, const VxError& error) {
  if (!ctx.schedule_faults_reported.emplace(task_key).second) return;
  LogFailure(ctx, "Error occurred while scheduling the task ", task_key, error);
}

// Removes the task's step rows, last to first. They are found by their keys
// (task key, "-Step", number) rather than by a walk of the whole step table,
// which would cost a hash lookup per step row of the queue for every removal.
void RemoveStepRows(QueueTables& tables, std::string_view task_key) {
  const auto owned = [&](std::int64_t step_no) {
    const StepRowReader step(tables, task_key, step_no);
    return step.Exists() && step.Parent() == task_key;
  };
  std::int64_t last = 0;
  while (owned(last + 1)) ++last;
  for (std::int64_t n = last; n >= 1; --n) tables.StepTable().RemoveRow(StepRowKey(task_key, n));
}

}  // namespace

bool ChangeTaskStatus(TaskControlContext& ctx, std::string_view task_key,
                      std::string_view old_status, std::string_view new_status) {
  if (new_status == old_status) return true;
  try {
    TaskRow task(ctx.tables, task_key);
    task.SetStatus(new_status);
    const StatusGroup group = GroupOf(new_status);
    if (group == StatusGroup::kRemoved) return true;
    // The info file is written before the time stamp.
    WriteInfoFile(ctx, task_key);
    if (group == StatusGroup::kRunning) task.SetStart(ctx.clock.Now());
    if (group == StatusGroup::kComplete) task.SetEnd(ctx.clock.Now());
    return true;
  } catch (const std::exception& error) {
    LogFailure(ctx, "Error occurred while changing task's status", task_key, error);
    return false;
  }
}

namespace {

// What a schedule check found for a task.
enum class ScheduleOutcome {
  kWaits,      // not due: at most its schedule cells were written
  kDue,        // due now
  kCancelled,  // no run follows
};

// The part of a schedule check that reads and writes the task's schedule
// cells alone. cells are the texts as read, valid until the first write;
// write_cells(cur_repeat, sch_time, nizv) writes the texts given, each of
// which is null when that cell keeps its text. rep_cnt is set for a task
// found due.
template <typename WriteCells>
ScheduleOutcome CheckSchedule(TaskControlContext& ctx, std::string_view task_key,
                              const ScheduleCells& cells, std::int32_t& rep_cnt,
                              WriteCells&& write_cells) {
  const DateTime now = ctx.clock.Now();
  // A remembered task had its last check succeed, which cleared any fault
  // reported for it, so passing it over leaves nothing to clear.
  if (ctx.schedule_memo.Quiet(task_key, cells, now)) return ScheduleOutcome::kWaits;
  DateTime cur_repeat;
  NextRunInfo next;
  try {
    cur_repeat = ParseDate(cells.cur_repeat);
    next = GetNextRunTime(ctx.repeat_rules.Parse(cells.repeat), cur_repeat,
                          ParseDate(cells.sch_time), now, ctx.calendar);
  } catch (const VxError& error) {
    ctx.schedule_memo.Forget(task_key);
    ReportScheduleFault(ctx, task_key, error);
    return ScheduleOutcome::kWaits;
  }
  if (!ctx.schedule_faults_reported.empty()) {
    ctx.schedule_faults_reported.erase(std::string(task_key));
  }

  const DateTimeText cur_repeat_format(next.NewCurRepeat);
  const DateTimeText sch_time_format(next.NewSchTime);
  const std::string_view new_cur_repeat = cur_repeat_format.view();
  const std::string_view new_sch_time = sch_time_format.view();
  const std::string_view new_nizv = next.Run ? "-1" : "0";
  // A cell is written only when its text changes.
  const std::string_view* cur_repeat_text =
      cells.cur_repeat != new_cur_repeat ? &new_cur_repeat : nullptr;
  const std::string_view* sch_time_text = cells.sch_time != new_sch_time ? &new_sch_time : nullptr;
  const std::string_view* nizv_text = cells.nizv != new_nizv ? &new_nizv : nullptr;
  if (next.Run && !next.Again && ReadsBack(next.NewCurRepeat) && ReadsBack(next.NewSchTime)) {
    // The next check reads back these dates, finds the next run still ahead
    // until it comes, and writes the same texts again. Repeat is not
    // written by the check, so its text is the one read.
    ctx.schedule_memo.Remember(task_key, {cells.repeat, new_cur_repeat, new_sch_time, new_nizv},
                               next.NewCurRepeat);
  } else {
    ctx.schedule_memo.Forget(task_key);
  }
  write_cells(cur_repeat_text, sch_time_text, nizv_text);
  if (next.NewCurRepeat != cur_repeat) ctx.watcher.QueueChanged(QueueChange::kTaskRows);
  rep_cnt = next.RepCnt;
  if (next.Again) return ScheduleOutcome::kDue;
  return next.Run ? ScheduleOutcome::kWaits : ScheduleOutcome::kCancelled;
}

// The rest of a schedule check that found the task due or with no run left:
// makes it Ready, or cancels it. True when it became Ready.
bool ActOnSchedule(TaskControlContext& ctx, std::string_view task_key, ScheduleOutcome outcome,
                   std::int32_t rep_cnt) {
  if (outcome == ScheduleOutcome::kDue) {
    ChangeTaskStatus(ctx, task_key, kStatusWaiting, kStatusReady);
    TaskRow(ctx.tables, task_key).SetRepCnt(rep_cnt);
    if (ctx.services.preparation != nullptr)
      (void)ctx.services.preparation->PrepareTaskFolders(task_key);
    WriteTaskEvent(ctx, task_key, kStatusReady);
    return true;
  }
  CancelQueuedTask(ctx, task_key);
  return false;
}

// Releases a task that became Ready from the dependency it waited for. The
// caller saves the queue: the dispatch tick once for all the tasks it
// released, not once for each.
void EndDependencyWait(TaskControlContext& ctx, std::string_view task_key,
                       std::string_view dependency) {
  if (!dependency.empty())
    TaskRow(ctx.tables, task_key).SetDependency(std::string(dependency.substr(1)));
}

}  // namespace

bool ScheduleNextRun(TaskControlContext& ctx, std::string_view task_key) {
  const ScheduleTexts texts(TaskRowReader(ctx.tables, task_key));
  std::int32_t rep_cnt = 0;
  const ScheduleOutcome outcome =
      CheckSchedule(ctx, task_key, texts.cells(), rep_cnt,
                    [&](const std::string_view* cur_repeat, const std::string_view* sch_time,
                        const std::string_view* nizv) {
                      TaskRow task(ctx.tables, task_key);
                      if (cur_repeat != nullptr) task.SetCurRepeat(std::string(*cur_repeat));
                      if (sch_time != nullptr) task.SetSchTime(std::string(*sch_time));
                      if (nizv != nullptr) task.SetRepeatsText(std::string(*nizv));
                    });
  if (outcome == ScheduleOutcome::kWaits) return false;
  return ActOnSchedule(ctx, task_key, outcome, rep_cnt);
}

bool CheckWaitingTask(TaskControlContext& ctx, std::string_view task_key) {
  const TaskRowReader task(ctx.tables, task_key);
  if (task.Status() != kStatusWaiting) return false;
  const std::string dependency = task.Dependency();
  if (!dependency.empty() && dependency.front() != kDependencyDoneMark) return false;
  if (!ScheduleNextRun(ctx, task_key)) return false;
  EndDependencyWait(ctx, task_key, dependency);
  return true;
}

bool CheckWaitingTaskAt(TaskControlContext& ctx, WritableTaskTableWalk& walk, int n,
                        std::string_view task_key, const std::function<void()>& before_reshaping) {
  const TaskRowAt row = walk.Row(n);
  if (row.Status() != kStatusWaiting) return false;
  // Read before the schedule cells are written, which may move the row's texts.
  const std::string dependency(row.Dependency());
  if (!dependency.empty() && dependency.front() != kDependencyDoneMark) return false;
  std::int32_t rep_cnt = 0;
  const ScheduleOutcome outcome = CheckSchedule(
      ctx, task_key, {row.RepeatRule(), row.CurRepeat(), row.SchTime(), row.RepeatsText()}, rep_cnt,
      [&](const std::string_view* cur_repeat, const std::string_view* sch_time,
          const std::string_view* nizv) {
        if (cur_repeat != nullptr) walk.SetCurRepeat(n, *cur_repeat);
        if (sch_time != nullptr) walk.SetSchTime(n, *sch_time);
        if (nizv != nullptr) walk.SetRepeatsText(n, *nizv);
      });
  if (outcome == ScheduleOutcome::kWaits) return false;
  before_reshaping();
  if (!ActOnSchedule(ctx, task_key, outcome, rep_cnt)) return false;
  EndDependencyWait(ctx, task_key, dependency);
  return true;
}

std::optional<DateTime> WaitingTaskIdleThrough(TaskControlContext& ctx, const TaskRowAt& task) {
  if (task.Status() != kStatusWaiting) return DateTime::max();
  const std::string_view dependency = task.Dependency();
  if (!dependency.empty() && dependency.front() != kDependencyDoneMark) return DateTime::max();
  const ScheduleCells cells{task.RepeatRule(), task.CurRepeat(), task.SchTime(),
                            task.RepeatsText()};
  return ctx.schedule_memo.QuietThrough(task.Key(), cells);
}

void MarkDependencyDone(TaskControlContext& ctx, std::string_view task_key) {
  VxList& tasks = ctx.tables.TaskTable();
  const std::string name = AsciiUpper(tasks.RowText(task_key));
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    TaskRow task(ctx.tables, tasks.RowKeyAt(n));
    if (task.Group() == StatusGroup::kComplete) continue;
    const std::string dependency = task.Dependency();
    if (dependency.empty() || AsciiUpper(dependency) != name) continue;
    // Tasks of one name never release one another.
    if (AsciiUpper(task.Name()) == name) continue;
    task.SetDependency(kDependencyDoneMark + dependency);
  }
}

bool ForeseesAnotherRun(const QueueTables& tables, std::string_view task_key) {
  return TaskRowReader(tables, task_key).RepeatForeseen();
}

std::string SeriesEndEntry(std::string_view task_key, std::string_view why) {
  return "Task (" + std::string(task_key) + ") will not be executed again because " +
         std::string(why) + ".";
}

bool HoldQueuedTask(TaskControlContext& ctx, std::string_view task_key) {
  bool held = false;
  try {
    if (ctx.tables.ItemExists(kTasks, task_key)) {
      TaskRow task(ctx.tables, task_key);
      const std::string status = task.Status();
      const bool held_already = status.find("- Hold") != std::string::npos;
      if (held_already) {
        // The runner counts its holds: a second STOP would need a second
        // STRT, and the one resume would leave the step stopped.
        held = true;
      } else if (HasRunnerSlot(ctx, task_key)) {
        held = PauseRunningTask(ctx, task_key, RunnerSlotOf(ctx, task_key));
      } else {
        task.SetStatus(status + std::string(kHoldSuffix));
        held = true;
      }
    }
  } catch (const std::exception&) {
    held = false;
  }
  ctx.watcher.QueueChanged(QueueChange::kTaskRows);
  WriteInfoFile(ctx, task_key);
  if (held) ctx.database.SaveQueueDatabase();
  return held;
}

bool ResumeQueuedTask(TaskControlContext& ctx, std::string_view task_key) {
  bool resumed = false;
  try {
    if (ctx.tables.ItemExists(kTasks, task_key)) {
      TaskRow task(ctx.tables, task_key);
      const std::string status = task.Status();
      const std::size_t hold_at = status.find(kHoldSuffix);
      if (hold_at != std::string::npos) {
        if (HasRunnerSlot(ctx, task_key)) {
          resumed = ContinueRunningTask(ctx, task_key, RunnerSlotOf(ctx, task_key));
        } else {
          task.SetStatus(status.substr(0, hold_at));
          resumed = true;
        }
      }
    }
  } catch (const std::exception&) {
    resumed = false;
  }
  ctx.watcher.QueueChanged(QueueChange::kTaskRows);
  WriteInfoFile(ctx, task_key);
  if (resumed) ctx.database.SaveQueueDatabase();
  return resumed;
}

bool CancelQueuedTask(TaskControlContext& ctx, std::string_view task_key) {
  const bool cancelled = ctx.tables.ItemExists(kTasks, task_key) && CancelTaskEntry(ctx, task_key);
  ctx.watcher.QueueChanged(QueueChange::kTaskRows);
  return cancelled;
}

bool CancelTaskEntry(TaskControlContext& ctx, std::string_view task_key) {
  bool cancelled = false;
  try {
    const std::string status = TaskRowReader(ctx.tables, task_key).Status();
    if (status.find(kStatusComplete) != std::string::npos) return false;
    if (HasRunnerSlot(ctx, task_key)) {
      cancelled =
          ctx.services.running != nullptr && ctx.services.running->KillRunningTask(task_key);
    } else {
      WriteTaskEvent(ctx, task_key, kStatusCompleteCancelled);
      cancelled = ChangeTaskStatus(ctx, task_key, status, kStatusCompleteCancelled);
      if (CancelEndsSeries(ctx, task_key)) {
        ctx.log.Log(SeriesEndEntry(task_key, "it was cancelled"));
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
    const std::string status = TaskRowReader(ctx.tables, task_key).Status();
    ChangeTaskStatus(ctx, task_key, NormalizeStatus(status), kStatusRemoved);
    RemoveStepRows(ctx.tables, task_key);
    if (ctx.services.run_folders != nullptr) {
      (void)ctx.services.run_folders->DeleteActiveMarker(task_key);
      if (prune) (void)ctx.services.run_folders->PruneRunFolders(task_key);
    }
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
    ctx.pause.Pause(kRunnerCommandSettle);
    TaskRow(ctx.tables, task_key).SetStatus(kStatusRunningHold);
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
    TaskRow(ctx.tables, task_key).SetStatus(cancelling ? kStatusRunningCancelling : kStatusRunning);
    ctx.pause.Pause(kRunnerCommandSettle);
    return true;
  } catch (const std::exception& error) {
    LogFailure(ctx, "Error occurred while resuming task ", task_key, error);
    return false;
  }
}

}  // namespace vx::engine
