/*
 * Compares a task's recorded usage with its limits and returns a text for each limit passed,
 * without changing the tables. CheckTaskLimits finds the current step through the task row and
 * reads the figures through a CellReader. A running task is judged by its own running time and its
 * class, a cancelled one by the unit limit and deadline that CleanupAllowance fixed beforehand.
 * Cells that cannot be read are collected along the way, and a single one of them empties the
 * result.
 */
#include "engine/usage_limits.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "engine/task_reports.h"
#include "engine/usage_accounting.h"
#include "platform/ascii.h"
#include "store/value_formats.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

// Appends a limit text framed by CR LF.
void AddExceeded(std::string& result, std::string_view text) {
  // Each text brings its own line ends on both sides, so two exceeded limits stand apart by a
  // blank line.
  result += "\r\n";
  result += text;
  result += "\r\n";
}

// Reads the cells of one check; a cell that cannot be read counts as 0 and is
// remembered, which later empties the check's result.
class CellReader {
 public:
  // The list is held by reference and only appended to, so the caller's list must outlive the
  // reader.
  CellReader(const QueueTables& tables, std::string_view task_key, std::string step_key,
             std::vector<std::string>& unreadable)
      : task_(tables, task_key), step_(tables, std::move(step_key)), unreadable_(unreadable) {}

  std::int64_t TaskUnits() { return Figure(task_.Units(), TaskColumnKey(TaskColumn::kUnits)); }
  std::int64_t StepUnits() { return Figure(step_.Units(), StepColumnKey(StepColumn::kUnits)); }
  std::int64_t TaskPeakMem() {
    return Figure(task_.PeakMem(), TaskColumnKey(TaskColumn::kPeakMem));
  }
  std::int64_t StepPeakMem() {
    return Figure(step_.PeakMem(), StepColumnKey(StepColumn::kPeakMem));
  }
  std::int64_t TaskCpuMillis() {
    return Figure(task_.CpuMillis(), TaskColumnKey(TaskColumn::kCpuTime));
  }
  std::int64_t StepCpuMillis() {
    return Figure(step_.CpuMillis(), StepColumnKey(StepColumn::kCpuTime));
  }
  std::string TaskClass() { return task_.Class(); }

  // The task's MaxRunTime, a 32-bit count of seconds.
  std::int32_t MaxRunTime() {
    const std::optional<std::int64_t> value = task_.MaxRunTime();
    // A value outside 32 bits is treated as unreadable instead of being narrowed: 4294967297 would
    // otherwise turn into a limit of 1 second.
    if (value && *value >= std::numeric_limits<std::int32_t>::min() &&
        *value <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(*value);
    }
    unreadable_.emplace_back(TaskColumnKey(TaskColumn::kMaxRunTime));
    return 0;
  }

  // Whole seconds from the task's Start to now; 0 before the first start.
  std::int64_t ElapsedSeconds(DateTime now) {
    const std::string start = task_.Start();
    // An empty Start is a normal state and is not reported as unreadable, unlike a text that
    // ParseDate refuses.
    if (start.empty()) return 0;
    try {
      return (now - ParseDate(start)).count();
    } catch (const VxError&) {
      unreadable_.emplace_back(TaskColumnKey(TaskColumn::kStart));
      return 0;
    }
  }

 private:
  std::int64_t Figure(std::optional<std::int64_t> value, std::string_view cell) {
    // The 0 lets the remaining checks run on; the noted cell is what later keeps their result from
    // being used.
    if (!value) unreadable_.emplace_back(cell);
    return value.value_or(0);
  }

  TaskRowReader task_;
  StepRowReader step_;
  std::vector<std::string>& unreadable_;
};

// The class a task's Class cell names, upper-cased; class A for a text that
// names none.
const ResourceClass& ClassOfTask(const ResourceClasses& classes, std::string_view letter) {
  // Only a single character can name a class: "b" finds B, while an empty text or "B1" falls
  // through to the first entry, so the table must not be empty.
  if (letter.size() == 1) {
    const char upper = AsciiUpper(letter).front();
    for (const ResourceClass& entry : classes.table) {
      if (entry.letter == upper) return entry;
    }
  }
  return classes.table.front();
}

// A cancelled task's cleanup steps against the allowance in the cancel state.
std::string CleanupExcess(CellReader& cells, const CancelState& cancel, const PonderWeights& ponder,
                          DateTime now) {
  std::string result;
  // The task's cell holds the steps already closed by a final report, so the running step's units
  // are added to it.
  const std::int64_t units = SaturatingAdd(cells.TaskUnits(), cells.StepUnits());
  // The limit includes what the task had used when the allowance was set, but the text names the
  // allowance alone. With 5000 units used and 1000 allowed, the check fires from 6001 and reports
  // 1000.
  if (units > cancel.unit_limit) {
    AddExceeded(result, "Cleanup step has exceeded maximum system units! (" +
                            FormatThousands(RoundToCount(ponder[3])) + ")");
  }
  if (now > cancel.deadline) {
    AddExceeded(result, "Cleanup step has exceeded maximum running time! (" +
                            std::to_string(RoundToCount(ponder[4])) + " seconds)");
  }
  return result;
}

