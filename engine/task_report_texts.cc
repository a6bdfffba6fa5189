// The texts of task reports, Info.vxi and the task log line: pure functions
// of the tables, so that every byte can be checked without files.
#include <chrono>
#include <string>
#include <string_view>

#include "engine/task_reports.h"
#include "platform/ascii.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;
constexpr std::size_t kReportLabelWidth = 40;
constexpr std::size_t kInfoLabelWidth = 20;
constexpr std::string_view kNoElapsedTime = "0 Days 0:00:00";
constexpr std::string_view kNoDuration = "0:00:00";

// Figures are read 64 bits wide: units of a long step pass 2^31, and a
// 32-bit read would lose the completion block.
std::int64_t CountCell(const QueueTables& tables, ListSelector sel, std::string_view key,
                       std::string_view column) {
  return ToInt64(tables.GetListValue(sel, key, column));
}

// A count as FormatThousandsCy shows it; whole counts too wide for its
// fixed-point form are grouped directly, which gives the same digits.
std::string FormatCount(std::int64_t count) {
  constexpr std::int64_t kCyLimit = INT64_MAX / 10000;
  if (count > kCyLimit || count < -kCyLimit) return FormatThousands(count);
  return FormatThousandsCy(count * 10000);
}

std::string ThousandsCell(const QueueTables& tables, ListSelector sel, std::string_view key,
                          std::string_view column) {
  return FormatThousands(CountCell(tables, sel, key, column));
}

std::string CountTextCell(const QueueTables& tables, ListSelector sel, std::string_view key,
                          std::string_view column) {
  return FormatCount(CountCell(tables, sel, key, column));
}

std::string StepKey(std::string_view task_key, std::string_view n) {
  return std::string(task_key) + "-Step" + std::string(n);
}

void AddLine(std::string& block, std::string_view line) {
  block += line;
  block += "\r\n";
}

void AddLabelled(std::string& block, std::string_view label, std::string_view value) {
  AddLine(block, ReportLabel(label) + std::string(value));
}

void AddHeader(std::string& block, std::string_view name, std::string_view id,
               std::string_view step_suffix) {
  AddLine(block, "");
  AddLine(block, "    Task " + std::string(name) + " - " + std::string(id) + std::string(step_suffix));
  AddLine(block, "");
}

int ClassIndex(const ResourceClasses& classes, std::string_view letter) {
  if (letter.size() != 1) return 0;
  const char upper = AsciiUpper(letter)[0];
  for (int i = 0; i < kClassCount; ++i) {
    if (classes.table[i].letter == upper) return i;
  }
  return 0;
}

void AddClassBlock(std::string& block, const ResourceClasses& classes,
                   std::string_view class_cell) {
  const ResourceClass& c = classes.table[ClassIndex(classes, class_cell)];
  AddLine(block, "");
  AddLine(block, "This is a class " + std::string(class_cell) + " task.");
  AddLine(block, "");
  AddLine(block, std::string("Maximums Of Class ") + c.letter + ":");
  AddLine(block, "");
  AddLabelled(block, "Max Running Time:", FormatDuration(c.max_run_seconds));
  AddLine(block, "");
  AddLabelled(block, "Max CPU Time:", FormatDuration(c.cpu_seconds));
  AddLabelled(block, "Max Memory Usage:", FormatThousands(c.memory_kb) + " KB");
  AddLabelled(block, "Max I/O Count:", FormatCount(c.io_operations));
  AddLine(block, "");
  AddLabelled(block, "Max System Units:", FormatThousands(c.units));
}

