// The step selection every start of a task's next step goes through: the
// first step after CurStep that is marked "Yes" and whose return-code window
// admits the task's JobRC is started; the steps passed over are skipped.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/engine_services.h"
#include "store/queue_tables.h"
#include "store/vx_result.h"

namespace vx::engine {

// What RunNextStep did. A step that could not be started is kept apart from
// "no step left", so that a failed start never ends a run as "Complete".
enum class NextStepResult {
  kStarted,      // a step was started in the slot
  kNoStep,       // no later step may run: the run is over
  kStartFailed,  // the step chosen could not be started (logged by the start);
                 // for a later step CurStep then names that step
};

// The start of one step of a task in a runner slot.
class StepStarter {
 public:
  virtual ~StepStarter() = default;
  // Starts step_no in *slot (claimed by the call when first); false after a
  // logged failure that left nothing claimed or running.
  virtual bool StartStep(std::string_view task_key, int* slot, std::int32_t step_no,
                         bool first) = 0;
};

// The work RunNextStep sets off; the server gives the step start, the task
// reports and task control. None may be null.
struct RunNextStepServices {
  StepStarter* starter = nullptr;
  RunReports* reports = nullptr;  // the events of the run
  TaskStatusChange* status = nullptr;
  QueuedTaskControl* queued = nullptr;  // cancels a task whose first step could not start
};

// The smallest step number n, from <= n <= AllSteps, whose Execute cell is
// exactly "Yes"; 0 when there is none and on any error.
std::int32_t GetNextExecutableStep(const QueueTables& tables, std::string_view task_key,
                                   std::int32_t from);

// Starts the task's next step that may run. first: the run's first step, in
// the free (unclaimed) slot; else a later step in the task's own slot. A
// first step that cannot be started cancels the task; a first run with no
// step at all completes it ("There were no steps to execute."). A cell it
// needs that cannot be read or written, or a VxError of a service it calls,
// stops it where it is, what was done so far left done: that fault is given
// back.
VxResult<NextStepResult> RunNextStep(QueueTables& tables, const RunNextStepServices& services,
                                     bool first, std::string_view task_key, int slot);

}  // namespace vx::engine
