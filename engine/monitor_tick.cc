#include "engine/monitor_tick.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/task_control.h"
#include "engine/task_reports.h"
#include "engine/usage_accounting.h"
#include "store/settings.h"
#include "store/value_formats.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

constexpr std::string_view kTickFailure = "Error occurred while checking tasks.";
constexpr std::string_view kNoRepeatNote =
    "\r\nTask will not be executed again because Task RC = 0.\r\n";
// A diagnostic cycle of at least this many ticks rewrites a running task's
// info file only at every such tick of the cycle; a shorter one at every tick.
constexpr std::int32_t kInfoFileTicks = 6;
constexpr std::int32_t kMaxDiagTicks = 32767;
constexpr std::int64_t kMonitorIntervalMs = 5000;

// What one tick has learnt while walking the rows.
struct TickState {
  MonitorSettings settings;
  std::int32_t diag_ticks = 0;
  DateTime now;
  bool ended = false;    // a run ended: the queue database is saved
  bool removed = false;  // a task was removed: the queue database is saved
  bool changed = false;  // a task was polled or removed: the tree is rebuilt
};

// What a polled task's runner answered before the walk: its status, its
// final status when it had finished its step and was told to end, and its
// DIAG answer when its step runs and the diagnostic cycle was due.
struct RunnerAnswers {
  LinkResult<Answer> stat = LinkError::kBroken;
  std::optional<LinkResult<Answer>> ended;
  std::optional<LinkResult<Answer>> diag;
};
using AnswersByKey = std::map<std::string, RunnerAnswers, std::less<>>;

std::int64_t WholeSetting(const ServerSettings& settings, std::string_view name,
                          std::int64_t dflt) {
  return ParseCount(settings.ReadServerSetting(kSectionServerSettings, name, std::to_string(dflt)))
      .value_or(dflt);
}

// JobIndex as the number of a runner slot.
int SlotOf(const MonitorContext& ctx, std::string_view key) {
  const std::int32_t slot = TaskRowReader(ctx.tables, key).Slot();
  if (slot < 1 || slot > kSlotCount) {
    throw VxError(kErrIndexOutOfBounds, "MonitorTick",
                  "JobIndex " + std::to_string(slot) + " names no runner slot");
  }
  return slot;
}

// The task cells a step end decides by; read before the runner is told to
// end, so that a task whose cells cannot be read is left as it was rather
// than half ended.
struct RunCells {
  std::int32_t cur_step = 0;
  std::int32_t all_steps = 0;
  std::int32_t max_rc = 0;
  std::int32_t job_rc = 0;
  bool repeats = false;
};

RunCells ReadRunCells(const MonitorContext& ctx, std::string_view key) {
  const TaskRowReader task(ctx.tables, key);
  RunCells cells;
  cells.cur_step = task.CurStep();
  cells.all_steps = task.AllSteps();
  cells.max_rc = task.MaxRc();
  cells.job_rc = task.JobRc();
  cells.repeats = task.Repeats();
  return cells;
}

// The end of a run whose last step has ended, or after which no step may
// run: status, report, dependants, task log and repetition.
void EndRun(MonitorContext& ctx, std::string_view key, std::string_view status, int slot,
            const RunCells& cells, std::int32_t job_rc) {
  const bool cancelling = ctx.slots.cancel_state(slot).cancelling;
  ctx.slots.ReleaseTaskIndex(slot);
  TaskRow(ctx.tables, key).ClearSlot();
  const std::string_view final_status = cancelling ? kStatusCompleteCancelled : kStatusComplete;
  ctx.run_end.status->ChangeTaskStatus(key, status, final_status);
  ctx.run_end.reports->WriteRunEvent(key, final_status, "", 0, slot);
  if (cells.repeats && job_rc == 0) {
    ctx.run_end.reports->WriteRunEvent(key, kEventData, kNoRepeatNote, 0, slot);
    // A run ended by a cancel ends the series early: the server log says so.
    if (cancelling) ctx.services.log->Log(SeriesEndEntry(key, kCancelledAtRcZeroWhy));
  }
  ctx.run_end.reports->CopySlotFileToReport(slot, key);
  ctx.run_end.reports->CloseActiveReport(slot);
  if (job_rc <= cells.max_rc) ctx.services.follow_up->MarkDependencyDone(key);
  ctx.run_end.records->AppendTaskLog(key);
  if (cells.repeats && job_rc > 0) QueueNextRun(*ctx.run_end.records, *ctx.services.log, key);
  ctx.run_end.info->WriteTaskInfoFile(key);
}