// The task's own running time and its class's limits, in this order.
std::string TaskExcess(CellReader& cells, const ResourceClasses& classes, DateTime now) {
  std::string result;
  const std::int64_t elapsed = cells.ElapsedSeconds(now);
  const std::int32_t max_run_time = cells.MaxRunTime();
  // Zero means no limit, and reaching the limit exactly is still allowed.
  if (max_run_time != 0 && elapsed > max_run_time) {
    AddExceeded(result,
                "Task has exceeded maximum running time! (" + FormatDuration(max_run_time) + ")");
  }
  const ResourceClass& limits = ClassOfTask(classes, cells.TaskClass());
  if (limits.max_run_seconds != 0 && elapsed > limits.max_run_seconds) {
    AddExceeded(result, "Task has exceeded maximum class running time! (" +
                            FormatDuration(limits.max_run_seconds) + ")");
  }
  if (limits.cpu_seconds != 0) {
    // Whole seconds of the sum: the milliseconds of both parts count together.
    const std::int64_t cpu_seconds =
        SaturatingAdd(cells.TaskCpuMillis(), cells.StepCpuMillis()) / 1000;
    // For example, 1600 ms and 1700 ms make 3 seconds, where cutting each part first would give 2.
    // A limit of 3 seconds is therefore passed only from 4000 ms on.
    if (cpu_seconds > limits.cpu_seconds) {
      AddExceeded(result, "Task has exceeded maximum CPU time! (" +
                              FormatDuration(limits.cpu_seconds) + ")");
    }
  }
  if (limits.memory_kb != 0) {
    // Peaks are compared, not added, because the highest single figure is what the limit is about.
    const std::int64_t peak = std::max(cells.TaskPeakMem(), cells.StepPeakMem());
    if (peak > limits.memory_kb) {
      AddExceeded(result, "Task has exceeded maximum memory usage! (" +
                              FormatThousands(limits.memory_kb) + " KB)");
    }
  }
  const std::int64_t units = SaturatingAdd(cells.TaskUnits(), cells.StepUnits());
  // The unit limit is not stored with the class but derived from its other limits and the weights;
  // a result of 0 switches this check off.
  const std::int64_t unit_limit = ClassUnitLimit(limits, classes.weights);
  if (unit_limit != 0 && units > unit_limit) {
    AddExceeded(result, std::string("Task has exceeded maximum system units of class ") +
                            limits.letter + "!");
    AddExceeded(result, ReportLabel("Max System Units:") + FormatThousands(unit_limit));
  }
  return result;
}

}  // namespace

std::int64_t ClassUnitLimit(const ResourceClass& entry, const PonderWeights& ponder) {
  // Values the class's limits as if used up in full. With weights 2, 0.5 and 1, a class of 100 CPU
  // seconds, 400 KB and 50 I/O operations gets 200 + 200 + 50 = 450 units.
  return WeighSystemUnits(entry.cpu_seconds, entry.io_operations, entry.memory_kb, ponder);
}

LimitCheck CheckTaskLimits(const QueueTables& tables, const ResourceClasses& classes,
                           const CancelState& cancel, std::string_view task_key, DateTime now) {
  LimitCheck check;
  const TaskRowReader task(tables, task_key);
  if (!task.Exists()) return check;
  const std::optional<std::int64_t> cur_step = task.CurStepCount();
  if (!cur_step) {
    // Without a step number no step row can be looked up, so the check ends here and names the
    // cell to the caller.
    check.unreadable.emplace_back(TaskColumnKey(TaskColumn::kCurStep));
    return check;
  }
  const StepRowReader step(tables, task_key, *cur_step);
  if (!step.Exists()) return check;

  CellReader cells(tables, task_key, step.key(), check.unreadable);
  // The text is held back in a local because the list of unreadable cells is complete only after
  // the checks have run.
  std::string exceeded = cancel.cancelling ? CleanupExcess(cells, cancel, classes.weights, now)
                                           : TaskExcess(cells, classes, now);
  // A limit judged on a figure that could not be read would stop a task
  // wrongly, so a damaged cell leaves the task unlimited for this check.
  if (check.unreadable.empty()) check.exceeded = std::move(exceeded);
  return check;
}

CancelState CleanupAllowance(const QueueTables& tables, const PonderWeights& ponder,
                             std::string_view task_key, DateTime now) {
  using UnitLimit = decltype(CancelState::unit_limit);
  const TaskRowReader task(tables, task_key);
  const std::int64_t task_units = task.Exists() ? task.Units().value_or(0) : 0;
  const std::int64_t unit_limit = SaturatingAdd(task_units, RoundToCount(ponder[3]));
  // The sum is formed on plain seconds so that a huge allowance stops at the int64 end instead of
  // wrapping into a deadline long past.
  const std::int64_t deadline =
      SaturatingAdd(now.time_since_epoch().count(), RoundToCount(ponder[4]));

  CancelState state;
  state.cancelling = true;
  state.deadline = DateTime(std::chrono::seconds(deadline));
  // The field's type may be narrower than 64 bits, so the value is clamped to that type's range
  // before the cast.
  state.unit_limit = static_cast<UnitLimit>(std::clamp<std::int64_t>(
      unit_limit, std::numeric_limits<UnitLimit>::min(), std::numeric_limits<UnitLimit>::max()));
  return state;
}

}  // namespace vx::engine
