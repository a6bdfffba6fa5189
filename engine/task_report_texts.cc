// The texts of task reports, Info.vxi and the task log line: pure functions
// of the tables, so that every byte can be checked without files.
#include <chrono>
#include <string>
#include <string_view>

#include "engine/task_reports.h"
#include "platform/ascii.h"
#include "store/task_rows.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

// The value of a report line starts at column 42: 40 columns of label and dots, then one blank.
constexpr std::size_t kReportLabelWidth = 40;
constexpr std::size_t kInfoLabelWidth = 20;
constexpr std::string_view kNoElapsedTime = "0 Days 0:00:00";
// Stands in the log line when a run lacks a start or an end; a measured zero goes through
// FormatHms and reads "00:00:00" instead.
constexpr std::string_view kNoDuration = "0:00:00";

// A count as FormatThousandsCy shows it; whole counts too wide for its
// fixed-point form are grouped directly, which gives the same digits.
std::string FormatCount(std::int64_t count) {
  // The limit is 922337203685477. One more, times 10000, is 9223372036854780000 and passes
  // INT64_MAX (9223372036854775807), a signed overflow, so the range is tested before the
  // multiplication.
  constexpr std::int64_t kCyLimit = INT64_MAX / 10000;
  if (count > kCyLimit || count < -kCyLimit) return FormatThousands(count);
  return FormatThousandsCy(count * 10000);
}

// The row key of a step: "T1" and "3" give "T1-Step3". n is joined as it stands, so it must be the
// step's number without padding or blanks, or the row is not found.
std::string StepKey(std::string_view task_key, std::string_view n) {
  return std::string(task_key) + "-Step" + std::string(n);
}

// An empty line gives a bare CR LF, which is how the blocks get their blank lines.
void AddLine(std::string& block, std::string_view line) {
  block += line;
  block += "\r\n";
}

void AddLabelled(std::string& block, std::string_view label, std::string_view value) {
  AddLine(block, ReportLabel(label) + std::string(value));
}

// The title between two blank lines. step_suffix must bring its own leading blank (" Step 2"), so
// that a task title, which passes "", ends right after the id.
void AddHeader(std::string& block, std::string_view name, std::string_view id,
               std::string_view step_suffix) {
  AddLine(block, "");
  AddLine(block,
          "    Task " + std::string(name) + " - " + std::string(id) + std::string(step_suffix));
  AddLine(block, "");
}

// The table position of a class letter, in either case. Empty text, more than one character and an
// unknown letter all give 0, so entry 0 serves as the default class. The length test also has to
// come before the [0] below.
int ClassIndex(const ResourceClasses& classes, std::string_view letter) {
  if (letter.size() != 1) return 0;
  const char upper = AsciiUpper(letter)[0];
  for (int i = 0; i < kClassCount; ++i) {
    if (classes.table[i].letter == upper) return i;
  }
  return 0;
}

// The first line shows the class as the cell has it, the "Maximums" line the letter of the entry
// found. For a lower-case "b" with a matching entry that is "class b", then "Maximums Of Class B".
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

// Chooses the lines by the event word; a word that matches no branch leaves the block empty, which
// WriteTaskReport takes as nothing to write. The row is opened before the event is looked at, so a
// missing task raises whatever the event.
std::string TaskBlock(const QueueTables& tables, const ResourceClasses& classes,
                      std::string_view key, std::string_view name, std::string_view event,
                      DateTime now) {
  // Figures are read 64 bits wide: units of a long step pass 2^31, and a
  // 32-bit read would lose the completion block.
  const TaskRowReader task(tables, key);
  // Formatted once, so that the completion block shows the same moment it measures the elapsed
  // time to.
  const std::string now_text = FormatGeneralDate(now);
  std::string block;
  if (event == kEventWaiting) {
    AddHeader(block, name, task.Id(), "");
    AddLabelled(block, "Task Status:", "Waiting");
    AddLabelled(block, "Time:", now_text);
  } else if (event == kEventReady) {
    AddLabelled(block, "Task Status:", "Ready");
    AddLabelled(block, "Time:", now_text);
  } else if (event == kEventRunning) {
    AddLabelled(block, "Task Status:", "Running");
    AddLabelled(block, "Start Time:", now_text);
    AddClassBlock(block, classes, task.Class());
  } else if (event == kEventComplete || event == kEventCompleteCancelled) {
    AddHeader(block, name, task.Id(), "");
    // The event word itself is the status text, so a cancelled run shows "Complete - Cancelled"
    // and shares the rest of the block.
    AddLabelled(block, "Task Status:", event);
    AddLabelled(block, "Complete Time:", now_text);
    AddLabelled(block, "Task RC:", task.JobRcText());
    AddLabelled(block, "Max RC:", task.MaxRcText());
    AddLabelled(block, "CPU Time:", task.CpuText());
    AddLabelled(block, "Peak Memory Usage:", FormatThousands(task.PeakMemWide()) + " KB");
    AddLabelled(block, "I/O Count:", FormatCount(task.IoWide()));
    AddLabelled(block, "Total System Units:", FormatThousands(task.UnitsWide()));
    // Measured from the Start cell to the time of this block, not to the End cell. An empty or
    // unreadable Start gives the zero text and does not lose the block.
    AddLabelled(block, "Total Time Spend:", FormatElapsedTime(task.Start(), now_text));
  }
  return block;
}