std::string TaskBlock(const QueueTables& tables, const ResourceClasses& classes,
                      std::string_view key, std::string_view name, std::string_view event,
                      DateTime now) {
  auto cell = [&](std::string_view column) { return tables.GetListValue(kTasks, key, column); };
  const std::string now_text = FormatGeneralDate(now);
  std::string block;
  if (event == kEventWaiting) {
    AddHeader(block, name, cell("ID"), "");
    AddLabelled(block, "Task Status:", "Waiting");
    AddLabelled(block, "Time:", now_text);
  } else if (event == kEventReady) {
    AddLabelled(block, "Task Status:", "Ready");
    AddLabelled(block, "Time:", now_text);
  } else if (event == kEventRunning) {
    AddLabelled(block, "Task Status:", "Running");
    AddLabelled(block, "Start Time:", now_text);
    AddClassBlock(block, classes, cell("Class"));
  } else if (event == kEventComplete || event == kEventCompleteCancelled) {
    AddHeader(block, name, cell("ID"), "");
    AddLabelled(block, "Task Status:", event);
    AddLabelled(block, "Complete Time:", now_text);
    AddLabelled(block, "Task RC:", cell("JobRC"));
    AddLabelled(block, "Max RC:", cell("MaxRC"));
    AddLabelled(block, "CPU Time:", cell("TCPU"));
    AddLabelled(block, "Peak Memory Usage:", ThousandsCell(tables, kTasks, key, "PeakMem") + " KB");
    AddLabelled(block, "I/O Count:", CountTextCell(tables, kTasks, key, "IO"));
    AddLabelled(block, "Total System Units:", ThousandsCell(tables, kTasks, key, "Units"));
    AddLabelled(block, "Total Time Spend:", FormatElapsedTime(cell("Start"), now_text));
  }
  return block;
}

std::string StepBlock(const QueueTables& tables, std::string_view task_key, std::string_view name,
                      std::string_view event, std::string_view n, DateTime now) {
  const bool known = event == kEventRunning || event == kEventComplete ||
                     event == kEventCompleteCancelled || event == kEventSkipped;
  if (!known) return "";
  const std::string step = StepKey(task_key, n);
  auto cell = [&](std::string_view column) { return tables.GetListValue(kSteps, step, column); };
  const std::string status_label = "Step " + std::string(n) + " Status:";
  const std::string id = tables.GetListValue(kTasks, task_key, "ID");
  std::string block;
  if (event == kEventRunning) {
    AddHeader(block, name, id, " Step " + std::string(n));
    AddLabelled(block, status_label, "Running");
    AddLabelled(block, "Start Time:", FormatGeneralDate(now));
    AddLabelled(block, "Command:", cell("Command"));
    AddLabelled(block, "Working Directory:", cell("WorkDir"));
  } else if (event == kEventSkipped) {
    AddHeader(block, name, id, " Step " + std::string(n));
    AddLabelled(block, status_label, "Skipped");
    AddLabelled(block, "Command:", cell("Command"));
    AddLabelled(block, "Working Directory:", cell("WorkDir"));
  } else {
    AddLine(block, "");
    AddLabelled(block, status_label, event);
    AddLabelled(block, "Complete Time:", FormatGeneralDate(now));
    AddLabelled(block, "Step Return Code:", cell("StepRC"));
    AddLabelled(block, "CPU Time:", cell("STCPU"));
    AddLabelled(block, "Peak Memory Usage:", ThousandsCell(tables, kSteps, step, "SPeakMem") + " KB");
    AddLabelled(block, "I/O Count:", CountTextCell(tables, kSteps, step, "SIO"));
    AddLabelled(block, "System Units:", ThousandsCell(tables, kSteps, step, "SUnits"));
  }
  return block;
}

std::string InfoStatus(const QueueTables& tables, std::string_view key) {
  const std::string status = tables.GetListValue(kTasks, key, "Status");
  if (status != kEventComplete) return status;
  const std::int64_t rc = ToInt64(tables.GetListValue(kTasks, key, "JobRC"));
  const std::int64_t max_rc = ToInt64(tables.GetListValue(kTasks, key, "MaxRC"));
  if (rc <= max_rc) return status + " (" + std::to_string(rc) + ")";
  return "Abended (" + std::to_string(rc) + " > " + std::to_string(max_rc) + ")";
}

}  // namespace

std::string ReportLabel(std::string_view label) {
  std::string text(label.substr(0, kReportLabelWidth));
  text.append(kReportLabelWidth - text.size(), '.');
  text += ' ';
  return text;
}

std::string InfoLine(std::string_view label, std::string_view value) {
  std::string line(label);
  if (line.size() < kInfoLabelWidth) line.append(kInfoLabelWidth - line.size(), '.');
  line += ": ";
  line += value;
  line += "\r\n";
  return line;
}

std::string FormatElapsedTime(std::string_view start_text, std::string_view end_text) {
  if (start_text.empty() || end_text.empty()) return std::string(kNoElapsedTime);
  try {
    const auto seconds = (ParseDate(end_text) - ParseDate(start_text)).count();
    if (seconds > INT32_MAX || seconds < INT32_MIN) return std::string(kNoElapsedTime);
    return FormatDuration(static_cast<std::int32_t>(seconds));
  } catch (const VxError&) {
    return std::string(kNoElapsedTime);
  }
}

