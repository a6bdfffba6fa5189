/*
 * Checks the typed accessors of task and step rows against the cell text in the tables. A setter
 * writes through TaskRow or StepRow, the test reads the raw cell with GetListValue, and a getter
 * turns the same cell back into a value. Other tests go the opposite way: they plant odd text in a
 * cell and compare the error number or empty result of each reader. Each test gets fresh tables
 * from the fixture, but the cases inside one test share a row.
 */
#include "store/task_rows.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/value_formats.h"
#include "store/vx_error.h"
#include "support/temp_settings_store.h"

namespace vx {
namespace {

constexpr auto kTasks = ListSelector::kTaskTable;
constexpr auto kSteps = ListSelector::kStepTable;
constexpr std::string_view kTask = "0001";

// One task with one step in tables of the fixed columns.
class TaskRowsTest : public ::testing::Test {
 protected:
  TaskRowsTest() {
    // Columns come first because the tests address cells by column name. The step key is built
    // from the task key and the step number, and StepText makes the same call, so both reach the
    // same row.
    tables_.DefineColumns();
    tables_.TaskTable().AddRow(std::string(kTask), "Nightly");
    tables_.StepTable().AddRow(StepRowKey(kTask, 1), "1");
  }

  std::string TaskText(std::string_view column) const {
    return tables_.GetListValue(kTasks, kTask, column);
  }
  std::string StepText(std::string_view column) const {
    return tables_.GetListValue(kSteps, StepRowKey(kTask, 1), column);
  }

  // The error number a read raises; 0 when it raises none.
  static int Raised(const std::function<void()>& read) {
    // Only VxError is turned into a number. Another exception type leaves the function and fails
    // the test, so it cannot be mistaken for a result of 0.
    try {
      read();
    } catch (const VxError& error) {
      return error.number();
    }
    return 0;
  }

