#include "engine/run_next_step.h"

#include <exception>
#include <string>

#include "engine/task_control.h"
#include "engine/task_reports.h"
#include "engine/usage_accounting.h"

namespace vx::engine {
namespace {

constexpr std::string_view kNoStepsText = "There were no steps to execute.";

// RunNextStep, raising what it gives back.
NextStepResult StartNextStep(QueueTables& tables, const RunNextStepServices& services, bool first,
                             std::string_view task_key, int slot);

}  // namespace

std::int32_t GetNextExecutableStep(const QueueTables& tables, std::string_view task_key,
                                   std::int32_t from) {
  try {
    const std::int32_t all = TaskRowReader(tables, task_key).AllSteps();
    for (std::int32_t n = from; n <= all; ++n) {
      const StepRowReader step(tables, task_key, n);
      if (!step.Exists()) return 0;
      if (step.Executes()) return n;
    }
  } catch (const std::exception&) {
    return 0;
  }
  return 0;
}

VxResult<NextStepResult> RunNextStep(QueueTables& tables, const RunNextStepServices& services,
                                     bool first, std::string_view task_key, int slot) {
  try {
    return StartNextStep(tables, services, first, task_key, slot);
  } catch (const VxError& error) {
    return error;
  }
}

namespace {

NextStepResult StartNextStep(QueueTables& tables, const RunNextStepServices& services, bool first,
                             std::string_view task_key, int slot) {
  TaskRow task(tables, task_key);
  const std::int32_t from = task.CurStep() + 1;
  // A first run reports into the task report; a later step into the run's
  // active report, which the task report is rewritten from.
  const int report_slot = first ? -1 : slot;
  if (first && from == 1) services.reports->WriteRunEvent(task_key, kEventRunning, "", 0, -1);
  const std::int32_t all = task.AllSteps();

  // The next step marked "Yes" at or after i; looked up again only once i has
  // passed it, so that a long run of unmarked steps is walked once.
  std::int32_t next = 0;
  bool next_known = false;
  for (std::int32_t i = from; i <= all; ++i) {
    if (!next_known || (next != 0 && next < i)) {
      next = GetNextExecutableStep(tables, task_key, i);
      next_known = true;
    }
    StepRow step(tables, task_key, i);
    const std::int32_t min_rc = step.MinRc();
    const std::int32_t max_rc = step.MaxRc();
    const std::int32_t job_rc = task.JobRc();
    if (min_rc <= job_rc && job_rc <= max_rc && next == i) {
      int start_slot = slot;
      if (services.starter->StartStep(task_key, &start_slot, i, first))
        return NextStepResult::kStarted;
      if (first) {
        services.queued->CancelQueuedTask(task_key);
      } else {
        // The run's end addresses the step that could not be started.
        task.SetCurStep(i);
      }
      return NextStepResult::kStartFailed;
    }
    services.reports->WriteRunEvent(task_key, kEventSkipped, "", i, report_slot);
    task.SetCurStep(i);
    step.SetStatus(kStepSkipped);
  }

  if (from == 1) {
    services.reports->WriteRunEvent(task_key, kEventData, kNoStepsText, 0, report_slot);
    services.reports->WriteRunEvent(task_key, kEventComplete, "", 0, report_slot);
    task.SetCurStep(all);
    services.status->ChangeTaskStatus(task_key, kStatusReady, kStatusComplete);
  }
  return NextStepResult::kNoStep;
}

}  // namespace

}  // namespace vx::engine
