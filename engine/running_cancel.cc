#include "engine/running_cancel.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "engine/runner_link_set.h"
#include "engine/step_start.h"
#include "engine/task_control.h"
#include "engine/task_reports.h"
#include "engine/usage_accounting.h"
#include "engine/usage_limits.h"

namespace vx::engine {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// The message of a caught failure, for the server log.
std::string Describe(const std::exception& e) { return e.what(); }

// The ending of one runner.
RunnerEnding EndRunner(RunnerLink& link) {
  RunnerLink* const one = &link;
  return EndRunnersTogether({&one, 1}).front();
}

// What became of a runner that gave no final answer, in the words of the
// report and the server log: a hang is told apart from a death.
std::string LostRunnerText(int slot, LinkError error) {
  const std::string runner = "The runner of slot " + std::to_string(slot);
  switch (error) {
    case LinkError::kTimeout:
    case LinkError::kHung:
      return runner + " did not answer within its deadline and was ended.";
    case LinkError::kBroken:
      return runner + " ended before its step was finished.";
    case LinkError::kProtocol:
      return runner + " sent an answer the protocol does not allow and was ended.";
    case LinkError::kNotStarted:
      break;
  }
  return runner + " could not be started.";
}

// The report and log lines that say which runner ended and how.
void NoteLostRunner(RunningCancelContext& ctx, std::string_view task_key, int slot,
                    LinkError error) {
  const std::string what = LostRunnerText(slot, error);
  ctx.run_end.reports->WriteRunEvent(task_key, "Data", std::string(kCrLf) + what, 0, slot);
  ctx.log->Log("Task (" + std::string(task_key) + "): " + what);
}

// What a run that was stopped or lost its runner does to the task's series;
// decided from the cells as they were before the run was ended.
struct SeriesAfterStop {
  bool foreseen = false;  // the schedule foresaw a further run
  bool repeats = false;   // and the stop rule queues it (RepeatsAfterStop)
};

SeriesAfterStop DecideSeries(const RunningCancelContext& ctx, std::string_view task_key) {
  return {ForeseesAnotherRun(ctx.tables, task_key), RepeatsAfterStop(ctx.tables, task_key)};
}

// The end of a run that was stopped or lost its runner (`why`, for the log
// entry of a series that ends here): no dependents are released, and the
// task is cloned when the series goes on.
void EndStoppedRun(RunningCancelContext& ctx, std::string_view task_key, int slot,
                   SeriesAfterStop series, std::string_view why) {
  ctx.run_end.reports->CopySlotFileToReport(slot, task_key);
  ctx.run_end.reports->CloseActiveReport(slot);
  ctx.slots.ReleaseTaskIndex(slot);
  TaskRow(ctx.tables, task_key).ClearSlot();
  ctx.run_end.records->AppendTaskLog(task_key);
  if (series.repeats) {
    QueueNextRun(*ctx.run_end.records, *ctx.log, task_key);
  } else if (series.foreseen) {
    ctx.log->Log(SeriesEndEntry(task_key, why));
  }
}

constexpr std::string_view kStoppedWhy = "it was stopped";
constexpr std::string_view kRunnerLostWhy = "its runner was lost";

// What is left to do when ending a run failed halfway: no runner outlives
// it, the slot is released and no row names it any more, the task shows
// the run over and its active report is closed. Each part is tried on its
// own, so one that fails does not keep the others from being done.
void ReleaseFailedRun(RunningCancelContext& ctx, std::string_view task_key, int slot) noexcept {
  const auto attempt = [](auto&& part) {
    try {
      part();
    } catch (const std::exception&) {
      // The failure that led here is the one reported.
    }
  };
  attempt([&] { ctx.slots.link(slot).CloseSlot(); });
  attempt([&] { ctx.slots.ReleaseTaskIndex(slot); });
  attempt([&] { TaskRow(ctx.tables, task_key).ClearSlot(); });
  attempt([&] { TaskRow(ctx.tables, task_key).SetStatus(kStatusCompleteCancelled); });
  attempt([&] { ctx.run_end.reports->CloseActiveReport(slot); });
}

void CancelStep(QueueTables& tables, std::string_view task_key, std::int32_t step, bool with_rc) {
  StepRow row(tables, task_key, step);
  row.SetStatus(kStepCompleteCancelled);
  if (with_rc) row.SetStepRc(99);
}

// The end of a cancelled run that started no cleanup step.
void EndCancelledRun(RunningCancelContext& ctx, std::string_view task_key, int slot,
                     std::int32_t job_rc, std::int32_t max_rc) {
  ctx.slots.ReleaseTaskIndex(slot);
  TaskRow task(ctx.tables, task_key);
  task.ClearSlot();
  ctx.run_end.status->ChangeTaskStatus(task_key, task.Status(), kStatusCompleteCancelled);
  ctx.run_end.reports->WriteRunEvent(task_key, kStatusCompleteCancelled, "", 0, slot);
  const bool repeats = ForeseesAnotherRun(ctx.tables, task_key);
  if (repeats && job_rc == 0) {
    ctx.run_end.reports->WriteRunEvent(
        task_key, "Data", "\r\nTask will not be executed again because Task RC = 0.\r\n", 0, slot);
    ctx.log->Log(SeriesEndEntry(task_key, kCancelledAtRcZeroWhy));
  }
  ctx.run_end.reports->CopySlotFileToReport(slot, task_key);
  ctx.run_end.reports->CloseActiveReport(slot);
  if (job_rc <= max_rc) ctx.follow_up->MarkDependencyDone(task_key);
  ctx.run_end.records->AppendTaskLog(task_key);
  if (repeats && job_rc > 0) QueueNextRun(*ctx.run_end.records, *ctx.log, task_key);
}

// KillRun from the runner's end on; `next` tells the caller whether a
// cleanup step has taken the slot over.
void CancelRun(RunningCancelContext& ctx, std::string_view task_key, int slot,
               NextStepResult* next) {
  TaskRow task(ctx.tables, task_key);
  const std::int32_t cur_step = task.CurStep();
  const std::int32_t all_steps = task.AllSteps();
  const std::int32_t max_rc = task.MaxRc();
  std::int32_t job_rc = task.JobRc();

  const RunnerEnding ending = EndRunner(ctx.slots.link(slot));
  CancelState& cancel = ctx.slots.cancel_state(slot);
  if (ending.status) {
    protocol::PipeStatus final_status = *ending.status;
    final_status.step_rc = 99;
    RecordStepUsage(ctx.tables, ctx.ponder, task_key, cur_step, true, final_status);
  }
  cancel = CleanupAllowance(ctx.tables, ctx.ponder, task_key, ctx.clock.Now());
  CancelStep(ctx.tables, task_key, cur_step, true);

  if (!ending.status) {
    NoteLostRunner(ctx, task_key, slot, ending.error);
  } else if (!ending.status->message.empty()) {
    ctx.run_end.reports->WriteRunEvent(task_key, "Data", ending.status->message, 0, slot);
  }
  ctx.run_end.reports->WriteRunEvent(task_key, "Data", "\r\nCancelling...", 0, slot);
  ctx.run_end.reports->WriteRunEvent(task_key, kStepCompleteCancelled, "", cur_step, slot);
  ctx.run_end.reports->WriteRunEvent(task_key, "Data", "\r\nSearching for cleanup steps...", 0,
                                     slot);
  ctx.run_end.reports->CopySlotFileToReport(slot, task_key);

  // A lost runner ends its run with 99 like every abandoned runner; an
  // answered cancel leaves a JobRC of 0 (end the task) as it is.
  if (job_rc > 0 || !ending.status) {
    task.SetJobRc(99);
    job_rc = 99;
  }
  if (cur_step != all_steps) {
    const VxResult<NextStepResult> later = ctx.follow_up->RunLaterStep(task_key, slot);
    // A fault ends the cancel as any other of its faults does.
    if (!later.ok()) throw later.error();
    *next = later.value();
  }
  switch (*next) {
    case NextStepResult::kStarted:
      break;
    case NextStepResult::kStartFailed:
      EndRunAfterFailedStart(ctx.tables, ctx.slots, ctx.run_end, *ctx.log, task_key, slot);
      break;
    case NextStepResult::kNoStep:
      if (ending.status) {
        EndCancelledRun(ctx, task_key, slot, job_rc, max_rc);
      } else {
        const SeriesAfterStop series = DecideSeries(ctx, task_key);
        ctx.run_end.status->ChangeTaskStatus(task_key, task.Status(), kStatusCompleteCancelled);
        ctx.run_end.reports->WriteRunEvent(task_key, kStatusCompleteCancelled, "", 0, slot);
        EndStoppedRun(ctx, task_key, slot, series, kRunnerLostWhy);
      }
      break;
  }
  ctx.run_end.info->WriteTaskInfoFile(task_key);
}

bool KillRun(RunningCancelContext& ctx, std::string_view task_key) {
  TaskRow task(ctx.tables, task_key);
  if (!task.HoldsSlot() || task.Status() != kStatusRunning) return false;
  const int slot = task.Slot();
  CancelState& cancel = ctx.slots.cancel_state(slot);
  if (cancel.cancelling) return false;
  cancel.cancelling = true;
  NextStepResult next = NextStepResult::kNoStep;
  try {
    task.SetStatus(kStatusRunningCancelling);
    CancelRun(ctx, task_key, slot, &next);
  } catch (const std::exception&) {
    // A cleanup step that was started owns the slot now; otherwise the run
    // must not keep a slot that nothing will ever release.
    if (next != NextStepResult::kStarted) ReleaseFailedRun(ctx, task_key, slot);
    throw;
  }
  return true;
}

bool StopRun(RunningCancelContext& ctx, std::string_view task_key, const RunnerEnding* taken) {
  const TaskRowReader task(ctx.tables, task_key);
  const int slot = task.Slot();
  RunnerLink& link = ctx.slots.link(slot);
  try {
    // The cells the end decides by are read before the runner is ended;
    // whatever fails from here on, the run still ends and gives its slot back.
    const std::int32_t cur_step = task.CurStep();
    const SeriesAfterStop series = DecideSeries(ctx, task_key);
    const RunnerEnding ending = taken != nullptr ? *taken : EndRunner(link);
    if (!ending.status) {
      NoteLostRunner(ctx, task_key, slot, ending.error);
    } else if (!ending.status->message.empty()) {
      ctx.run_end.reports->WriteRunEvent(task_key, "Data", ending.status->message, 0, slot);
    }
    ctx.run_end.status->ChangeTaskStatus(task_key, task.Status(), kStatusCompleteCancelled);
    CancelStep(ctx.tables, task_key, cur_step, false);
    if (ending.status) {
      RecordStepUsage(ctx.tables, ctx.ponder, task_key, cur_step, true, *ending.status);
    }
    ctx.run_end.reports->WriteRunEvent(task_key, kStepCompleteCancelled, "", cur_step, slot);
    ctx.run_end.reports->WriteRunEvent(task_key, kStatusCompleteCancelled, "", 0, slot);
    EndStoppedRun(ctx, task_key, slot, series, kStoppedWhy);
  } catch (const std::exception&) {
    ReleaseFailedRun(ctx, task_key, slot);
    throw;
  }
  return true;
}

}  // namespace

