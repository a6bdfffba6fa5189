/*
 * Checks how the task properties model turns a task's cells into control values and writes edits
 * back when OK is pressed. The window tests load a task by its key, edit it, press OK and compare
 * the row, the recorded priority calls and the number of saves. Load has to come first, because OK
 * judges edits against the loaded values. Later tests use the engine's own priority path, run the
 * dispatch check on a rescheduled task, and view report files in a temporary queue folder.
 */
#include "window/task_properties.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/task_control.h"
#include "platform/path.h"
#include "store/value_formats.h"
#include "support/temp_settings_store.h"
#include "support/engine_log.h"
#include "support/queue_database_fixture.h"
#include "support/sample_queue.h"
#include "tests/window/edited_task_fixture.h"

namespace vx::window {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;
using vx::testing::AddSampleTask;
using vx::testing::SampleTaskKey;

TEST(RepeatControlsTest, ReadsEachFieldByPosition) {
  RepeatControls sunday;
  // The rule stores four count digits, but the control holds 3 without its leading zeros, while
  // the hours keep theirs as 02.
  sunday.count = "3";
  sunday.week_days[0] = true;
  sunday.hours = "02";
  sunday.minutes = "30";
  sunday.day_mode = "WD";
  RepeatControls days_and_zeros;
  // Both arrays count from zero, so month_days[0] and [30] are the first and the thirty-first, and
  // week_days[6] is the last weekday position. The count is not set here: 0000 must read as the
  // same content an untouched control has.
  days_and_zeros.month_days[0] = days_and_zeros.month_days[30] = true;
  days_and_zeros.week_days[6] = true;
  days_and_zeros.hours = "05";
  days_and_zeros.minutes = "00";
  days_and_zeros.day_mode = "SSH";
  const std::string month_ends = "X" + std::string(29, ' ') + "X";
  const std::vector<std::pair<std::string, RepeatControls>> cases = {
      {kSundayRule, sunday},
      {"0000" + month_ends + std::string(6, ' ') + "X" + "0500SSH", days_and_zeros},
      // Nothing reads: every control keeps its first content, day mode "ED".
      {"", RepeatControls{}},
      {"00a1" + std::string(38, ' ') + "0x00wd",
       [] {
         // Each field is judged alone. The count 00a1 and the hours 0x do not read, and wd in
         // small letters is no day mode, so those keep their first content; the minutes 00 do read
         // and are taken.
         RepeatControls c;
         c.minutes = "00";
         return c;
       }()},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ReadRepeatControls(text), expected) << '"' << text << '"';
  }
}

TEST(RepeatControlsTest, WritesFixedPositionsWithEmptyBoxesAsZero) {
  RepeatControls seven;
  seven.count = "7";
  seven.hours = "5";
  seven.minutes = "";
  // The writer pads as it goes: 7 becomes 0007, 5 becomes 05, the emptied minutes become 00, and
  // the untouched day mode gives ED.
  const std::string written = WriteRepeatText(seven);
  EXPECT_EQ(written, "0007" + std::string(38, ' ') + "0500ED");
  // Hours and minutes start at position 42, after 4 count digits, 31 month days and 7 weekdays. A
  // shift in any earlier part would move them.
  EXPECT_EQ(written.substr(42, 4), "0500");
  EXPECT_EQ(WriteRepeatText(ReadRepeatControls(kSundayRule)), kSundayRule);
}

// A window over a sample task whose priority calls are recorded.
class TaskPropertiesTest : public EditedTaskFixture {
 protected:
  void SetUp() override {
    tables_.DefineColumns();
    AddTask(42);
  }
  TaskPropertiesServices Services() { return RecordingServices("2024-03-05 08:00:00"); }
};

