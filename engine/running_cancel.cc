#include "engine/running_cancel.h"

#include <exception>
#include <optional>
#include <utility>

#include "engine/step_start.h"
#include "engine/task_control.h"
#include "engine/usage_accounting.h"
#include "engine/usage_limits.h"
#include "platform/ascii.h"
#include "store/vb_convert.h"

namespace vx::engine {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;
constexpr std::string_view kCrLf = "\r\n";

std::string TaskCell(const RunningCancelContext& ctx, std::string_view task_key,
                     std::string_view column) {
  return ctx.tables.GetListValue(kTasks, task_key, column);
}

// A cell read as a Boolean: "True" or a non-zero number.
bool ReadsTrue(std::string_view text) {
  if (AsciiEqualsNoCase(text, "True")) return true;
  if (AsciiEqualsNoCase(text, "False")) return false;
  return ToDouble(text) != 0;
}

// The message of a caught failure, for the server log.
std::string Describe(const std::exception& e) { return e.what(); }

// The final answer to KILL and END; nullopt, with the runner killed and the
// slot's link closed, when the runner did not give it.
struct Ending {
  std::optional<protocol::PipeStatus> status;
  LinkError error = LinkError::kBroken;
};

Ending EndRunner(RunnerLink& link) {
  Ending ending;
  const LinkResult<Answer> killed = link.PipeExchange(protocol::MakeCommand(protocol::kCommandKill));
  if (!killed.ok()) {
    ending.error = killed.error();
  } else {
    const LinkResult<Answer> ended = link.PipeExchange(protocol::MakeCommand(protocol::kCommandEnd));
    if (ended.ok()) {
      ending.status = ended.value().status;
    } else {
      ending.error = ended.error();
    }
  }
  // A runner that gave no final answer may still hold the step: end it here
  // so the slot is never handed out while it lives.
  link.CloseSlot();
  return ending;
}

// The report and log lines that say which runner ended and how.
void NoteLostRunner(RunningCancelContext& ctx, std::string_view task_key, int slot,
                    LinkError error) {
  const std::string what = "The runner of slot " + std::to_string(slot) + " was ended (" +
                           DescribeLinkError(error) + ").";
  ctx.hooks.write_report(task_key, "Data", std::string(kCrLf) + what, 0, slot);
  ctx.log("Task (" + std::string(task_key) + "): " + what);
}

// The end of a run that was stopped or lost its runner: no dependents are
// released, and a repeating task runs again only when RepCancel allows it.
void EndStoppedRun(RunningCancelContext& ctx, std::string_view task_key, int slot) {
  ctx.hooks.copy_slot_file_to_report(slot, task_key);
  ctx.hooks.close_active_report(slot);
  ctx.slots.ReleaseTaskIndex(slot);
  ctx.tables.SetListValue(kTasks, task_key, "JobIndex", "");
  ctx.hooks.append_task_log(task_key);
  if (ReadsTrue(TaskCell(ctx, task_key, "NIzv")) &&
      ToInt32(TaskCell(ctx, task_key, "JobRC")) > 0 &&
      TaskCell(ctx, task_key, "RepCancel") == "1") {
    ctx.hooks.clone_task_entry(task_key);
  }
}

void CancelStep(RunningCancelContext& ctx, std::string_view task_key, std::int32_t step,
                bool with_rc) {
  const std::string row = StepRowKey(task_key, step);
  ctx.tables.SetListValue(kSteps, row, "StepStatus", std::string(kStepCompleteCancelled));
  if (with_rc) ctx.tables.SetListValue(kSteps, row, "StepRC", "99");
}

// The end of a cancelled run that started no cleanup step.
void EndCancelledRun(RunningCancelContext& ctx, std::string_view task_key, int slot,
                     std::int32_t job_rc, std::int32_t max_rc) {
  ctx.slots.ReleaseTaskIndex(slot);
  ctx.tables.SetListValue(kTasks, task_key, "JobIndex", "");
  ctx.hooks.change_task_status(task_key, TaskCell(ctx, task_key, "Status"), kStatusCompleteCancelled);
  ctx.hooks.write_report(task_key, kStatusCompleteCancelled, "", 0, slot);
  const bool repeats = ReadsTrue(TaskCell(ctx, task_key, "NIzv"));
  if (repeats && job_rc == 0) {
    ctx.hooks.write_report(task_key, "Data",
                           "\r\nTask will not be executed again because Task RC = 0.\r\n", 0, slot);
  }
  ctx.hooks.copy_slot_file_to_report(slot, task_key);
  ctx.hooks.close_active_report(slot);
  if (job_rc <= max_rc) ctx.hooks.mark_dependency_done(task_key);
  ctx.hooks.append_task_log(task_key);
  if (repeats && job_rc > 0) ctx.hooks.clone_task_entry(task_key);
}

bool KillRun(RunningCancelContext& ctx, std::string_view task_key) {
  const std::string job_index = TaskCell(ctx, task_key, "JobIndex");
  if (job_index.empty() || TaskCell(ctx, task_key, "Status") != kStatusRunning) return false;
  const int slot = ToInt32(job_index);
  CancelState& cancel = ctx.slots.cancel_state(slot);
  if (cancel.cancelling) return false;
  cancel.cancelling = true;
  ctx.tables.SetListValue(kTasks, task_key, "Status", std::string(kStatusRunningCancelling));

  const Ending ending = EndRunner(ctx.slots.link(slot));
  const std::int32_t cur_step = ToInt32(TaskCell(ctx, task_key, "CurStep"));
  const std::int32_t all_steps = ToInt32(TaskCell(ctx, task_key, "AllSteps"));
  if (ending.status) {
    protocol::PipeStatus final_status = *ending.status;
    final_status.step_rc = 99;
    RecordStepUsage(ctx.tables, ctx.ponder, task_key, cur_step, true, final_status);
  }
  cancel = CleanupAllowance(ctx.tables, ctx.ponder, task_key, ctx.now());
  CancelStep(ctx, task_key, cur_step, true);

  if (!ending.status) {
    NoteLostRunner(ctx, task_key, slot, ending.error);
  } else if (!ending.status->message.empty()) {
    ctx.hooks.write_report(task_key, "Data", ending.status->message, 0, slot);
  }
  ctx.hooks.write_report(task_key, "Data", "\r\nCancelling...", 0, slot);
  ctx.hooks.write_report(task_key, kStepCompleteCancelled, "", cur_step, slot);
  ctx.hooks.write_report(task_key, "Data", "\r\nSearching for cleanup steps...", 0, slot);
  ctx.hooks.copy_slot_file_to_report(slot, task_key);

  const std::int32_t max_rc = ToInt32(TaskCell(ctx, task_key, "MaxRC"));
  std::int32_t job_rc = ToInt32(TaskCell(ctx, task_key, "JobRC"));
  if (job_rc > 0) {
    ctx.tables.SetListValue(kTasks, task_key, "JobRC", "99");
    job_rc = 99;
  }
  const bool cleanup_started = cur_step != all_steps && ctx.hooks.run_next_step(task_key, slot);
  if (!cleanup_started) {
    if (ending.status) {
      EndCancelledRun(ctx, task_key, slot, job_rc, max_rc);
    } else {
      ctx.hooks.change_task_status(task_key, TaskCell(ctx, task_key, "Status"),
                                   kStatusCompleteCancelled);
      ctx.hooks.write_report(task_key, kStatusCompleteCancelled, "", 0, slot);
      EndStoppedRun(ctx, task_key, slot);
    }
  }
  ctx.hooks.write_task_info_file(task_key);
  return true;
}

bool StopRun(RunningCancelContext& ctx, std::string_view task_key) {
  const int slot = ToInt32(TaskCell(ctx, task_key, "JobIndex"));
  const Ending ending = EndRunner(ctx.slots.link(slot));
  if (!ending.status) {
    NoteLostRunner(ctx, task_key, slot, ending.error);
  } else if (!ending.status->message.empty()) {
    ctx.hooks.write_report(task_key, "Data", ending.status->message, 0, slot);
  }
  ctx.hooks.change_task_status(task_key, TaskCell(ctx, task_key, "Status"), kStatusCompleteCancelled);
  const std::int32_t cur_step = ToInt32(TaskCell(ctx, task_key, "CurStep"));
  CancelStep(ctx, task_key, cur_step, false);
  if (ending.status) RecordStepUsage(ctx.tables, ctx.ponder, task_key, cur_step, true, *ending.status);
  ctx.hooks.write_report(task_key, kStepCompleteCancelled, "", cur_step, slot);
  ctx.hooks.write_report(task_key, kStatusCompleteCancelled, "", 0, slot);
  EndStoppedRun(ctx, task_key, slot);
  return true;
}

// The task whose JobIndex names the slot.
std::optional<std::string> TaskInSlot(const RunningCancelContext& ctx, int slot) {
  const VxList& tasks = ctx.tables.TaskTable();
  const std::string wanted = std::to_string(slot);
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    const std::string& key = tasks.RowKeyAt(n);
    const std::string& index = tasks.Cell(key, "JobIndex");
    if (!index.empty() && index == wanted) return key;
  }
  return std::nullopt;
}

}  // namespace

