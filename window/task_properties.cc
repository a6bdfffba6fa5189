#include "window/task_properties.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "engine/task_reports.h"
#include "platform/beneath.h"
#include "platform/path.h"
#include "store/repeat_rule.h"
#include "store/task_rows.h"
#include "store/value_formats.h"
#include "store/vx_error.h"

namespace vx::window {
namespace {

// Report files are for reading on screen; a larger one is not shown.
constexpr std::uint64_t kMaxViewerBytes = 32u << 20;
// The largest queue priority the six-digit cell holds.
constexpr std::int64_t kMaxQueuePriority = 999999;

// Positions (0-based) and widths of the Repeat text's fields.
constexpr std::size_t kCountAt = 0, kCountWidth = 4;
constexpr std::size_t kMonthAt = 4;
constexpr std::size_t kWeekAt = 35;
constexpr std::size_t kHoursAt = 42, kMinutesAt = 44, kIntervalWidth = 2;
constexpr std::size_t kDayModeAt = 46;
constexpr std::size_t kQueuePriorityWidth = 6;

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The field at [at, at + width), or nothing when the text ends before it.
bool Field(std::string_view text, std::size_t at, std::size_t width, std::string_view* field) {
  if (text.size() < at + width) return false;
  *field = text.substr(at, width);
  return true;
}

// A box's digits as a number; an empty box counts as 0. A loaded text may
// be longer than any box, so the number stops growing past what any box
// can mean rather than overflow.
std::int64_t BoxNumber(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text) n = std::min<std::int64_t>(n * 10 + (c - '0'), kMaxQueuePriority * 10);
  return n;
}

bool IsDayModeKey(std::string_view key) {
  return std::any_of(kDayModes.begin(), kDayModes.end(),
                     [&](const DayModeItem& item) { return item.key == key; });
}

// Runs one statement of a load or save; a failing one is skipped and the
// rest go on, since the task may change or leave the queue while the window
// is open.
template <typename Statement>
void Try(Statement statement) {
  try {
    statement();
  } catch (const std::exception&) {
  }
}

}  // namespace

RepeatControls ReadRepeatControls(std::string_view repeat, RepeatControls shown) {
  std::string_view field;
  if (Field(repeat, kCountAt, kCountWidth, &field) && AllDigits(field)) {
    shown.count = std::to_string(BoxNumber(field));
  }
  for (std::size_t d = 0; d < shown.month_days.size(); ++d) {
    shown.month_days[d] = repeat.size() > kMonthAt + d && repeat[kMonthAt + d] == 'X';
  }
  for (std::size_t d = 0; d < shown.week_days.size(); ++d) {
    shown.week_days[d] = repeat.size() > kWeekAt + d && repeat[kWeekAt + d] == 'X';
  }
  // The intervals show as they stand ("05" stays "05").
  if (Field(repeat, kHoursAt, kIntervalWidth, &field) && AllDigits(field)) shown.hours = field;
  if (Field(repeat, kMinutesAt, kIntervalWidth, &field) && AllDigits(field)) shown.minutes = field;
  const std::string_view mode = repeat.size() > kDayModeAt ? repeat.substr(kDayModeAt) : "";
  if (IsDayModeKey(mode)) shown.day_mode = mode;
  return shown;
}

std::string WriteRepeatText(const RepeatControls& controls) {
  std::string text = FormatZeroPadded(BoxNumber(controls.count), kCountWidth);
  for (std::size_t d = 0; d < controls.month_days.size(); ++d) {
    text += controls.month_days[d] ? 'X' : ' ';
  }
  for (std::size_t d = 0; d < controls.week_days.size(); ++d) {
    text += controls.week_days[d] ? 'X' : ' ';
  }
  text += FormatZeroPadded(BoxNumber(controls.hours), kIntervalWidth);
  text += FormatZeroPadded(BoxNumber(controls.minutes), kIntervalWidth);
  text += controls.day_mode;
  return text;
}