TEST_F(TaskPropertiesTest, LoadShowsTheCellsWithFlagsCleared) {
  TaskProperties window(Services());
  EXPECT_EQ(window.caption(), "Properties");
  window.Load(key_);
  EXPECT_EQ(window.caption(), key_);
  EXPECT_EQ(window.repeat(), ReadRepeatControls(kSundayRule));
  EXPECT_EQ(window.dependency(), "BACKUP");
  EXPECT_EQ(window.queue_priority(), "100");
  EXPECT_EQ(window.cpu_list().SelectedKey(), "P05");
  ASSERT_EQ(window.cpu_list().items().size(), 42u);  // RealTime offered here
  EXPECT_EQ(window.cpu_list().items().back().text, "RealTime 6");
  EXPECT_EQ(FormatDateTime(window.scheduled_time()), "2024-03-05 08:00:00");
  EXPECT_EQ(window.pane(), PropertiesPane::kGeneral);
  // Filling the controls must not count as editing; otherwise a bare OK would write cells back.
  EXPECT_FALSE(window.changed() || window.schedule_changed() || window.queue_priority_changed() ||
               window.dependency_changed());
}

TEST_F(TaskPropertiesTest, CellsThatDoNotReadLeaveTheControlsAsTheyWere) {
  Set("Repeat", "");
  Set("CPU", "x");
  Set("Queue Priority", "abc");
  Set("SchTime", "soon");
  TaskProperties window(Services());
  window.Load(key_);
  EXPECT_EQ(window.repeat().day_mode, "ED");
  // P22 is the item a freshly filled list has selected, and an unreadable cell does not move it.
  EXPECT_EQ(window.cpu_list().SelectedKey(), "P22");
  EXPECT_EQ(window.queue_priority(), "");
  EXPECT_EQ(FormatDateTime(window.scheduled_time()), "2024-03-05 08:00:00");  // the pickers' now
  // A schedule save stores the mode shown.
  ASSERT_TRUE(window.EditNumericBox(NumericBox::kMinutes, "15"));
  EXPECT_TRUE(window.Ok());
  EXPECT_EQ(Get("Repeat"), "0000" + std::string(38, ' ') + "0015ED");
}

// The page shows the priority the engine runs the task at, however the
// cell spells it: picking that same item again sends nothing to the engine.
TEST_F(TaskPropertiesTest, ShowsTheCpuPriorityAsTheEngineReadsTheCell) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"05", "P05"}, {"5", "P05"}, {" 41 ", "P41"}, {"41.4", "P41"}};
  for (const auto& [cell, key] : cases) {
    Set("CPU", cell);
    TaskProperties window(Services());
    window.Load(key_);
    EXPECT_EQ(window.cpu_list().SelectedKey(), key) << '"' << cell << '"';
    // The choice is compared with the priority read from the cell, not with its spelling. 41.4
    // reads as 41, equal to P41, so OK has nothing to send.
    ASSERT_TRUE(window.ChooseCpu(key));
    EXPECT_TRUE(window.Ok());
    EXPECT_EQ(priority_calls_, std::vector<std::string>{}) << '"' << cell << '"';
    priority_calls_.clear();
  }
}

TEST_F(TaskPropertiesTest, OkRefusesARepeatCountWithoutDaysOrInterval) {
  TaskProperties window(Services());
  window.Load(key_);
  // The loaded rule ticks only this weekday and no month day, so clearing it and zeroing the
  // interval leaves a count of 3 with nothing to repeat on.
  ASSERT_TRUE(window.TickWeekDay(0, false));
  ASSERT_TRUE(window.EditNumericBox(NumericBox::kHours, "0"));
  ASSERT_TRUE(window.EditNumericBox(NumericBox::kMinutes, "0"));
  ASSERT_TRUE(window.EditDependency("OTHER"));
  const std::map<std::string, std::string> before = Cells();
  EXPECT_FALSE(window.Ok());
  EXPECT_NE(window.refusal(), "");
  EXPECT_EQ(Cells(), before);
  // With an interval it is a rule the scheduler walks.
  ASSERT_TRUE(window.EditNumericBox(NumericBox::kMinutes, "10"));
  // The refused window keeps its edits, so one more change is enough: this OK stores the
  // dependency typed before the refusal as well.
  EXPECT_TRUE(window.Ok());
  EXPECT_EQ(window.refusal(), "");
  EXPECT_EQ(Get("Repeat"), "0003" + std::string(38, ' ') + "0010WD");
  EXPECT_EQ(Get("Dependency"), "OTHER");
}

