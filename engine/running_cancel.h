// Ending the run of a task that holds a runner slot: a cancel that lets the
// task's cleanup steps run under a tighter allowance, a stop that ends the
// run at once, and the end of a run whose runner was lost.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/run_next_step.h"
#include "engine/runner_link.h"
#include "engine/runner_slots.h"
#include "engine/task_control.h"
#include "platform/clock.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"

namespace vx::engine {

// The report, status and queue work that ends a run; the monitor and the
// cancel end runs through the same hooks. Every hook must be set.
struct RunEndHooks {
  // Writes an event into the slot's active report: a task event when
  // step_no is 0, else an event of that step.
  std::function<void(std::string_view task_key, std::string_view event, std::string_view text,
                     std::int32_t step_no, int slot)>
      write_report;
  // Rewrites the task report from the slot's active report.
  std::function<void(int slot, std::string_view task_key)> copy_slot_file_to_report;
  std::function<void(int slot)> close_active_report;
  // Sets the task's status through task control (stamps, info file).
  std::function<bool(std::string_view task_key, std::string_view from, std::string_view to)>
      change_task_status;
  std::function<void(std::string_view task_key)> append_task_log;
  std::function<void(std::string_view task_key)> clone_task_entry;
  std::function<void(std::string_view task_key)> write_task_info_file;
};

// The run-folder and queue work a cancel sets off; the server wires these to
// the task reports, task control, task submission and the step selection.
// Every hook must be set.
struct RunningCancelHooks : RunEndHooks {
  // Starts the first cleanup step after the current one in the slot.
  std::function<NextStepResult(std::string_view task_key, int slot)> run_next_step;
  std::function<void(std::string_view task_key)> mark_dependency_done;
};

// Everything a cancel works on; one per server, no process globals.
struct RunningCancelContext {
  QueueTables& tables;
  RunnerSlots& slots;
  const PonderWeights& ponder;
  std::function<DateTime()> now;
  // The server log.
  std::function<void(std::string_view message)> log;
  RunningCancelHooks hooks;
};

// Whether a run that did not end normally (a stop, a lost runner, the end
// of the server) queues the task's next run: its schedule foresees one
// (ForeseesAnotherRun), its JobRC is above 0 and its RepCancel is "1". A
// repeating task whose series ends that way gets a server log entry
// (SeriesEndEntry) from whatever ends the run.
bool RepeatsAfterStop(const QueueTables& tables, std::string_view task_key);

// Why a cancelled run ends its task's series: its Task RC is 0.
inline constexpr std::string_view kCancelledAtRcZeroWhy = "it was cancelled with Task RC = 0";

// Cancels the run of a task that is exactly "Running" in a slot that is not
// cancelling: KILL and END, step return code 99, the cleanup allowance, then
// the first cleanup step or the end of the run. A cleanup step that cannot
// be started ends the run as EndRunAfterFailedStart does. False when it did
// not act or failed (logged); a run whose cancel failed halfway is ended
// without cleanup steps, its slot released.
bool KillRunningTask(RunningCancelContext& ctx, std::string_view task_key);

// Ends the run of any task that holds a slot, without cleanup steps; the
// task is cloned by RepeatsAfterStop. False after a logged failure, after
// which the run is ended all the same and its slot released.
bool StopRunningTask(RunningCancelContext& ctx, std::string_view task_key);

// CancelTaskEntry for the server's shutdown: a task that holds a slot is
// stopped rather than cancelled; any other is cancelled as usual.
bool StopTaskForShutdown(TaskControlContext& control, RunningCancelContext& ctx,
                         std::string_view task_key);

// Ends the task's run in the slot whose runner was lost (the link failed
// with `error`): the runner is killed if it still lives, the step and the
// task end cancelled with return code 99, the slot is released, the active
// report closed, the task log written; dependents are not released and the
// task is cloned by RepeatsAfterStop. False after a logged
// failure, after which the slot is released, JobIndex cleared, the status
// "Complete - Cancelled" and the active report closed all the same.
bool AbandonRunner(RunningCancelContext& ctx, std::string_view task_key, int slot,
                   LinkError error);

// The end of a run whose later step could not be started (CurStep names
// that step): the step ends "Complete - Cancelled" with return code 99, the
// task "Complete - Cancelled" with JobRC 99 and a "Data" line; the slot is
// released and the active report closed; dependents are not released and
// the task is cloned only when its RepCancel is "1", else the end of its
// series is logged.
void EndRunAfterFailedStart(QueueTables& tables, RunnerSlots& slots, const RunEndHooks& hooks,
                            const std::function<void(std::string_view message)>& log,
                            std::string_view task_key, int slot);

}  // namespace vx::engine