std::size_t NumericBoxWidth(NumericBox box) {
  switch (box) {
    case NumericBox::kRepeatCount:
      return kCountWidth;
    case NumericBox::kHours:
    case NumericBox::kMinutes:
      return kIntervalWidth;
    case NumericBox::kQueuePriority:
      return kQueuePriorityWidth;
  }
  return 0;
}

std::function<void(std::string_view, std::int32_t)> PriorityThroughEngine(
    engine::StepStartContext& ctx) {
  // The engine logs a failure itself; the window has nothing to add.
  return [&ctx](std::string_view task_key, std::int32_t cpu) {
    (void)engine::SetRunningTaskPriority(ctx, task_key, cpu);
  };
}

TaskProperties::TaskProperties(TaskPropertiesServices services)
    : services_(std::move(services)), scheduled_time_(services_.now()) {
  cpu_list_.Fill(/*allow_realtime=*/true);
}

void TaskProperties::Load(std::string_view task_key) {
  task_key_ = task_key;
  caption_ = task_key;
  const TaskRowReader row(services_.tables, task_key_);
  Try([&] { repeat_ = ReadRepeatControls(row.RepeatRule(), repeat_); });
  Try([&] {
    // The code the engine runs the task at, however the cell spells it.
    loaded_cpu_ = row.CpuPriority();
    cpu_list_.SelectCode(loaded_cpu_);
  });
  Try([&] { loaded_dependency_ = dependency_ = row.Dependency(); });
  Try([&] {
    const std::string priority = row.QueuePriorityText();
    if (!priority.empty() && AllDigits(priority)) {
      const std::size_t first = priority.find_first_not_of('0');
      queue_priority_ = first == std::string::npos ? "0" : priority.substr(first);
    }
  });
  Try([&] { scheduled_time_ = ParseDate(row.SchTime()); });
  ClickToolbar("General");
  cpu_chosen_ = false;
  changed_ = schedule_changed_ = queue_priority_changed_ = dependency_changed_ = false;
}

void TaskProperties::MarkChanged() { changed_ = true; }

void TaskProperties::MarkScheduleChanged() { changed_ = schedule_changed_ = true; }

void TaskProperties::SetScheduledTime(DateTime when) {
  scheduled_time_ = when;
  MarkScheduleChanged();
}

void TaskProperties::SetScheduledTimeToNow() { SetScheduledTime(services_.now()); }

std::string& TaskProperties::BoxText(NumericBox box) {
  switch (box) {
    case NumericBox::kRepeatCount:
      return repeat_.count;
    case NumericBox::kHours:
      return repeat_.hours;
    case NumericBox::kMinutes:
      return repeat_.minutes;
    case NumericBox::kQueuePriority:
      break;
  }
  return queue_priority_;
}

bool TaskProperties::EditNumericBox(NumericBox box, std::string_view text) {
  std::string& shown = BoxText(box);
  if (!AllDigits(text)) return false;
  if (text.size() > NumericBoxWidth(box) && text.size() >= shown.size()) return false;
  if (text == shown) return true;
  shown = text;
  if (box == NumericBox::kQueuePriority) {
    changed_ = queue_priority_changed_ = true;
  } else {
    MarkScheduleChanged();
  }
  return true;
}

void TaskProperties::LeaveNumericBox(NumericBox box) {
  if (BoxText(box).empty()) EditNumericBox(box, "0");
}

bool TaskProperties::TickMonthDay(int day, bool ticked) {
  if (day < 1 || day > 31) return false;
  repeat_.month_days[day - 1] = ticked;
  MarkScheduleChanged();
  return true;
}

bool TaskProperties::TickWeekDay(int day, bool ticked) {
  if (day < 0 || day > 6) return false;
  repeat_.week_days[day] = ticked;
  MarkScheduleChanged();
  return true;
}

bool TaskProperties::ChooseDayMode(std::string_view key) {
  if (!IsDayModeKey(key)) return false;
  repeat_.day_mode = key;
  MarkScheduleChanged();
  return true;
}