void QueueNextRun(RunRecords& records, ServerLog& log, std::string_view task_key) {
  const VxResult<std::string> next = records.CloneTaskEntry(task_key);
  if (!next.ok()) log.Log(SeriesEndEntry(task_key, next.error().description()));
}

bool RepeatsAfterStop(const QueueTables& tables, std::string_view task_key) {
  const TaskRowReader task(tables, task_key);
  return ForeseesAnotherRun(tables, task_key) && task.JobRc() > 0 && task.RepeatsAfterCancel();
}

bool KillRunningTask(RunningCancelContext& ctx, std::string_view task_key) {
  try {
    return KillRun(ctx, task_key);
  } catch (const std::exception& e) {
    ctx.log->Log("Error occurred while canceling the task (" + std::string(task_key) + ")!\n" +
                 Describe(e));
    return false;
  }
}

namespace {

// StopRunningTask, with the runner's ending when it was taken already.
bool StopRunningTaskWith(RunningCancelContext& ctx, std::string_view task_key,
                         const RunnerEnding* taken) {
  try {
    return StopRun(ctx, task_key, taken);
  } catch (const std::exception& e) {
    ctx.log->Log("Error occurred while stopping the task (" + std::string(task_key) + ")!\n" +
                 Describe(e));
    return false;
  }
}

// StopTaskForShutdown, with the runner's ending when it was taken already.
bool StopTaskForShutdownWith(TaskControlContext& control, RunningCancelContext& ctx,
                             std::string_view task_key, const RunnerEnding* taken) {
  // The cancel of a running task stops it instead; a lost runner is dealt
  // with as before.
  class StopInsteadOfCancel final : public RunningTaskEnd {
   public:
    StopInsteadOfCancel(RunningCancelContext& ctx, RunningTaskEnd* former,
                        const RunnerEnding* taken)
        : ctx_(ctx), former_(former), taken_(taken) {}
    bool KillRunningTask(std::string_view key) override { return StopRunningTask(key); }
    bool StopRunningTask(std::string_view key) override {
      return StopRunningTaskWith(ctx_, key, taken_);
    }
    void AbandonRunner(std::string_view key, int slot, LinkError error) override {
      if (former_ != nullptr) former_->AbandonRunner(key, slot, error);
    }

   private:
    RunningCancelContext& ctx_;
    RunningTaskEnd* former_;
    const RunnerEnding* taken_;
  } stop(ctx, control.services.running, taken);
  RunningTaskEnd* const former = control.services.running;
  control.services.running = &stop;
  const bool result = CancelTaskEntry(control, task_key);
  control.services.running = former;
  return result;
}

}  // namespace

