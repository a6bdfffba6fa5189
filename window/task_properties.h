// The task properties window without its widgets: one task's schedule,
// repetition, dependency, queue priority and CPU priority loaded from the
// task table, the operator's edits with the flags they raise, the save that
// writes back only what the operator changed, and the texts of the report
// and diagnostic viewer. The Qt window binds its controls to this model.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/step_start.h"
#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "store/queue_tables.h"
#include "window/cpu_priority_list.h"

namespace vx::window {

// A day mode of the repetition rule: its key as stored and its list text.
struct DayModeItem {
  std::string_view key;
  std::string_view text;
};
// The day modes in list order ("WDH" keeps its misspelt text).
inline constexpr std::array<DayModeItem, 5> kDayModes = {{
    {"ED", "Every Day"},
    {"WD", "Working Day"},
    {"WDH", "Working Day Exept Holidays"},
    {"SS", "Saturday And Sunday"},
    {"SSH", "Saturday, Sunday And Holidays"},
}};

// The name of the diagnostic file that the runner writes into the run folder.
inline constexpr std::string_view kDiagnosticFileName = "DIAG1.txt";

// The Repeat cell as the window's controls hold it.
struct RepeatControls {
  std::string count = "0";     // runs, at most 4 digits
  std::bitset<31> month_days;  // bit d-1 ticks day d
  std::bitset<7> week_days;    // bit 0 Sunday to bit 6 Saturday
  std::string hours = "0";     // at most 2 digits
  std::string minutes = "0";   // at most 2 digits
  std::string day_mode = "ED";
  bool operator==(const RepeatControls&) const = default;
};

// The controls for a Repeat text; a field that does not read (too short, not
// digits, an unknown day mode) keeps what `shown` held.
RepeatControls ReadRepeatControls(std::string_view repeat, RepeatControls shown = {});
// The Repeat text the controls stand for; an empty box counts as 0.
std::string WriteRepeatText(const RepeatControls& controls);

// The window's four numeric boxes.
enum class NumericBox { kRepeatCount, kHours, kMinutes, kQueuePriority };
// The most digits a box takes; a queue priority is held in six digits
// everywhere, so that ordering by its text is ordering by its number.
std::size_t NumericBoxWidth(NumericBox box);
// The most characters the operator can type into the dependency box.
inline constexpr std::size_t kDependencyTypingLimit = 8;

// Which pane the window shows.
enum class PropertiesPane { kGeneral, kViewer };

// What the window works on.
struct TaskPropertiesServices {
  // clock gives now by default and must outlive the services.
  TaskPropertiesServices(QueueTables& tables_in, const Clock& clock)
      : tables(tables_in), now([&clock] { return clock.Now(); }) {}

  QueueTables& tables;
  // The queue folder the report and diagnostic files are read from; null: none can be.
  const QueueFs* fs = nullptr;
  // Gives the present moment for "<< Now >>" and the pickers' first value.
  std::function<DateTime()> now;
  // Sets a task's CPU priority (also its running step's).
  std::function<void(std::string_view task_key, std::int32_t cpu)> set_priority;
  // Redisplays the queue lists after a save.
  std::function<void()> refresh_view = [] {};
  // Saves the queue database after a save, so that the edits survive a crash.
  std::function<void()> save_queue_database = [] {};
};

// A set_priority that goes through the engine, which tells a running task's runner.
std::function<void(std::string_view, std::int32_t)> PriorityThroughEngine(
    engine::StepStartContext& ctx);

class TaskProperties {
 public:
  explicit TaskProperties(TaskPropertiesServices services);

  // Loads the task into the controls and shows the property page; a cell
  // that does not read leaves its control as it was. All flags end cleared.
  void Load(std::string_view task_key);

  // ---- Controls as shown ----
  const std::string& caption() const { return caption_; }
  const RepeatControls& repeat() const { return repeat_; }
  DateTime scheduled_time() const { return scheduled_time_; }
  const std::string& dependency() const { return dependency_; }
  const std::string& queue_priority() const { return queue_priority_; }
  // The CPU priority list, RealTime included, and its selection.
  const CpuPriorityList& cpu_list() const { return cpu_list_; }
  PropertiesPane pane() const { return pane_; }
  const std::string& viewer_text() const { return viewer_text_; }

  // ---- Flags ----
  bool changed() const { return changed_; }
  bool schedule_changed() const { return schedule_changed_; }
  bool queue_priority_changed() const { return queue_priority_changed_; }
  bool dependency_changed() const { return dependency_changed_; }

  // ---- Operator edits; a refused edit leaves the control and the flags ----
  // The date and time pickers together.
  void SetScheduledTime(DateTime when);
  // "<< Now >>".
  void SetScheduledTimeToNow();
  // A numeric box's new text; refused unless digits only and within the
  // box's width (a box loaded longer may still be shortened).
  bool EditNumericBox(NumericBox box, std::string_view text);
  // The focus leaves a numeric box: an empty box becomes "0".
  void LeaveNumericBox(NumericBox box);
  // Ticks or unticks day 1 to 31 of the month; refused out of range.
  bool TickMonthDay(int day, bool ticked);
  // Ticks or unticks a week day, 0 Sunday to 6 Saturday; refused out of range.
  bool TickWeekDay(int day, bool ticked);
  // Chooses a day mode by key; refused for a key not in the list.
  bool ChooseDayMode(std::string_view key);
  // Chooses a CPU priority by key ("P22"); refused for a key not in the list.
  bool ChooseCpu(std::string_view key);
  // The dependency box's new text; refused beyond the typing limit.
  bool EditDependency(std::string_view text);

  // Writes back what the operator changed: the CPU priority (through
  // set_priority, when it differs from the loaded one), the dependency, the
  // queue priority, and the schedule with CurRepeat "0" so that the next
  // dispatch tick computes the next run afresh; then refreshes the view and
  // saves the queue database once. A write that fails (the row is gone) is
  // skipped and the others go on.
  void Save();
  // OK: saves when anything changed and gives true (the window closes).
  // A repetition the scheduler could not walk (a count with neither days
  // nor an interval) is refused instead: nothing is saved, refusal() says
  // why and false keeps the window open.
  bool Ok();
  // Why the last OK was refused; "" when it was not.
  const std::string& refusal() const { return refusal_; }

  // A toolbar button by key: "General" shows the property page, "Report"
  // and "Diag" load the report or diagnostic file into the viewer.
  void ClickToolbar(std::string_view key);
  // The report (true) or diagnostic (false) file's bytes, or the
  // "Is Not Available." text.
  std::string LoadTaskReportFile(bool is_report) const;

 private:
  std::string& BoxText(NumericBox box);
  void MarkChanged();
  void MarkScheduleChanged();

  TaskPropertiesServices services_;
  std::string task_key_;
  std::string caption_ = "Properties";
  RepeatControls repeat_;
  DateTime scheduled_time_;
  std::string loaded_dependency_;
  std::string dependency_;
  std::string queue_priority_;
  CpuPriorityList cpu_list_;
  std::int32_t loaded_cpu_ = 0;
  bool cpu_chosen_ = false;
  PropertiesPane pane_ = PropertiesPane::kGeneral;
  std::string viewer_text_;
  std::string refusal_;
  bool changed_ = false;
  bool schedule_changed_ = false;
  bool queue_priority_changed_ = false;
  bool dependency_changed_ = false;
};

}  // namespace vx::window