// Here n is the step's number as text, used both for the row key and in the labels.
std::string StepBlock(const QueueTables& tables, std::string_view task_key, std::string_view name,
                      std::string_view event, std::string_view n, DateTime now) {
  const bool known = event == kEventRunning || event == kEventComplete ||
                     event == kEventCompleteCancelled || event == kEventSkipped;
  // Tested before any row is opened, so an event without a step block, such as "Waiting", gives ""
  // even when the step's row is missing.
  if (!known) return "";
  const StepRowReader step(tables, StepKey(task_key, n));
  const std::string status_label = "Step " + std::string(n) + " Status:";
  const std::string id = TaskRowReader(tables, task_key).Id();
  std::string block;
  if (event == kEventRunning) {
    AddHeader(block, name, id, " Step " + std::string(n));
    AddLabelled(block, status_label, "Running");
    AddLabelled(block, "Start Time:", FormatGeneralDate(now));
    AddLabelled(block, "Command:", step.Command());
    AddLabelled(block, "Working Directory:", step.WorkDir());
  } else if (event == kEventSkipped) {
    AddHeader(block, name, id, " Step " + std::string(n));
    AddLabelled(block, status_label, "Skipped");
    AddLabelled(block, "Command:", step.Command());
    AddLabelled(block, "Working Directory:", step.WorkDir());
  } else {
    // A completion gets a blank line but no title, unlike the running and skipped blocks, and
    // takes its figures from the step's row, not the task's.
    AddLine(block, "");
    AddLabelled(block, status_label, event);
    AddLabelled(block, "Complete Time:", FormatGeneralDate(now));
    AddLabelled(block, "Step Return Code:", step.StepRcText());
    AddLabelled(block, "CPU Time:", step.CpuText());
    AddLabelled(block, "Peak Memory Usage:", FormatThousands(step.PeakMemWide()) + " KB");
    AddLabelled(block, "I/O Count:", FormatCount(step.IoWide()));
    AddLabelled(block, "System Units:", FormatThousands(step.UnitsWide()));
  }
  return block;
}

// Adds the return code to a finished task's status. With a maximum of 8, code 4 gives "Complete
// (4)" and code 12 gives "Abended (12 > 8)"; a code equal to the maximum still counts as complete.
std::string InfoStatus(const QueueTables& tables, std::string_view key) {
  const TaskRowReader task(tables, key);
  const std::string status = task.Status();
  // An exact comparison: a longer status that merely begins with this word is returned unchanged,
  // without a code.
  if (status != kEventComplete) return status;
  const std::int64_t rc = task.JobRcWide();
  const std::int64_t max_rc = task.MaxRcWide();
  if (rc <= max_rc) return status + " (" + std::to_string(rc) + ")";
  return "Abended (" + std::to_string(rc) + " > " + std::to_string(max_rc) + ")";
}

}  // namespace

std::string ReportLabel(std::string_view label) {
  // Cutting first keeps the size at 40 or below, so the unsigned subtraction in the next line
  // cannot wrap. "Time:" has 5 characters and gets 35 dots.
  std::string text(label.substr(0, kReportLabelWidth));
  text.append(kReportLabelWidth - text.size(), '.');
  text += ' ';
  return text;
}

std::string InfoLine(std::string_view label, std::string_view value) {
  std::string line(label);
  // Unlike ReportLabel, a label longer than the width stays whole. "Task ID" has 7 characters and
  // gets 13 dots; without the test a long label would wrap the unsigned difference to a huge
  // count.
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
    // The difference is narrowed to 32 bits below, which would turn a span of more than about 68
    // years into a wrong figure. An end before the start passes this test as a negative number.
    if (seconds > INT32_MAX || seconds < INT32_MIN) return std::string(kNoElapsedTime);
    return FormatDuration(static_cast<std::int32_t>(seconds));
  } catch (const VxError&) {
    return std::string(kNoElapsedTime);
  }
}

// For 3725 seconds: 1 hour, rest 125, so 2 minutes and 5 seconds, "01:02:05". The remainder takes
// the sign of the dividend, so -3725 splits into -1, -2 and -5.
std::string FormatHms(std::int64_t seconds) {
  const std::int64_t hours = seconds / 3600;
  const std::int64_t rest = seconds % 3600;
  return FormatZeroPadded(hours, 2) + ":" + FormatZeroPadded(rest / 60, 2) + ":" +
         FormatZeroPadded(rest % 60, 2);
}