bool StopRunningTask(RunningCancelContext& ctx, std::string_view task_key) {
  return StopRunningTaskWith(ctx, task_key, nullptr);
}

bool StopTaskForShutdown(TaskControlContext& control, RunningCancelContext& ctx,
                         std::string_view task_key) {
  return StopTaskForShutdownWith(control, ctx, task_key, nullptr);
}

void StopTasksForShutdown(TaskControlContext& control, RunningCancelContext& ctx,
                          std::span<const std::string> task_keys) {
  // The slots of the runs to stop, as the stop reads them; a task whose
  // cells cannot be read is left to its stop, which reports the fault.
  std::vector<int> slots;
  std::vector<RunnerLink*> links;
  std::vector<std::string_view> ending_keys;
  for (const std::string& key : task_keys) {
    try {
      const TaskRowReader task(ctx.tables, key);
      if (task.Status().find(kStatusComplete) != std::string::npos || !task.HoldsSlot()) continue;
      const int slot = task.Slot();
      RunnerLink& link = ctx.slots.link(slot);
      if (std::find(slots.begin(), slots.end(), slot) != slots.end()) continue;
      slots.push_back(slot);
      links.push_back(&link);
      ending_keys.push_back(key);
    } catch (const std::exception&) {
      continue;
    }
  }
  const std::vector<RunnerEnding> endings = EndRunnersTogether(links);
  for (const std::string& key : task_keys) {
    const auto at = std::find(ending_keys.begin(), ending_keys.end(), key);
    const RunnerEnding* taken = at == ending_keys.end()
                                    ? nullptr
                                    : &endings[static_cast<std::size_t>(at - ending_keys.begin())];
    (void)StopTaskForShutdownWith(control, ctx, key, taken);
  }
}

