// The step selection every start of a task's next step goes through: the
// first step after CurStep that is marked "Yes" and whose return-code window
// admits the task's JobRC is started; the steps passed over are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "store/queue_tables.h"

namespace vx::engine {

// What RunNextStep did. A step that could not be started is kept apart from
// "no step left", so that a failed start never ends a run as "Complete".
enum class NextStepResult {
  kStarted,      // a step was started in the slot
  kNoStep,       // no later step may run: the run is over
  kStartFailed,  // the step chosen could not be started (logged by the start);
                 // for a later step CurStep then names that step
};

// The work RunNextStep sets off; the server wires these to the step start,
// the task reports and task control. Every hook must be set.
struct RunNextStepHooks {
  // Starts step_no in *slot (claimed by the call when first); false after a
  // logged failure that left nothing claimed or running.
  std::function<bool(std::string_view task_key, int* slot, std::int32_t step_no, bool first)>
      start_step;
  // Writes a report event: a task event when step_no is 0, else one of that
  // step; into the task report when slot < 0, else into the slot's active
  // report.
  std::function<void(std::string_view task_key, std::string_view event, std::string_view text,
                     std::int32_t step_no, int slot)>
      write_report;
  // Sets the task's status through task control (stamps, info file).
  std::function<bool(std::string_view task_key, std::string_view from, std::string_view to)>
      change_task_status;
  // Cancels a queued task whose first step could not be started.
  std::function<bool(std::string_view task_key)> cancel_queued_task;
};

// The smallest step number n, from <= n <= AllSteps, whose Execute cell is
// exactly "Yes"; 0 when there is none and on any error.
std::int32_t GetNextExecutableStep(const QueueTables& tables, std::string_view task_key,
                                   std::int32_t from);

// Starts the task's next step that may run. first: the run's first step, in
// the free (unclaimed) slot; else a later step in the task's own slot. A
// first step that cannot be started cancels the task; a first run with no
// step at all completes it ("There were no steps to execute."). Raises
// (VxError) when a cell it needs cannot be read.
NextStepResult RunNextStep(QueueTables& tables, const RunNextStepHooks& hooks, bool first,
                           std::string_view task_key, int slot);

}  // namespace vx::engine