bool TaskProperties::ChooseCpu(std::string_view key) {
  if (!cpu_list_.SelectKey(key)) return false;
  cpu_chosen_ = true;
  MarkChanged();
  return true;
}

bool TaskProperties::EditDependency(std::string_view text) {
  if (text.size() > kDependencyTypingLimit && text.size() >= dependency_.size()) return false;
  if (text == dependency_) return true;
  dependency_ = text;
  changed_ = dependency_changed_ = true;
  return true;
}

void TaskProperties::Save() {
  TaskRow row(services_.tables, task_key_);
  // Only a priority the operator picked is sent: a CPU cell that names no
  // list item shows "Normal 2", which must not become the task's priority
  // because some other field was edited.
  const std::optional<std::int32_t> cpu = cpu_list_.SelectedCode();
  if (cpu_chosen_ && cpu && *cpu != loaded_cpu_ && services_.set_priority) {
    Try([&] { services_.set_priority(task_key_, *cpu); });
  }
  // The engine marks a dependency released ("$name") when its task
  // completes; writing back the text loaded before that would make this
  // task wait for a run that has already happened.
  if (dependency_changed_ && dependency_ != loaded_dependency_) {
    Try([&] { row.SetDependency(dependency_); });
  }
  if (queue_priority_changed_) {
    const std::int64_t priority = std::min(BoxNumber(queue_priority_), kMaxQueuePriority);
    Try([&] { row.SetQueuePriority(priority); });
    queue_priority_changed_ = false;
  }
  if (schedule_changed_) {
    Try([&] { row.SetSchTime(scheduled_time_); });
    Try([&] { row.SetRepeatRule(WriteRepeatText(repeat_)); });
    // "0" is a new task's next run time: the next dispatch tick computes the
    // next run afresh from SchTime and Repeat.
    Try([&] { row.ClearCurRepeat(); });
    schedule_changed_ = false;
  }
  Try([&] { services_.refresh_view(); });
  Try([&] { services_.save_queue_database(); });
}

bool TaskProperties::Ok() {
  refusal_.clear();
  if (schedule_changed_) {
    // Saved, such a rule would leave the task waiting for ever, with only a
    // line in the server log to tell of it.
    try {
      (void)ParseRepeatRule(WriteRepeatText(repeat_));
    } catch (const VxError& error) {
      refusal_ = error.description();
      return false;
    }
  }
  if (changed_) Save();
  return true;
}

void TaskProperties::ClickToolbar(std::string_view key) {
  if (key == "General") {
    pane_ = PropertiesPane::kGeneral;
  } else if (key == "Report" || key == "Diag") {
    viewer_text_ = LoadTaskReportFile(key == "Report");
    pane_ = PropertiesPane::kViewer;
  }
}

std::string TaskProperties::LoadTaskReportFile(bool is_report) const {
  std::string folder;
  std::string name;
  try {
    const TaskRowReader row(services_.tables, task_key_);
    folder = row.RunFolder();
    name = is_report ? row.ReportName() + ".txt" : std::string(kDiagnosticFileName);
  } catch (const std::exception&) {
  }
  const std::string path = WithTrailingSeparator(folder) + name;
  const std::string not_available = "File \"" + path + "\" Is Not Available.";
  // The names come from a task file: the server, running as root, shows
  // only a plain file of the task's own run folder below the queue root,
  // reached without links.
  std::string rel;
  if (services_.fs == nullptr || folder.empty() ||
      !engine::QueueRelative(*services_.fs, folder, &rel) || !IsPlainRelativePath(rel) ||
      !IsPlainRelativePath(name) || name.find('/') != std::string::npos) {
    return not_available;
  }
  std::string bytes;
  InputFileInfo info;
  if (!services_.fs->ReadFile(rel + "/" + name, kMaxViewerBytes, &bytes, &info).ok()) {
    return not_available;
  }
  return bytes;
}

}  // namespace vx::window