std::vector<RunnerEnding> EndRunnersTogether(std::span<RunnerLink* const> links) {
  std::vector<RunnerEnding> endings(links.size());
  RunnerLinkSet kills;
  for (RunnerLink* link : links) kills.Add(*link, protocol::MakeCommand(protocol::kCommandKill));
  const std::vector<LinkResult<Answer>> killed = kills.ExchangeAll();
  RunnerLinkSet ends;
  std::vector<std::size_t> ending;  // the runners asked for their final answer
  for (std::size_t n = 0; n < links.size(); ++n) {
    if (!killed[n].ok()) {
      endings[n].error = killed[n].error();
    } else if (killed[n].value().status.phase == protocol::RunnerPhase::kEnding) {
      // A final answer owed to an earlier "END " came instead: the runner
      // has ended and would take no further command.
      endings[n].status = killed[n].value().status;
    } else {
      ends.Add(*links[n], protocol::MakeCommand(protocol::kCommandEnd));
      ending.push_back(n);
    }
  }
  const std::vector<LinkResult<Answer>> ended = ends.ExchangeAll();
  for (std::size_t i = 0; i < ending.size(); ++i) {
    RunnerEnding& runner = endings[ending[i]];
    if (ended[i].ok()) {
      runner.status = ended[i].value().status;
    } else {
      runner.error = ended[i].error();
    }
  }
  // A runner that gave no final answer may still hold the step: end it here
  // so the slot is never handed out while it lives.
  CloseSlots(links);
  return endings;
}