// The runner has finished its step: its final status is taken, the step
// completed, and the next step started or the run ended.
void EndStep(MonitorContext& ctx, TickState& tick, std::string_view key, std::string_view status,
             int slot, const RunnerAnswers& answers) {
  const RunCells cells = ReadRunCells(ctx, key);
  protocol::PipeStatus final_status = answers.stat.value().status;
  // A runner that already gave its final answer takes no further command.
  if (final_status.phase != protocol::RunnerPhase::kEnding) {
    if (!answers.ended) throw VxError(kErrDeviceIo, "MonitorTick", "no END was sent to the runner");
    const LinkResult<Answer>& ended = *answers.ended;
    if (!ended.ok()) {
      // A slow runner keeps its late final answer for the next STAT, which
      // ends the step then; one that is gone or talks nonsense has its run
      // ended.
      if (ended.error() == LinkError::kTimeout) return;
      ctx.services.running->AbandonRunner(key, slot, ended.error());
      tick.ended = true;
      return;
    }
    final_status = ended.value().status;
  }
  tick.ended = true;

  ctx.services.watch->RecordStepUsage(key, cells.cur_step, true, final_status);
  StepRow step(ctx.tables, key, cells.cur_step);
  step.SetStatus(kStepComplete);
  step.SetStepRc(final_status.step_rc);
  if (!final_status.message.empty()) {
    ctx.run_end.reports->WriteRunEvent(key, kEventData, final_status.message, cells.cur_step, slot);
  }
  ctx.run_end.reports->WriteRunEvent(key, kEventComplete, "", cells.cur_step, slot);
  ctx.run_end.reports->CopySlotFileToReport(slot, key);

  // A task return code of 0 (end the task) or 99 (cancelled) stays.
  std::int32_t job_rc = cells.job_rc;
  if (job_rc > 0 && job_rc != 99) {
    TaskRow(ctx.tables, key).SetJobRc(final_status.step_rc);
    job_rc = final_status.step_rc;
  }

  if (cells.cur_step != cells.all_steps && final_status.step_rc != 0) {
    const VxResult<NextStepResult> next = ctx.services.follow_up->RunLaterStep(key, slot);
    // A fault ends the task's visit here, as any other of its faults does.
    if (!next.ok()) throw next.error();
    switch (next.value()) {
      case NextStepResult::kStarted:
        ctx.run_end.info->WriteTaskInfoFile(key);
        return;
      case NextStepResult::kStartFailed:
        EndRunAfterFailedStart(ctx.tables, ctx.slots, ctx.run_end, *ctx.services.log, key, slot);
        return;
      case NextStepResult::kNoStep:
        break;
    }
  }
  EndRun(ctx, key, status, slot, cells, job_rc);
}

// The step still runs: usage, the diagnostic cycle, the info file, limits.
void WatchStep(MonitorContext& ctx, TickState& tick, std::string_view key, int slot,
               const RunnerAnswers& answers) {
  const protocol::PipeStatus& stat = answers.stat.value().status;
  if (stat.started == 1) {
    ctx.services.watch->RecordStepUsage(key, TaskRowReader(ctx.tables, key).CurStep(), false, stat);
    if (answers.diag) ctx.services.watch->RequestDiagnostics(key, slot, *answers.diag);
  }
  if (tick.diag_ticks < kInfoFileTicks || ctx.diag_tick_count % kInfoFileTicks == 0) {
    ctx.run_end.info->WriteTaskInfoFile(key);
  }
  const std::string exceeded = ctx.services.watch->CheckTaskLimits(key, slot);
  if (exceeded.empty()) return;
  ctx.run_end.reports->WriteRunEvent(key, kEventData, exceeded, 0, slot);
  if (ctx.slots.cancel_state(slot).cancelling) {
    ctx.services.running->StopRunningTask(key);
  } else {
    ctx.services.running->KillRunningTask(key);
  }
  // The cancel may have ended the run; it is saved like any other end.
  tick.ended = true;
}