std::string GetNextRunText(const QueueTables& tables, std::string_view task_key) {
  try {
    const TaskRowReader task(tables, task_key);
    // A search within the text, not a comparison, so a longer status that contains the word also
    // counts as completed.
    if (task.Status().find(kStatusComplete) != std::string::npos) return "Never";
    const std::string repeat = task.CurRepeat();
    // Empty and "0" both mean that no repetition date is set; the scheduled time is then shown.
    if (!repeat.empty() && repeat != "0") {
      const DateTime next = ParseDate(repeat);
      return next == kZeroDate ? "Never" : FormatDateTime(next);
    }
    return FormatGeneralDate(ParseDate(task.SchTime()));
  } catch (const VxError&) {
    // A missing row or an unreadable date ends here, so one bad date cell does not cost
    // BuildInfoFile the whole file.
    return "Unknown";
  }
}

std::string BuildReportBlock(const QueueTables& tables, const ResourceClasses& classes,
                             std::string_view task_key, std::string_view event, bool is_step,
                             std::string_view text, DateTime now) {
  const std::string name(tables.TaskTable().RowText(task_key));
  // Decided before is_step, so a data block is the same for a task and a step: a blank line, then
  // the text. For step events, text holds the step's number instead.
  if (event == kEventData) {
    if (text.empty()) return "";
    std::string block = "\r\n";
    AddLine(block, text);
    return block;
  }
  if (is_step) return StepBlock(tables, task_key, name, event, text, now);
  return TaskBlock(tables, classes, task_key, name, event, now);
}

// Collects the figures first and writes the lines after, since three of them may still grow by the
// current step.
std::string BuildInfoFile(const QueueTables& tables, std::string_view task_key) {
  const TaskRowReader task(tables, task_key);
  const std::string name(tables.TaskTable().RowText(task_key));
  std::int64_t io = task.IoWide();
  std::int64_t units = task.UnitsWide();
  std::string cpu = task.CpuText();
  const std::string cur_step = std::to_string(task.CurStepWide());
  // While the task runs, the current step's figures are added to the task's: 1000 I/Os in the task
  // row and 250 in the step row show as 1,250. A running task whose current step has no row
  // raises.
  if (task.Group() == StatusGroup::kRunning) {
    const StepRowReader step(tables, StepKey(task_key, cur_step));
    io += step.IoWide();
    units += step.UnitsWide();
    // CPU times are texts, so both are parsed, added as records and formatted again.
    cpu = FormatTimeRec(AddTimeRecs(ParseTimeRec(cpu), ParseTimeRec(step.CpuText())));
  }
  std::string file;
  file += InfoLine("Task Name", name);
  file += InfoLine("Task ID", task.Id());
  file += InfoLine("Task Status", InfoStatus(tables, task_key));
  file += InfoLine("Progress", "Step " + cur_step + " Of " + std::to_string(task.AllStepsWide()));
  file += InfoLine("Next Run Time", GetNextRunText(tables, task_key));
  file += InfoLine("Task Repetition", task.Repetition());
  // Taken from the task row alone, even while a step runs: peaks of different steps do not add up.
  file += InfoLine("Peak Mem Usage", FormatThousands(task.PeakMemWide()) + " KB");
  file += InfoLine("I/O Count", FormatCount(io));
  file += InfoLine("CPU Time", cpu);
  file += InfoLine("System Units", FormatThousands(units));
  file += InfoLine("Report File", task.ReportName());
  return file;
}

std::string BuildTaskLogLine(const QueueTables& tables, std::string_view task_key) {
  const TaskRowReader task(tables, task_key);
  const std::string start = task.Start();
  const std::string end = task.End();
  std::string duration(kNoDuration);
  // An empty date keeps the zero duration, but an unreadable one raises here, unlike in
  // FormatElapsedTime.
  if (!start.empty() && !end.empty()) {
    duration = FormatHms((ParseDate(end) - ParseDate(start)).count());
  }
  // The order must match the columns of kTaskLogHeader. Figures go in as the cells' own text,
  // without the digit grouping of the reports.
  const std::string fields[] = {task.Id(),
                                task.Name(),
                                task.UserName(),
                                task.Domain(),
                                task.Server(),
                                task.Class(),
                                task.AllStepsText(),
                                task.JobRcText(),
                                task.MaxRcText(),
                                task.IoText(),
                                task.PeakMemText(),
                                task.CpuText(),
                                task.UnitsText(),
                                start,
                                end,
                                duration};
  std::string line;
  for (const std::string& field : fields) {
    // The separator follows the last field too, as in the header line, which also ends with ";".
    line += field;
    line += ';';
  }
  line += "\r\n";
  return line;
}

}  // namespace vx::engine