bool KillRunningTask(RunningCancelContext& ctx, std::string_view task_key) {
  try {
    return KillRun(ctx, task_key);
  } catch (const std::exception& e) {
    ctx.log("Error occurred while canceling the task (" + std::string(task_key) + ")!\n" + Describe(e));
    return false;
  }
}

bool StopRunningTask(RunningCancelContext& ctx, std::string_view task_key) {
  try {
    return StopRun(ctx, task_key);
  } catch (const std::exception& e) {
    ctx.log("Error occurred while stopping the task (" + std::string(task_key) + ")!\n" + Describe(e));
    return false;
  }
}

bool StopTaskForShutdown(TaskControlContext& control, RunningCancelContext& ctx,
                         std::string_view task_key) {
  auto cancel_hook = std::move(control.hooks.kill_running_task);
  control.hooks.kill_running_task = [&ctx](std::string_view key) { return StopRunningTask(ctx, key); };
  const bool result = CancelTaskEntry(control, task_key);
  control.hooks.kill_running_task = std::move(cancel_hook);
  return result;
}

bool AbandonRunner(RunningCancelContext& ctx, int slot, LinkError error) {
  ctx.slots.link(slot).CloseSlot();
  const std::optional<std::string> found = TaskInSlot(ctx, slot);
  if (!found) {
    ctx.slots.ReleaseTaskIndex(slot);
    return false;
  }
  const std::string& task_key = *found;
  try {
    NoteLostRunner(ctx, task_key, slot, error);
    const std::int32_t cur_step = ToInt32(TaskCell(ctx, task_key, "CurStep"));
    CancelStep(ctx, task_key, cur_step, true);
    ctx.tables.SetListValue(kTasks, task_key, "JobRC", "99");
    ctx.hooks.change_task_status(task_key, TaskCell(ctx, task_key, "Status"), kStatusCompleteCancelled);
    ctx.hooks.write_report(task_key, kStepCompleteCancelled, "", cur_step, slot);
    ctx.hooks.write_report(task_key, kStatusCompleteCancelled, "", 0, slot);
    EndStoppedRun(ctx, task_key, slot);
    ctx.hooks.write_task_info_file(task_key);
    return true;
  } catch (const std::exception& e) {
    ctx.slots.ReleaseTaskIndex(slot);
    ctx.log("Error occurred while stopping the task (" + task_key + ")!\n" + Describe(e));
    return false;
  }
}

}  // namespace vx::engine
