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

constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;

// Appends a limit text framed by CR LF.
void AddExceeded(std::string& result, std::string_view text) {
  result += "\r\n";
  result += text;
  result += "\r\n";
}

// Reads the cells of one check; a cell that cannot be read counts as 0 and is
// remembered, which later empties the check's result.
class CellReader {
 public:
  CellReader(const QueueTables& tables, std::string_view task_key, std::string_view step_key,
             std::vector<std::string>& unreadable)
      : tables_(tables), task_key_(task_key), step_key_(step_key), unreadable_(unreadable) {}

  std::int64_t TaskCount(std::string_view column) { return Count(kTasks, task_key_, column); }
  std::int64_t StepCount(std::string_view column) { return Count(kSteps, step_key_, column); }
  std::int64_t TaskCpuMillis(std::string_view column) {
    return CpuMillis(kTasks, task_key_, column);
  }
  std::int64_t StepCpuMillis(std::string_view column) {
    return CpuMillis(kSteps, step_key_, column);
  }
  std::string TaskText(std::string_view column) {
    return tables_.GetListValue(kTasks, task_key_, column);
  }

  // The task's MaxRunTime, a 32-bit count of seconds.
  std::int32_t MaxRunTime() {
    const std::optional<std::int64_t> value = ParseCount(TaskText("MaxRunTime"));
    if (value && *value >= std::numeric_limits<std::int32_t>::min() &&
        *value <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(*value);
    }
    unreadable_.emplace_back("MaxRunTime");
    return 0;
  }

  // Whole seconds from the task's Start to now; 0 before the first start.
  std::int64_t ElapsedSeconds(DateTime now) {
    const std::string start = TaskText("Start");
    if (start.empty()) return 0;
    try {
      return (now - ParseDate(start)).count();
    } catch (const VxError&) {
      unreadable_.emplace_back("Start");
      return 0;
    }
  }

 private:
  std::int64_t Count(ListSelector list, std::string_view key, std::string_view column) {
    const std::optional<std::int64_t> value = ParseCount(tables_.GetListValue(list, key, column));
    if (!value) unreadable_.emplace_back(column);
    return value.value_or(0);
  }
  std::int64_t CpuMillis(ListSelector list, std::string_view key, std::string_view column) {
    const std::optional<std::int64_t> value =
        ParseCpuMillis(tables_.GetListValue(list, key, column));
    if (!value) unreadable_.emplace_back(column);
    return value.value_or(0);
  }

  const QueueTables& tables_;
  std::string_view task_key_;
  std::string_view step_key_;
  std::vector<std::string>& unreadable_;
};

// The class a task's Class cell names, upper-cased; class A for a text that
// names none.
const ResourceClass& ClassOfTask(const ResourceClasses& classes, std::string_view letter) {
  if (letter.size() == 1) {
    const char upper = AsciiUpper(letter).front();
    for (const ResourceClass& entry : classes.table) {
      if (entry.letter == upper) return entry;
    }
  }
  return classes.table.front();
}

// A cancelled task's cleanup steps against the allowance in the cancel state.
std::string CleanupExcess(CellReader& cells, const CancelState& cancel,
                          const PonderWeights& ponder, DateTime now) {
  std::string result;
  const std::int64_t units = SaturatingAdd(cells.TaskCount("Units"), cells.StepCount("SUnits"));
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
  if (max_run_time != 0 && elapsed > max_run_time) {
    AddExceeded(result, "Task has exceeded maximum running time! (" +
                            FormatDuration(max_run_time) + ")");
  }
  const ResourceClass& limits = ClassOfTask(classes, cells.TaskText("Class"));
  if (limits.max_run_seconds != 0 && elapsed > limits.max_run_seconds) {
    AddExceeded(result, "Task has exceeded maximum class running time! (" +
                            FormatDuration(limits.max_run_seconds) + ")");
  }
  if (limits.cpu_seconds != 0) {
    // Whole seconds of the sum: the milliseconds of both parts count together.
    const std::int64_t cpu_seconds =
        SaturatingAdd(cells.TaskCpuMillis("TCPU"), cells.StepCpuMillis("STCPU")) / 1000;
    if (cpu_seconds > limits.cpu_seconds) {
      AddExceeded(result,
                  "Task has exceeded maximum CPU time! (" + FormatDuration(limits.cpu_seconds) +
                      ")");
    }
  }
  if (limits.memory_kb != 0) {
    const std::int64_t peak = std::max(cells.TaskCount("PeakMem"), cells.StepCount("SPeakMem"));
    if (peak > limits.memory_kb) {
      AddExceeded(result, "Task has exceeded maximum memory usage! (" +
                              FormatThousands(limits.memory_kb) + " KB)");
    }
  }
  const std::int64_t units = SaturatingAdd(cells.TaskCount("Units"), cells.StepCount("SUnits"));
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
  return WeighSystemUnits(entry.cpu_seconds, entry.io_operations, entry.memory_kb, ponder);
}

LimitCheck CheckTaskLimits(const QueueTables& tables, const ResourceClasses& classes,
                           const CancelState& cancel, std::string_view task_key, DateTime now) {
  LimitCheck check;
  if (!tables.ItemExists(kTasks, task_key)) return check;
  const std::optional<std::int64_t> cur_step =
      ParseCount(tables.GetListValue(kTasks, task_key, "CurStep"));
  if (!cur_step) {
    check.unreadable.emplace_back("CurStep");
    return check;
  }
  const std::string step_key = StepRowKey(task_key, *cur_step);
  if (!tables.ItemExists(kSteps, step_key)) return check;

  CellReader cells(tables, task_key, step_key, check.unreadable);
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
  const std::int64_t task_units =
      tables.ItemExists(kTasks, task_key)
          ? ParseCount(tables.GetListValue(kTasks, task_key, "Units")).value_or(0)
          : 0;
  const std::int64_t unit_limit = SaturatingAdd(task_units, RoundToCount(ponder[3]));
  const std::int64_t deadline =
      SaturatingAdd(now.time_since_epoch().count(), RoundToCount(ponder[4]));

  CancelState state;
  state.cancelling = true;
  state.deadline = DateTime(std::chrono::seconds(deadline));
  state.unit_limit = static_cast<UnitLimit>(
      std::clamp<std::int64_t>(unit_limit, std::numeric_limits<UnitLimit>::min(),
                               std::numeric_limits<UnitLimit>::max()));
  return state;
}

}  // namespace vx::engine