std::string FormatHms(std::int64_t seconds) {
  const std::int64_t hours = seconds / 3600;
  const std::int64_t rest = seconds % 3600;
  return FormatZeroPadded(hours, 2) + ":" + FormatZeroPadded(rest / 60, 2) + ":" +
         FormatZeroPadded(rest % 60, 2);
}

std::string GetNextRunText(const QueueTables& tables, std::string_view task_key) {
  try {
    if (tables.GetListValue(kTasks, task_key, "Status").find("Complete") != std::string::npos) {
      return "Never";
    }
    const std::string repeat = tables.GetListValue(kTasks, task_key, "CurRepeat");
    if (!repeat.empty() && repeat != "0") {
      const DateTime next = ParseDate(repeat);
      return next == kZeroDate ? "Never" : FormatDateTime(next);
    }
    return FormatGeneralDate(ParseDate(tables.GetListValue(kTasks, task_key, "SchTime")));
  } catch (const VxError&) {
    return "Unknown";
  }
}

std::string BuildReportBlock(const QueueTables& tables, const ResourceClasses& classes,
                             std::string_view task_key, std::string_view event, bool is_step,
                             std::string_view text, DateTime now) {
  const std::string& name = tables.TaskTable().RowText(task_key);
  if (event == kEventData) {
    if (text.empty()) return "";
    std::string block = "\r\n";
    AddLine(block, text);
    return block;
  }
  if (is_step) return StepBlock(tables, task_key, name, event, text, now);
  return TaskBlock(tables, classes, task_key, name, event, now);
}

std::string BuildInfoFile(const QueueTables& tables, std::string_view task_key) {
  auto cell = [&](std::string_view column) {
    return tables.GetListValue(kTasks, task_key, column);
  };
  const std::string& name = tables.TaskTable().RowText(task_key);
  std::int64_t io = CountCell(tables, kTasks, task_key, "IO");
  std::int64_t units = CountCell(tables, kTasks, task_key, "Units");
  std::string cpu = cell("TCPU");
  const std::string cur_step = std::to_string(ToInt64(cell("CurStep")));
  if (NormalizeStatus(cell("Status")) == "Running") {
    const std::string step = StepKey(task_key, cur_step);
    io += CountCell(tables, kSteps, step, "SIO");
    units += CountCell(tables, kSteps, step, "SUnits");
    cpu = FormatTimeRec(AddTimeRecs(ParseTimeRec(cpu),
                                    ParseTimeRec(tables.GetListValue(kSteps, step, "STCPU"))));
  }
  std::string file;
  file += InfoLine("Task Name", name);
  file += InfoLine("Task ID", cell("ID"));
  file += InfoLine("Task Status", InfoStatus(tables, task_key));
  file += InfoLine("Progress",
                   "Step " + cur_step + " Of " + std::to_string(ToInt64(cell("AllSteps"))));
  file += InfoLine("Next Run Time", GetNextRunText(tables, task_key));
  file += InfoLine("Task Repetition", cell("AllR"));
  file += InfoLine("Peak Mem Usage", ThousandsCell(tables, kTasks, task_key, "PeakMem") + " KB");
  file += InfoLine("I/O Count", FormatCount(io));
  file += InfoLine("CPU Time", cpu);
  file += InfoLine("System Units", FormatThousands(units));
  file += InfoLine("Report File", cell("JobReport"));
  return file;
}

std::string BuildTaskLogLine(const QueueTables& tables, std::string_view task_key) {
  auto cell = [&](std::string_view column) {
    return tables.GetListValue(kTasks, task_key, column);
  };
  const std::string start = cell("Start");
  const std::string end = cell("End");
  std::string duration(kNoDuration);
  if (!start.empty() && !end.empty()) {
    duration = FormatHms((ParseDate(end) - ParseDate(start)).count());
  }
  const std::string fields[] = {
      cell("ID"),      tables.TaskTable().RowText(task_key),
      cell("UserName"), cell("Domain"), cell("Server"), cell("Class"),
      cell("AllSteps"), cell("JobRC"), cell("MaxRC"), cell("IO"), cell("PeakMem"),
      cell("TCPU"),    cell("Units"),  start,          end,        duration};
  std::string line;
  for (const std::string& field : fields) {
    line += field;
    line += ';';
  }
  line += "\r\n";
  return line;
}

}  // namespace vx::engine