// Each case edits a freshly loaded window, presses OK and names the cells
// and priority calls that must differ from the loaded task.
TEST_F(TaskPropertiesTest, SaveWritesOnlyWhatTheOperatorChanged) {
  struct Case {
    std::string name;
    std::function<void(TaskProperties&)> edit;
    std::map<std::string, std::string> changed_cells;
    // A CPU choice appears here and not in changed_cells, because the window hands it to
    // set_priority and the recorder leaves the CPU cell alone.
    std::vector<int> priorities;  // sent through set_priority
  };
  // The now case lists CurRepeat alone, since the clock equals the SchTime already loaded. A
  // schedule edit puts 0 there even when the time comes out the same.
  const std::vector<Case> cases = {
      {"nothing", [](TaskProperties&) {}, {}, {}},
      {"dependency only",
       [](TaskProperties& w) { ASSERT_TRUE(w.EditDependency("RESTORE")); },
       {{"Dependency", "RESTORE"}},
       {}},
      {"cpu only", [](TaskProperties& w) { ASSERT_TRUE(w.ChooseCpu("P41")); }, {}, {41}},
      {"cpu chosen back to the loaded one",
       [](TaskProperties& w) {
         ASSERT_TRUE(w.ChooseCpu("P30"));
         ASSERT_TRUE(w.ChooseCpu("P05"));
         // changed() stays set once something was edited, even back to the loaded value. The queue
         // is therefore saved once, with no priority call.
         EXPECT_TRUE(w.changed());
       },
       {},
       {}},
      {"queue priority padded",
       [](TaskProperties& w) { ASSERT_TRUE(w.EditNumericBox(NumericBox::kQueuePriority, "7")); },
       {{"Queue Priority", "000007"}},
       {}},
      {"queue priority of six digits",
       [](TaskProperties& w) {
         ASSERT_TRUE(w.EditNumericBox(NumericBox::kQueuePriority, "999999"));
         EXPECT_FALSE(w.EditNumericBox(NumericBox::kQueuePriority, "1000000"));
       },
       {{"Queue Priority", "999999"}},
       {}},
      {"queue priority emptied and left",
       [](TaskProperties& w) {
         // An empty box is allowed while typing; leaving it turns the text into 0, which is stored
         // padded as 000000.
         ASSERT_TRUE(w.EditNumericBox(NumericBox::kQueuePriority, ""));
         w.LeaveNumericBox(NumericBox::kQueuePriority);
         EXPECT_EQ(w.queue_priority(), "0");
       },
       {{"Queue Priority", "000000"}},
       {}},
      {"schedule moved",
       [](TaskProperties& w) { w.SetScheduledTime(ParseDate("2024-04-01 06:30:15")); },
       {{"SchTime", "2024-04-01 06:30:15"}, {"CurRepeat", "0"}},
       {}},
      {"now", [](TaskProperties& w) { w.SetScheduledTimeToNow(); }, {{"CurRepeat", "0"}}, {}},
      {"repetition edited",
       [](TaskProperties& w) {
         ASSERT_TRUE(w.EditNumericBox(NumericBox::kRepeatCount, "7"));
         ASSERT_TRUE(w.EditNumericBox(NumericBox::kHours, "5"));
         ASSERT_TRUE(w.EditNumericBox(NumericBox::kMinutes, ""));
         // Month days are passed from 1 and weekdays from 0. Day 31 lands after 30 blanks, and the
         // cleared weekday leaves seven blanks before 0500.
         ASSERT_TRUE(w.TickMonthDay(31, true));
         ASSERT_TRUE(w.TickWeekDay(0, false));
         ASSERT_TRUE(w.ChooseDayMode("SSH"));
       },
       {{"Repeat", "0007" + std::string(30, ' ') + "X" + std::string(7, ' ') + "0500SSH"},
        {"CurRepeat", "0"}},
       {}},
  };
  int number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own row, numbered from 101, so no case loads cells saved by the one
    // before.
    AddTask(++number);
    priority_calls_.clear();
    saves_ = 0;
    TaskProperties window(Services());
    window.Load(key_);
    std::map<std::string, std::string> expected = Cells();
    c.edit(window);
    // Taken before OK, since a save clears edit flags such as schedule_changed.
    const bool edited = window.changed();
    EXPECT_TRUE(window.Ok());
    EXPECT_EQ(saves_, edited ? 1 : 0) << "an OK that changed something saves the queue once";
    // The row as loaded plus the listed cells must equal the row now, so a stray write to another
    // cell fails the case.
    for (const auto& [column, value] : c.changed_cells) expected[column] = value;
    EXPECT_EQ(Cells(), expected);
    std::vector<std::string> calls;
    for (int cpu : c.priorities) calls.push_back(key_ + "=" + std::to_string(cpu));
    EXPECT_EQ(priority_calls_, calls);
    EXPECT_FALSE(window.schedule_changed() || window.queue_priority_changed());
  }
}