void PollTask(MonitorContext& ctx, TickState& tick, std::string_view key, std::string_view status,
              const AnswersByKey& asked) {
  tick.changed = true;
  const int slot = SlotOf(ctx, key);
  const auto found = asked.find(key);
  if (found == asked.end())
    throw VxError(kErrDeviceIo, "MonitorTick", "no STAT was sent to the runner");
  const LinkResult<Answer>& answer = found->second.stat;
  if (!answer.ok()) {
    // A runner that is only slow is asked again next tick; one that is gone
    // or talks nonsense has its run ended.
    if (answer.error() == LinkError::kTimeout) return;
    ctx.services.running->AbandonRunner(key, slot, answer.error());
    tick.ended = true;
    return;
  }
  const protocol::PipeStatus& stat = answer.value().status;
  if (protocol::IsFinishedPhase(stat.phase)) {
    EndStep(ctx, tick, key, status, slot, found->second);
  } else {
    WatchStep(ctx, tick, key, slot, found->second);
  }
}

// The time complete tasks stay, in seconds, held at the int64 ends.
std::int64_t StaySeconds(std::int64_t hours, std::int64_t minutes) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t hour_seconds = 0;
  std::int64_t minute_seconds = 0;
  if (__builtin_mul_overflow(hours, 3600, &hour_seconds)) hour_seconds = hours < 0 ? kMin : kMax;
  if (__builtin_mul_overflow(minutes, 60, &minute_seconds)) {
    minute_seconds = minutes < 0 ? kMin : kMax;
  }
  return SaturatingAdd(hour_seconds, minute_seconds);
}

// True when a complete task that ended at end_text has stayed its time in
// the queue: its End, plus that time, lies before now. False for an empty
// End; an End that is no date raises.
bool StayIsOver(const TickState& tick, std::string_view end_text) {
  if (end_text.empty()) return false;
  const DateTime end = ParseDate(end_text);
  const std::int64_t stay = StaySeconds(tick.settings.tiqh, tick.settings.tiqm);
  const std::int64_t passed = (tick.now - end).count();
  return stay < passed;
}

// Removes a complete task whose stay is over.
void RemoveIfExpired(MonitorContext& ctx, TickState& tick, std::string_view key) {
  const TaskRowReader task(ctx.tables, key);
  if (task.Group() != StatusGroup::kComplete) return;
  if (!StayIsOver(tick, task.End())) return;
  ctx.services.removal->RemoveTask(key);
  tick.removed = true;
  tick.changed = true;
}

// A held run is not polled, but a runner that has gone (it died, or was
// killed as hung) can never resume it: its run is ended like any other whose
// runner was lost, so that its slot is not kept for ever.
void CheckHeldTask(MonitorContext& ctx, TickState& tick, std::string_view key) {
  const int slot = SlotOf(ctx, key);
  const std::optional<LinkError> lost = ctx.services.links->HowLost(slot);
  if (!lost) return;
  ctx.services.running->AbandonRunner(key, slot, *lost);
  tick.ended = true;
  tick.changed = true;
}

// True for the statuses of a run the tick polls or checks.
bool InRun(std::string_view status) {
  return status == kStatusRunning || status == kStatusRunningCancelling ||
         status == kStatusRunningHold;
}

// True for the statuses of a run the tick polls.
bool Polled(std::string_view status) {
  return status == kStatusRunning || status == kStatusRunningCancelling;
}

