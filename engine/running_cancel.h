// Ending the run of a task that holds a runner slot: a cancel that lets the
// task's cleanup steps run under a tighter allowance, a stop that ends the
// run at once, and the end of a run whose runner was lost.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_services.h"
#include "engine/run_next_step.h"
#include "engine/runner_link.h"
#include "engine/runner_slots.h"
#include "engine/task_control.h"
#include "platform/clock.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"
#include "store/vx_result.h"

namespace vx::engine {

// The records a finished run leaves besides its reports.
class RunRecords {
 public:
  virtual ~RunRecords() = default;
  // Appends the run's line to the task log.
  virtual void AppendTaskLog(std::string_view task_key) = 0;
  // Adds the queue entry of the task's next run: its key, or why none was
  // made (worded to follow "because").
  virtual VxResult<std::string> CloneTaskEntry(std::string_view task_key) = 0;
};

// Queues the task's next run through records; a series that ends because
// the run cannot be queued gets its server log entry (SeriesEndEntry) with
// the reason.
void QueueNextRun(RunRecords& records, ServerLog& log, std::string_view task_key);

// What may follow the end of a step.
class RunFollowUp {
 public:
  virtual ~RunFollowUp() = default;
  // Starts the task's next step that may run in its slot (RunNextStep, not
  // first), or gives back the fault that stopped it.
  virtual VxResult<NextStepResult> RunLaterStep(std::string_view task_key, int slot) = 0;
  // Releases the tasks that wait for this one.
  virtual void MarkDependencyDone(std::string_view task_key) = 0;
};

// The report, status and queue work that ends a run; the monitor and the
// cancel end runs through the same services. None may be null.
struct RunEndServices {
  RunReports* reports = nullptr;
  TaskStatusChange* status = nullptr;
  RunRecords* records = nullptr;
  TaskInfoFile* info = nullptr;
};

// Everything a cancel works on; one per server, no process globals.
struct RunningCancelContext {
  QueueTables& tables;
  RunnerSlots& slots;
  const PonderWeights& ponder;
  const Clock& clock;  // whole seconds
  RunEndServices run_end;
  RunFollowUp* follow_up = nullptr;  // the first cleanup step, the release of dependents
  ServerLog* log = nullptr;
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

// StopTaskForShutdown for each task, in the order given, with the runners of
// all those that hold a slot ended together first (EndRunnersTogether): a
// shutdown whose runners do not answer waits one runner's deadlines, not
// one runner's each.
void StopTasksForShutdown(TaskControlContext& control, RunningCancelContext& ctx,
                          std::span<const std::string> task_keys);

// A runner's final answer to KILL and END; no status, with the failure,
// when it did not give one.
struct RunnerEnding {
  std::optional<protocol::PipeStatus> status;
  LinkError error = LinkError::kBroken;
};

// Ends the links' runners together: KILL to every one, then "END " to each
// that answered it without its final answer, each round sent to all before
// any answer is awaited (RunnerLinkSet); then every link is closed, so that
// no runner outlives it. The endings in the order of the links.
std::vector<RunnerEnding> EndRunnersTogether(std::span<RunnerLink* const> links);

// Ends the task's run in the slot whose runner was lost (the link failed
// with `error`): the runner is killed if it still lives, the step and the
// task end cancelled with return code 99, the slot is released, the active
// report closed, the task log written; dependents are not released and the
// task is cloned by RepeatsAfterStop. False after a logged
// failure, after which the slot is released, JobIndex cleared, the status
// "Complete - Cancelled" and the active report closed all the same.
bool AbandonRunner(RunningCancelContext& ctx, std::string_view task_key, int slot, LinkError error);

// The end of a run whose later step could not be started (CurStep names
// that step): the step ends "Complete - Cancelled" with return code 99, the
// task "Complete - Cancelled" with JobRC 99 and a "Data" line; the slot is
// released and the active report closed; dependents are not released and
// the task is cloned only when its RepCancel is "1", else the end of its
// series is logged.
void EndRunAfterFailedStart(QueueTables& tables, RunnerSlots& slots, const RunEndServices& run_end,
                            ServerLog& log, std::string_view task_key, int slot);

}  // namespace vx::engine