TEST_F(TaskPropertiesTest, AReleaseWhileOpenSurvivesASaveOfOtherEdits) {
  TaskProperties window(Services());
  window.Load(key_);
  // An unrelated edit makes OK save, so the test shows the dependency is left out of that save.
  ASSERT_TRUE(window.ChooseCpu("P41"));
  Set("Dependency", "$BACKUP");  // the task it waits for completes meanwhile
  window.Ok();
  EXPECT_EQ(Get("Dependency"), "$BACKUP");
  // Typed back to what was loaded counts as no edit either.
  TaskProperties again(Services());
  Set("Dependency", "BACKUP");
  again.Load(key_);
  // EditDependency receives the whole text of the box. What counts at OK is the difference from
  // the loaded text, so typing back to it leaves the released cell alone.
  ASSERT_TRUE(again.EditDependency("BACKU"));
  ASSERT_TRUE(again.EditDependency("BACKUP"));
  Set("Dependency", "$BACKUP");
  again.Ok();
  EXPECT_EQ(Get("Dependency"), "$BACKUP");
}

TEST_F(TaskPropertiesTest, BoxesRefuseWhatCannotBeTyped) {
  TaskProperties window(Services());
  window.Load(key_);
  struct Case {
    NumericBox box;
    const char* text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {NumericBox::kRepeatCount, "9999", true},     {NumericBox::kRepeatCount, "10000", false},
      {NumericBox::kRepeatCount, "1a", false},      {NumericBox::kHours, "99", true},
      {NumericBox::kHours, "100", false},           {NumericBox::kMinutes, "-1", false},
      {NumericBox::kQueuePriority, "123456", true}, {NumericBox::kQueuePriority, "1234567", false},
      {NumericBox::kQueuePriority, "1 2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window.EditNumericBox(c.box, c.text), c.accepted) << c.text;
  }
  EXPECT_EQ(window.queue_priority(), "123456");
  EXPECT_TRUE(window.EditDependency("ABCDEFGH"));
  EXPECT_FALSE(window.EditDependency("ABCDEFGHI"));
  EXPECT_FALSE(window.TickMonthDay(32, true));
  EXPECT_FALSE(window.TickWeekDay(7, true));
  EXPECT_FALSE(window.ChooseDayMode("XX"));
  EXPECT_FALSE(window.ChooseCpu("P57"));
  EXPECT_EQ(window.repeat().day_mode, "WD");
  EXPECT_EQ(window.cpu_list().SelectedKey(), "P05");
}

TEST_F(TaskPropertiesTest, LongerLoadedTextsCanBeShortenedAndAreNeverStoredLonger) {
  Set("Queue Priority", "12345678");
  Set("Dependency", "$LONGNAME");
  TaskProperties window(Services());
  window.Load(key_);
  EXPECT_FALSE(window.EditDependency("$LONGNAMEX"));
  EXPECT_TRUE(window.EditDependency("LONGNAME"));
  // Seven digits pass although typing is limited to six, because the loaded text had eight and the
  // box may shrink step by step. The save caps the value: 1234567 becomes 999999, not its first
  // six digits.
  EXPECT_TRUE(window.EditNumericBox(NumericBox::kQueuePriority, "1234567"));
  window.Ok();
  EXPECT_EQ(Get("Queue Priority"), "999999");
  EXPECT_EQ(Get("Dependency"), "LONGNAME");
}

TEST_F(TaskPropertiesTest, ARowGoneWhileOpenMakesOkChangeNothing) {
  TaskProperties window(Services());
  window.Load(key_);
  ASSERT_TRUE(window.EditDependency("OTHER"));
  ASSERT_TRUE(window.EditNumericBox(NumericBox::kQueuePriority, "5"));
  window.SetScheduledTimeToNow();
  tables_.TaskTable().RemoveRow(key_);
  // With the row removed the save must not bring it back; the refresh still runs once.
  window.Ok();
  EXPECT_FALSE(tables_.ItemExists(kTasks, key_));
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(TaskPropertiesTest, APriorityChangeGoesThroughTheEngine) {
  engine::RunnerSlots slots;
  ResourceClasses classes = DefaultResourceClasses();
  std::vector<std::string> log;
  vx::testing::RecordingLog server_log(log);
  struct DefaultSettings final : engine::StepStartSettingsReader {
    engine::StepStartSettings ReadStepStartSettings() const override { return {}; }
  } settings;
  const FakeClock clock(ParseDate("2024-03-05 08:00:00"));
  engine::StepStartContext ctx{.tables = tables_,
                               .slots = slots,
                               .launch = engine::RunnerLaunch{},
                               .classes = classes,
                               .clock = clock,
                               .services = {.settings = &settings, .log = &server_log}};
  TaskPropertiesServices services = Services();
  // Replaces the recorder with the engine's own path, so here the CPU cell is written.
  services.set_priority = PriorityThroughEngine(ctx);

  TaskProperties waiting(services);
  waiting.Load(key_);
  ASSERT_TRUE(waiting.ChooseCpu("P41"));
  waiting.Ok();
  EXPECT_EQ(Get("CPU"), "41");
  EXPECT_TRUE(log.empty());

  // A running task's runner is told; one that cannot be reached is logged
  // by the engine and the cell still takes the choice.
  Set("JobIndex", "1");
  TaskProperties running(services);
  running.Load(key_);
  ASSERT_TRUE(running.ChooseCpu("P56"));
  running.Ok();
  EXPECT_EQ(Get("CPU"), "56");
  ASSERT_EQ(log.size(), 1u);
  // rfind from position 0 returns 0 only when the line starts with this text, so whatever follows
  // is not compared.
  EXPECT_EQ(log[0].rfind("Error occurred while setting the task priority (" + key_ + ")!", 0), 0u);
}

// The schedule cells a save writes are those the dispatch tick reads: a
// task remembered as not due becomes ready once its schedule is moved.
class TaskPropertiesDispatchTest : public vx::testing::QueueDatabaseTest {};

// No window shows the queue's changes here.
class UnwatchedQueue final : public engine::QueueWatcher {
 public:
  void QueueChanged(engine::QueueChange) override {}
};

TEST_F(TaskPropertiesDispatchTest, AMovedScheduleTakesEffectAtTheNextTick) {
  AddSampleTask(tables_, 7, "Report", 1);
  const std::string key = SampleTaskKey(7, "Report");
  tables_.SetListValue(kTasks, key, "SchTime", "2024-03-06 08:00:00");
  UnwatchedQueue unwatched;
  engine::RunnerSlots slots;
  std::vector<std::string> logged;
  vx::testing::RecordingLog log(logged);
  struct NoPause final : engine::ThreadPause {
    void Pause(std::chrono::milliseconds) override {}
  } no_pause;
  const ServerLogWriter calendar_log(clock_);  // the calendar has no file to fault
  NonWorkingDayCache calendar(clock_, calendar_log);
  engine::TaskControlContext ctx{.tables = tables_,
                                 .database = db_,
                                 .watcher = unwatched,
                                 .slots = slots,
                                 .clock = clock_,
                                 .calendar = calendar,
                                 .services = {},
                                 .log = log,
                                 .pause = no_pause};
  ASSERT_FALSE(engine::CheckWaitingTask(ctx, key));  // due tomorrow

  TaskPropertiesServices services(tables_, clock_);
  TaskProperties window(services);
  window.Load(key);
  // Moves the task from the sixth to a time already past for the fixture's clock. The 0 that OK
  // leaves in CurRepeat drops the remembered run, so the next check goes by the new SchTime.
  window.SetScheduledTime(ParseDate("2024-03-05 07:59:30"));
  window.Ok();
  EXPECT_EQ(tables_.GetListValue(kTasks, key, "CurRepeat"), "0");
  EXPECT_TRUE(engine::CheckWaitingTask(ctx, key));
  EXPECT_EQ(tables_.GetListValue(kTasks, key, "Status"), "Ready");
}

// The viewer over a real queue folder.
class TaskPropertiesViewerTest : public TaskPropertiesTest {
 protected:
  void SetUp() override {
    // The base comes first, because the RF and JobReport cells set below belong to the task it
    // adds.
    TaskPropertiesTest::SetUp();
    char pattern[] = "/tmp/vx-props-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ASSERT_TRUE(QueueFs::Open(root_, &fs_).ok());
    run_folder_ = root_ + "/$LOCALS$/alice/Nightly/000042";
    std::filesystem::create_directories(run_folder_);
    Set("RF", run_folder_);
    Set("JobReport", "Nightly");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Opens a new window on every call, so cells changed since the last one are loaded again.
  std::string Shown(const char* button) {
    TaskPropertiesServices services = Services();
    services.fs = &fs_;
    TaskProperties window(services);
    window.Load(key_);
    window.ClickToolbar(button);
    EXPECT_EQ(window.pane(), PropertiesPane::kViewer);
    return window.viewer_text();
  }

  std::string root_;
  std::string run_folder_;
  QueueFs fs_;
};

TEST_F(TaskPropertiesViewerTest, ShowsTheReportAndTheRunnersDiagnosticFile) {
  vx::testing::WriteFileBytes(run_folder_ + "/Nightly.txt", "report\r\n");
  vx::testing::WriteFileBytes(run_folder_ + "/DIAG1.txt", "console\r\n");
  EXPECT_EQ(Shown("Report"), "report\r\n");
  EXPECT_EQ(Shown("Diag"), "console\r\n");
}

TEST_F(TaskPropertiesViewerTest, AMissingOrForeignFileIsNotAvailable) {
  EXPECT_EQ(Shown("Diag"), "File \"" + run_folder_ + "/DIAG1.txt\" Is Not Available.");
  vx::testing::WriteFileBytes(root_ + "/secret.txt", "secret");
  // Four steps up from the run folder reach root_, where secret.txt does exist, and the third case
  // reaches the same file through RF. The answer there must rest on where the path leads, not on
  // whether the file is present.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {run_folder_, "../../../../secret"},  // a report name leading out
      {"/etc", "passwd"},                   // a run folder outside the queue
      {root_ + "/$LOCALS$/../", "secret"},
  };
  for (const auto& [rf, report] : cases) {
    Set("RF", rf);
    Set("JobReport", report);
    EXPECT_EQ(Shown("Report"),
              "File \"" + WithTrailingSeparator(rf) + report + ".txt\" Is Not Available.")
        << rf << " " << report;
  }
  Set("RF", run_folder_);
  Set("JobReport", "Nightly");
  // The cells are proper again and the name is the expected one; the link alone must cause the
  // refusal, though its target lies inside the queue folder.
  std::filesystem::create_symlink(root_ + "/secret.txt", run_folder_ + "/Nightly.txt");
  EXPECT_EQ(Shown("Report"), "File \"" + run_folder_ + "/Nightly.txt\" Is Not Available.");
}

}  // namespace
}  // namespace vx::window