bool AbandonRunner(RunningCancelContext& ctx, std::string_view task_key, int slot,
                   LinkError error) {
  try {
    ctx.slots.link(slot).CloseSlot();
    NoteLostRunner(ctx, task_key, slot, error);
    TaskRow task(ctx.tables, task_key);
    const std::int32_t cur_step = task.CurStep();
    CancelStep(ctx.tables, task_key, cur_step, true);
    task.SetJobRc(99);
    const SeriesAfterStop series = DecideSeries(ctx, task_key);
    ctx.run_end.status->ChangeTaskStatus(task_key, task.Status(), kStatusCompleteCancelled);
    ctx.run_end.reports->WriteRunEvent(task_key, kStepCompleteCancelled, "", cur_step, slot);
    ctx.run_end.reports->WriteRunEvent(task_key, kStatusCompleteCancelled, "", 0, slot);
    EndStoppedRun(ctx, task_key, slot, series, kRunnerLostWhy);
    ctx.run_end.info->WriteTaskInfoFile(task_key);
    return true;
  } catch (const std::exception& e) {
    ReleaseFailedRun(ctx, task_key, slot);
    ctx.log->Log("Error occurred while stopping the task (" + std::string(task_key) + ")!\n" +
                 Describe(e));
    return false;
  }
}

void EndRunAfterFailedStart(QueueTables& tables, RunnerSlots& slots, const RunEndServices& run_end,
                            ServerLog& log, std::string_view task_key, int slot) {
  TaskRow task(tables, task_key);
  const std::int32_t step = task.CurStep();
  const std::string status = task.Status();
  const bool repeats = ForeseesAnotherRun(tables, task_key);
  const bool repeat_after_cancel = task.RepeatsAfterCancel();

  // No runner may outlive the run in a slot handed out again.
  slots.link(slot).CloseSlot();
  slots.ReleaseTaskIndex(slot);
  task.ClearSlot();
  CancelStep(tables, task_key, step, true);
  task.SetJobRc(99);

  run_end.status->ChangeTaskStatus(task_key, status, kStatusCompleteCancelled);
  run_end.reports->WriteRunEvent(
      task_key, kEventData, "\r\nStep " + std::to_string(step) + " could not be started.", 0, slot);
  run_end.reports->WriteRunEvent(task_key, kEventCompleteCancelled, "", step, slot);
  run_end.reports->WriteRunEvent(task_key, kEventCompleteCancelled, "", 0, slot);
  run_end.reports->CopySlotFileToReport(slot, task_key);
  run_end.reports->CloseActiveReport(slot);
  run_end.records->AppendTaskLog(task_key);
  if (repeats && repeat_after_cancel) {
    QueueNextRun(*run_end.records, log, task_key);
  } else if (repeats) {
    log.Log(SeriesEndEntry(task_key, "a step of its run could not be started"));
  }
  run_end.info->WriteTaskInfoFile(task_key);
}

}  // namespace vx::engine