void VisitRow(MonitorContext& ctx, TickState& tick, const std::string& key,
              const AnswersByKey& asked) {
  const TaskRowReader task(ctx.tables, key);
  const std::string status = task.Status();
  if (task.HoldsSlot()) {
    if (Polled(status)) {
      PollTask(ctx, tick, key, status, asked);
    } else if (status == kStatusRunningHold) {
      CheckHeldTask(ctx, tick, key);
    }
  }
  if (ctx.tables.TaskTable().HasRow(key)) RemoveIfExpired(ctx, tick, key);
}

// True when the tick has work for the task: a run that holds a runner slot,
// or a complete task whose stay is over or whose End is no date (the visit
// logs that).
bool NeedsVisit(const TaskRowAt& task, const TickState& tick) {
  const std::string_view status = task.Status();
  if (InRun(status)) return task.HoldsSlot();
  if (GroupOf(status) != StatusGroup::kComplete) return false;
  try {
    return StayIsOver(tick, task.End());
  } catch (const std::exception&) {
    return true;
  }
}

// The keys of the rows the tick has work for, from the last row to the
// first. Taken by row number before any work, reading a few cells of each
// row: nearly every row needs nothing, and a lookup by key would miss the
// cache for each. The work then goes by key, because it moves rows: a
// removal takes the visited row out, and a clone appended to the sorted list
// is placed among the rows at the next read by number. The work on one task
// changes no other task's cells that are read here, so what is read here
// still holds at the row's visit.
std::vector<std::string> KeysNeedingVisit(const QueueTables& tables, const TickState& tick) {
  const TaskTableWalk walk(tables);
  std::vector<std::string> keys;
  for (int n = walk.RowCount(); n >= 1; --n) {
    const TaskRowAt task = walk.Row(n);
    if (NeedsVisit(task, tick)) keys.emplace_back(task.Key());
  }
  return keys;
}

// Sends each command to its slot's runner at once and keeps each answer
// with the task it was sent for.
template <typename Keep>
void AskRunners(MonitorContext& ctx, const std::vector<SlotCommand>& commands,
                const std::vector<std::string>& keys, Keep keep) {
  if (commands.empty()) return;
  std::vector<LinkResult<Answer>> results = ctx.services.links->ExchangeAll(commands);
  for (std::size_t n = 0; n < keys.size(); ++n) keep(keys[n], std::move(results[n]));
}

// The command of the second round for a task whose runner answered STAT:
// "END " when it has finished its step (and not yet given its final
// answer), DIAG when its step runs and the diagnostic cycle is due, none
// otherwise. Reads the cells the visit reads first, so that a task whose
// cells cannot be read is asked nothing more: its visit reports the fault.
std::optional<protocol::PipeCommand> SecondCommand(const MonitorContext& ctx, const TickState& tick,
                                                   std::string_view key,
                                                   const protocol::PipeStatus& stat) {
  if (protocol::IsFinishedPhase(stat.phase)) {
    if (stat.phase == protocol::RunnerPhase::kEnding) return std::nullopt;
    // The step end reads these before the runner is told to end, so that
    // a task whose cells cannot be read is left as it was.
    (void)ReadRunCells(ctx, key);
    return protocol::MakeCommand(protocol::kCommandEnd);
  }
  if (stat.started != 1 || ctx.diag_tick_count < tick.diag_ticks) return std::nullopt;
  (void)TaskRowReader(ctx.tables, key).CurStep();  // the usage is accounted before DIAG
  return protocol::MakeCommand(protocol::kCommandDiag);
}