  testing::TempSettingsStore settings_;
  // Built from settings_, so it must stay declared after it: members are constructed in
  // declaration order and destroyed in reverse.
  QueueTables tables_{settings_.settings()};
};

// Each setter writes the text the stored files have always held, and the
// typed getter reads it back.
TEST_F(TaskRowsTest, TaskSettersWriteTheStoredTextAndReadBack) {
  struct Case {
    std::string_view column;
    std::function<void(TaskRow&)> set;
    std::string_view text;
    std::function<std::int64_t(const TaskRowReader&)> read;
    std::int64_t value;
  };
  const DateTime when = ParseDate("2026-03-04 05:06:07");
  // Padding sets a minimum width and does not cut: CurStep 3 becomes "0003", while 12345 keeps its
  // five digits. A minus sign stands outside the two digits of JobRC, so -1 gives "-01". For TCPU,
  // 90,061,001 ms is 86,400,000 + 3,600,000 + 60,000 + 1,000 + 1, one of each unit from days to
  // milliseconds, hence "1:01:01:01:001"; a negative time is stored as zero. Units of
  // 3,000,000,000 pass the signed 32-bit limit and need the wide getter.
  const std::vector<Case> cases = {
      {"JobIndex", [](TaskRow& r) { r.SetSlot(7); }, "7",
       [](const TaskRowReader& r) { return r.Slot(); }, 7},
      {"CurStep", [](TaskRow& r) { r.SetCurStep(3); }, "0003",
       [](const TaskRowReader& r) { return r.CurStep(); }, 3},
      {"CurStep", [](TaskRow& r) { r.SetCurStep(12345); }, "12345",
       [](const TaskRowReader& r) { return r.CurStepWide(); }, 12345},
      {"JobRC", [](TaskRow& r) { r.SetJobRc(5); }, "05",
       [](const TaskRowReader& r) { return r.JobRc(); }, 5},
      {"JobRC", [](TaskRow& r) { r.SetJobRc(99); }, "99",
       [](const TaskRowReader& r) { return r.JobRcWide(); }, 99},
      {"JobRC", [](TaskRow& r) { r.SetJobRc(-1); }, "-01",
       [](const TaskRowReader& r) { return r.JobRc(); }, -1},
      {"CPU", [](TaskRow& r) { r.SetCpuPriority(3); }, "03",
       [](const TaskRowReader& r) { return r.CpuPriority(); }, 3},
      {"RepCnt", [](TaskRow& r) { r.SetRepCnt(12); }, "12",
       [](const TaskRowReader& r) { return r.RepCnt(); }, 12},
      {"PeakMem", [](TaskRow& r) { r.SetPeakMem(42); }, "000000042",
       [](const TaskRowReader& r) { return *r.PeakMem(); }, 42},
      {"IO", [](TaskRow& r) { r.SetIo(42); }, "00000000000042",
       [](const TaskRowReader& r) { return *r.Io(); }, 42},
      {"Units", [](TaskRow& r) { r.SetUnits(3'000'000'000); }, "3000000000",
       [](const TaskRowReader& r) { return r.UnitsWide(); }, 3'000'000'000},
      {"TCPU", [](TaskRow& r) { r.SetCpuMillis(90'061'001); }, "1:01:01:01:001",
       [](const TaskRowReader& r) { return *r.CpuMillis(); }, 90'061'001},
      {"TCPU", [](TaskRow& r) { r.SetCpuMillis(-5); }, "0:00:00:00:000",
       [](const TaskRowReader& r) { return *r.CpuMillis(); }, 0},
      {"RepCancel", [](TaskRow& r) { r.ClearRepeatsAfterCancel(); }, "0",
       [](const TaskRowReader& r) { return r.RepeatsAfterCancel(); }, 0},
      {"ID", [](TaskRow& r) { r.SetId(42); }, "000042",
       [](const TaskRowReader& r) { return r.IdNumber(); }, 42},
      {"AllSteps", [](TaskRow& r) { r.SetAllSteps(3); }, "0003",
       [](const TaskRowReader& r) { return r.AllSteps(); }, 3},
      {"AllR", [](TaskRow& r) { r.SetRepetition(12); }, "0012",
       [](const TaskRowReader& r) { return r.RepetitionNumber(); }, 12},
      {"MaxRC", [](TaskRow& r) { r.SetMaxRc(8); }, "08",
       [](const TaskRowReader& r) { return r.MaxRcWide(); }, 8},
      {"MaxRunTime", [](TaskRow& r) { r.SetMaxRunTime(3600); }, "000003600",
       [](const TaskRowReader& r) { return *r.MaxRunTime(); }, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + std::string(c.text));
    TaskRow row(tables_, kTask);
    c.set(row);
    EXPECT_EQ(TaskText(c.column), c.text);
    EXPECT_EQ(c.read(row), c.value);
  }

  TaskRow row(tables_, kTask);
  row.SetStart(when);
  row.SetEnd(when);
  row.SetSchTime(when);
  row.SetSubTime(when);
  EXPECT_EQ(TaskText("Start"), "2026-03-04 05:06:07");
  EXPECT_EQ(row.End(), "2026-03-04 05:06:07");
  EXPECT_EQ(TaskText("SchTime"), "2026-03-04 05:06:07");
  EXPECT_EQ(TaskText("SubTime"), "2026-03-04 05:06:07");
  // Clearing differs by column: Start, End and JobIndex become empty text, while CurRepeat becomes
  // "0". Joining Start and End with a bar checks both at once, and a lone "|" means that both are
  // empty.
  row.ClearStart();
  row.ClearEnd();
  row.ClearCurRepeat();
  row.SetQueuePriority(300);
  EXPECT_EQ(TaskText("Start") + "|" + TaskText("End"), "|");
  EXPECT_EQ(TaskText("CurRepeat"), "0");
  EXPECT_EQ(TaskText("Queue Priority"), "000300");
  row.ClearSlot();
  EXPECT_EQ(TaskText("JobIndex"), "");
  EXPECT_FALSE(row.HoldsSlot());
  row.SetStatus(kStatusRunningHold);
  EXPECT_EQ(TaskText("Status"), "Running - Hold");
  EXPECT_EQ(row.Group(), StatusGroup::kRunning);
}

TEST_F(TaskRowsTest, StepSettersWriteTheStoredTextAndReadBack) {
  StepRow step(tables_, kTask, 1);
  ASSERT_TRUE(step.Exists());
  step.SetStatus(kStepCompleteCancelled);
  step.SetStepRc(7);
  step.SetPeakMem(1234);
  step.SetIo(5);
  step.SetUnits(66);
  step.SetMemUnits(3'000'000'000);
  step.SetCpuMillis(61'002);
  step.SetExecutes(true);
  step.SetBufferHeight(25);
  step.SetBufferWidth(80);
  step.SetMinRcText(" 3");
  EXPECT_EQ(StepText("Execute"), "Yes");
  EXPECT_TRUE(step.Executes());
  EXPECT_EQ(StepText("BuffHeight") + "|" + StepText("BuffWidth"), "0025|0080");
  EXPECT_EQ(step.BufferWidth(), 80);
  EXPECT_EQ(step.MinRc(), 3);
  step.SetExecutes(false);
  EXPECT_EQ(StepText("Execute"), "No");
  EXPECT_EQ(StepText("StepStatus"), "Complete - Cancelled");
  EXPECT_EQ(StepText("StepRC"), "07");
  EXPECT_EQ(StepText("SPeakMem"), "000001234");
  EXPECT_EQ(StepText("SIO"), "00000000000005");
  EXPECT_EQ(StepText("SUnits"), "000000066");
  // Ten digits, beyond a signed 32-bit integer, so MemUnits must return the value through a wider
  // type.
  EXPECT_EQ(StepText("SSMem"), "3000000000");
  EXPECT_EQ(StepText("STCPU"), "0:00:01:01:002");
  EXPECT_EQ(step.PeakMem(), 1234);
  EXPECT_EQ(step.IoWide(), 5);
  EXPECT_EQ(step.Units(), 66);
  EXPECT_EQ(step.MemUnits(), 3'000'000'000);
  EXPECT_EQ(step.CpuMillis(), 61'002);
  EXPECT_EQ(step.StepRcText(), "07");
  // A reader for a missing step can be constructed; Exists then answers false and raises no error.
  EXPECT_FALSE(StepRowReader(tables_, kTask, 2).Exists());
}

// A cell the codec cannot read keeps its text, and each reader fails or
// counts as the server always has for it.
TEST_F(TaskRowsTest, UnreadableCellsKeepTheirTextAndReadAsBefore) {
  struct Case {
    std::string_view text;
    int narrow_error;                   // CurStep, 32-bit reader
    int wide_error;                     // CurStep, wide reader
    std::optional<std::int64_t> count;  // CurStep as a count
  };
  // "3000000000" is above 2,147,483,647, so the narrow reader overflows while the wide one and the
  // count accept it. "2.5" separates them in another way: both number readers round it, but the
  // count has no value for a fraction. Blanks around the 7 disturb none of the three.
  const std::vector<Case> cases = {
      {"abc", kErrTypeMismatch, kErrTypeMismatch, std::nullopt},
      {"", kErrTypeMismatch, kErrTypeMismatch, std::nullopt},
      {"3000000000", kErrOverflow, 0, 3'000'000'000},
      {" 7 ", 0, 0, 7},
      {"2.5", 0, 0, std::nullopt},
  };
  TaskRow row(tables_, kTask);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    row.RestoreCurStep(std::string(c.text));
    EXPECT_EQ(row.CurStepText(), c.text);
    EXPECT_EQ(Raised([&] { (void)row.CurStep(); }), c.narrow_error);
    EXPECT_EQ(Raised([&] { (void)row.CurStepWide(); }), c.wide_error);
    EXPECT_EQ(row.CurStepCount(), c.count);
  }
  // Halves round to even, as the stored files were always read.
  row.RestoreCurStep("2.5");
  EXPECT_EQ(row.CurStep(), 2);

  // SetListValue plants text that the typed setters would not produce. A bad duration gives an
  // empty optional, whereas a bad flag or number below raises an error.
  tables_.SetListValue(kTasks, kTask, "TCPU", "1:xx");
  EXPECT_EQ(row.CpuMillis(), std::nullopt);
  EXPECT_EQ(row.CpuText(), "1:xx");
  // The flag is read without regard to case, and a number is accepted too, with 0 as false.
  tables_.SetListValue(kTasks, kTask, "NIzv", "tRUE");
  EXPECT_TRUE(row.Repeats());
  tables_.SetListValue(kTasks, kTask, "NIzv", "0");
  EXPECT_FALSE(row.Repeats());
  tables_.SetListValue(kTasks, kTask, "NIzv", "maybe");
  EXPECT_EQ(Raised([&] { (void)row.Repeats(); }), kErrTypeMismatch);
  // 256 is one more than a byte can hold. The text is a valid number, so the reader reports
  // overflow and not a type mismatch.
  tables_.SetListValue(kTasks, kTask, "CPU", "256");
  EXPECT_EQ(Raised([&] { (void)row.CpuPriority(); }), kErrOverflow);

  // The lambda covers both the construction and the read, so the test does not fix which of them
  // raises the error for a missing row.
  EXPECT_EQ(Raised([&] { (void)TaskRowReader(tables_, "0002").Status(); }), kErrElementNotFound);
}

TEST(TaskStatusGroupTest, GroupsGoByTheFirstFiveCharacters) {
  // "Compl" has just five characters and still matches, while "Runn" is one short. Text that
  // matches no other group, the empty one included, falls to kRemoved, which therefore also serves
  // as the default.
  const std::vector<std::pair<std::string_view, StatusGroup>> cases = {
      {kStatusRunning, StatusGroup::kRunning},
      {kStatusRunningHold, StatusGroup::kRunning},
      {kStatusRunningCancelling, StatusGroup::kRunning},
      {kStatusReady, StatusGroup::kReady},
      {"Ready - Hold", StatusGroup::kReady},
      {kStatusWaiting, StatusGroup::kWaiting},
      {"Waiting - Hold", StatusGroup::kWaiting},
      {kStatusComplete, StatusGroup::kComplete},
      {kStatusCompleteCancelled, StatusGroup::kComplete},
      {kStatusCompleteUnfinished, StatusGroup::kComplete},
      {"Compl", StatusGroup::kComplete},
      {kStatusRemoved, StatusGroup::kRemoved},
      {"Runn", StatusGroup::kRemoved},
      {"", StatusGroup::kRemoved},
  };
  for (const auto& [text, group] : cases) {
    EXPECT_EQ(GroupOf(text), group) << text;
    // The group agrees with the group text the window shows.
    EXPECT_EQ(GroupOf(NormalizeStatus(text)), group) << text;
  }
}

}  // namespace
}  // namespace vx