// The runners' answers the walk applies: STAT to the runner of every polled
// task, then "END " or DIAG (SecondCommand) to those whose answers call for
// it, each round sent to every runner at once. A row whose cells cannot be
// read here is asked nothing: its visit meets the same fault and reports it,
// in walk order.
AnswersByKey AskRunnersBeforeWalk(MonitorContext& ctx, const TickState& tick,
                                  const std::vector<std::string>& keys) {
  AnswersByKey asked;
  std::vector<SlotCommand> commands;
  std::vector<std::string> asked_keys;
  for (const std::string& key : keys) {
    try {
      const TaskRowReader task(ctx.tables, key);
      if (!task.HoldsSlot() || !Polled(task.Status())) continue;
      commands.push_back({SlotOf(ctx, key), protocol::MakeCommand(protocol::kCommandStat)});
      asked_keys.push_back(key);
    } catch (const std::exception&) {
      continue;  // reported by the row's visit
    }
  }
  AskRunners(ctx, commands, asked_keys, [&asked](const std::string& key, LinkResult<Answer> stat) {
    asked.insert_or_assign(
        key, RunnerAnswers{.stat = std::move(stat), .ended = std::nullopt, .diag = std::nullopt});
  });

  commands.clear();
  std::vector<std::string> second_keys;
  for (const std::string& key : asked_keys) {
    const LinkResult<Answer>& stat = asked.at(key).stat;
    if (!stat.ok()) continue;
    try {
      const std::optional<protocol::PipeCommand> command =
          SecondCommand(ctx, tick, key, stat.value().status);
      if (!command) continue;
      commands.push_back({SlotOf(ctx, key), *command});
      second_keys.push_back(key);
    } catch (const std::exception&) {
      continue;  // reported by the row's visit
    }
  }
  AskRunners(ctx, commands, second_keys, [&asked](const std::string& key, LinkResult<Answer> got) {
    RunnerAnswers& answers = asked.at(key);
    (protocol::IsFinishedPhase(answers.stat.value().status.phase) ? answers.ended : answers.diag) =
        std::move(got);
  });
  return asked;
}

void RunTick(MonitorContext& ctx) {
  TickState tick;
  tick.settings = ctx.services.settings->ReadMonitorSettings();
  tick.diag_ticks = DiagTicksOf(tick.settings.diag_c);
  ctx.diag_tick_count = std::min(ctx.diag_tick_count + 1, kMaxDiagTicks);
  tick.now = ctx.clock.Now();

  const std::vector<std::string> keys = KeysNeedingVisit(ctx.tables, tick);
  const AnswersByKey asked = AskRunnersBeforeWalk(ctx, tick, keys);
  for (const std::string& key : keys) {
    if (!ctx.tables.TaskTable().HasRow(key)) continue;
    try {
      VisitRow(ctx, tick, key, asked);
    } catch (const std::exception& error) {
      ctx.row_faults.Report(kTickFailure, key, error.what(), *ctx.services.log);
    }
  }
  ctx.row_faults.EndTick();

  if (ctx.diag_tick_count >= tick.diag_ticks) ctx.diag_tick_count = 0;
  // One save for everything the tick changed: a crash after it brings back
  // no removed task and loses no ended run.
  if (tick.ended || tick.removed) ctx.services.save->SaveQueueDatabase();
  if (tick.changed) ctx.services.view->LoadTree();
}

}  // namespace

MonitorSettings ReadMonitorSettings(const ServerSettings& settings) {
  const MonitorSettings d;
  return MonitorSettings{.diag_c = WholeSetting(settings, "DiagC", d.diag_c),
                         .tiqh = WholeSetting(settings, "TIQH", d.tiqh),
                         .tiqm = WholeSetting(settings, "TIQM", d.tiqm)};
}

MonitorSettings StoredMonitorSettings::ReadMonitorSettings() const {
  return engine::ReadMonitorSettings(settings_);
}

std::int32_t DiagTicksOf(std::int64_t diag_c) {
  if (diag_c < 0) return 0;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(diag_c / kMonitorIntervalMs, kMaxDiagTicks));
}

TickOutcome MonitorTick(MonitorContext& ctx) {
  if (ctx.in_tick) return TickOutcome::kSkipped;
  TickMark mark(ctx.in_tick);
  try {
    RunTick(ctx);
  } catch (const std::exception& error) {
    ctx.services.log->Log(std::string(kTickFailure) + "\r\n\r\n" + error.what());
    return TickOutcome::kFailed;
  }
  return TickOutcome::kRan;
}

}  // namespace vx::engine
