/*
 * Checks how the raw texts stored in the queue's tables become the texts shown in the task and
 * step lists. The first tests format one cell at a time with TaskCellText and StepCellText; the
 * later ones run a DisplayListRefresher over both lists. A test writes stored text into a table,
 * lets the formatter or refresher read it, and compares the returned text or the view's cell. The
 * refresh tests also put the rows into the views beforehand, and collect log entries and closing
 * calls in the fixture, where the counts add up over the refreshes of one test.
 */
#include "window/list_display_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/vx_error.h"
#include "support/temp_settings_store.h"

namespace vx::window {
namespace {

constexpr ViewSelector kTaskView = ViewSelector::kTaskView;
constexpr ListSelector kTaskTable = ListSelector::kTaskTable;
constexpr ViewSelector kStepView = ViewSelector::kStepView;
constexpr ListSelector kStepTable = ListSelector::kStepTable;

// One stored text and the exact text expected for it. An empty shown text means the cell formats
// to nothing, which is not the same as raising an error.
struct CellCase {
  const char* column;
  const char* stored;
  const char* shown;
};

// The queue's lists with every column shown (an empty settings store), and
// tasks whose cells look like those of freshly submitted ones.
class ListDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Columns must exist before a test adds rows and sets cells by column key; the tables get
    // theirs first because the views are built over them.
    tables_.DefineColumns();
    views_.BuildColumns();
  }

  // Fills the table only. A test that reads cells back through a view has to add the view's row
  // itself.
  void AddTask(const std::string& key) {
    tables_.TaskTable().AddRow(key, "Build " + key);
    const std::pair<const char*, const char*> cells[] = {{"ID", "000123"},
                                                         {"Status", "Waiting"},
                                                         {"Queue Priority", "000250"},
                                                         {"CPU", "22"},
                                                         {"SchTime", "2026-12-17 09:30:00"},
                                                         {"CurRepeat", "0"},
                                                         {"SubTime", "2026-12-17 09:00:05"},
                                                         {"MaxRunTime", "000000000"},
                                                         {"PeakMem", "000000000"},
                                                         {"IO", "00000000000000"},
                                                         {"Units", "000000000"},
                                                         {"TCPU", "0:00:00:00:000"}};
    for (const auto& [column, value] : cells) tables_.SetListValue(kTaskTable, key, column, value);
  }
  void AddStep(const std::string& key) {
    tables_.StepTable().AddRow(key, "Step 0001");
    // SPeakMem and SIO are not zero here, so after a refresh they read "1,234 KB" and "1,000".
    const std::pair<const char*, const char*> cells[] = {
        {"StepStatus", "Pending"}, {"StepRC", "00"},       {"SPeakMem", "000001234"},
        {"SUnits", "000000000"},   {"SIO", "00000001000"}, {"STCPU", "0:00:00:00:000"}};
    for (const auto& [column, value] : cells) tables_.SetListValue(kStepTable, key, column, value);
  }
  std::string Shown(ViewSelector view, const std::string& key, const std::string& column) {
    return std::string(views_.View(view).Cell(key, column));
  }

  // The order of these members matters: the tables take their settings from settings_ and the
  // views refer to tables_, so each is built after what it uses and destroyed before it.
  testing::TempSettingsStore settings_;
  QueueTables tables_{settings_.settings()};
  QueueViews views_{tables_};
};

// ---- Cell texts -------------------------------------------------------------

TEST_F(ListDisplayTest, TaskCellsShowTheirDisplayForms) {
  AddTask("K1");
  // The first CPU digit picks the class and the second is shown as its number, so "53" gives
  // "RealTime 3". MaxRunTime counts seconds, with zero meaning no limit: 90000 is 86400 + 3600,
  // hence "1 Day 01:00:00", and the word is "Days" for zero days.
  const CellCase cases[] = {
      {"CPU", "22", "Normal 2"},
      {"CPU", "00", "Low 0"},
      {"CPU", "53", "RealTime 3"},
      {"CPU", "62", ""},  // class digit outside 0 to 5
      {"Queue Priority", "000250", "250"},
      {"Queue Priority", "000000", "0"},
      {"Queue Priority", "high", "high"},
      {"PeakMem", "000001234", "1,234 KB"},
      {"PeakMem", "000000000", "0 KB"},
      {"Units", "000000000", "0"},
      {"Units", "001234567", "1,234,567"},
      {"Units", "3000000000", "3,000,000,000"},  // past 2^31
      {"IO", "00000000000000", "0"},
      {"IO", "00001234567890", "1,234,567,890"},
      {"IO", "999999999999999", "999,999,999,999,999"},
      {"IO", "0.4", "0.4"},
      {"IO", "1234.5", "1,234"},  // half to even
      {"MaxRunTime", "000000000", "Unlimited"},
      {"MaxRunTime", "000086400", "1 Day 00:00:00"},
      {"MaxRunTime", "000003600", "0 Days 01:00:00"},
      {"MaxRunTime", "000090000", "1 Day 01:00:00"},
      {"SchTime", "2026-12-17 09:30:00", "2026-12-17 09:30:00"},
      {"SubTime", "2026-12-18 00:00:00", "2026-12-18 00:00:00"},  // time kept at midnight
      {"ID", "000123", "000123"},
      {"Status", "Running - Hold", "Running - Hold"},
      {"TCPU", "0:00:00:01:500", "0:00:00:01:500"},
  };
  // The cases share one row, and values from earlier cases stay in it. CurRepeat is left to its
  // own test because its text depends on other columns too.
  for (const CellCase& c : cases) {
    tables_.SetListValue(kTaskTable, "K1", c.column, c.stored);
    EXPECT_EQ(TaskCellText(tables_, "K1", c.column), c.shown) << c.column << " " << c.stored;
  }
}

TEST_F(ListDisplayTest, NextRunTimeFollowsStatusRepeatAndSchedule) {
  AddTask("K1");
  // A complete task shows "Never" whatever its dates are. Otherwise a repeat of "0" or an empty
  // one falls back to SchTime, and a readable repeat date is used instead of SchTime. A repeat
  // that is no date gives "Unknown" rather than an error.
  const struct {
    const char* status;
    const char* repeat;
    const char* sch_time;
    const char* shown;
  } cases[] = {
      {"Waiting", "0", "2026-12-17 09:30:00", "2026-12-17 09:30:00"},  // a new task
      {"Waiting", "", "2026-12-18 00:00:00", "2026-12-18"},            // general date
      {"Waiting", "2026-12-20", "2026-12-17 09:30:00", "2026-12-20 00:00:00"},
      {"Complete", "2026-12-20 08:00:00", "2026-12-17 09:30:00", "Never"},
      {"Waiting", "1899-12-30 00:00:00", "2026-12-17 09:30:00", "Never"},  // zero date
      {"Waiting", "later", "2026-12-17 09:30:00", "Unknown"},
  };
  for (const auto& c : cases) {
    // All three columns are set before the read, since the one CurRepeat text is worked out from
    // them together.
    tables_.SetListValue(kTaskTable, "K1", "Status", c.status);
    tables_.SetListValue(kTaskTable, "K1", "CurRepeat", c.repeat);
    tables_.SetListValue(kTaskTable, "K1", "SchTime", c.sch_time);
    EXPECT_EQ(TaskCellText(tables_, "K1", "CurRepeat"), c.shown) << c.status << " " << c.repeat;
  }
}

TEST_F(ListDisplayTest, UnreadableTaskCellsRaise) {
  AddTask("K1");
  // "300" is a number but still raises, while "62" in the test above gives an empty text.
  // "2026-02-30" has the right shape but names no real day.
  const std::pair<const char*, const char*> cases[] = {
      {"CPU", "x"},
      {"CPU", "300"},
      {"Units", "12a"},
      {"IO", ""},
      {"MaxRunTime", "?"},
      {"SchTime", "soon"},
      {"SubTime", "2026-02-30 00:00:00"},
  };
  for (const auto& [column, stored] : cases) {
    tables_.SetListValue(kTaskTable, "K1", column, stored);
    EXPECT_THROW(TaskCellText(tables_, "K1", column), VxError) << column << " " << stored;
  }
}

// No fixture is needed: a step cell is formatted from its column and stored text alone, without
// looking at a table.
TEST(StepCellTextTest, StepCellsShowTheirDisplayForms) {
  const CellCase cases[] = {
      {"SPeakMem", "000000512", "512 KB"},
      {"SPeakMem", "001048576", "1,048,576 KB"},
      {"SUnits", "000000000", "0"},
      {"SUnits", "000012345", "12,345"},
      {"SIO", "00000001000", "1,000"},
      {"SIO", "00000000000", "0"},
      {"StepRC", "02", "02"},
      {"STCPU", "0:00:00:59:800", "0:00:00:59:800"},
  };
  for (const CellCase& c : cases) EXPECT_EQ(StepCellText(c.column, c.stored), c.shown) << c.column;
  EXPECT_THROW(StepCellText("SIO", "many"), VxError);
  EXPECT_THROW(StepCellText("SPeakMem", ""), VxError);
}

// ---- Refresh ----------------------------------------------------------------

// Two tasks in both the table and the view, the steps of K1 in the step view,
// and a refresher that records its log entries and its closing calls.
class DisplayRefreshTest : public ListDisplayTest {
 protected:
  void SetUp() override {
    // The base set-up defines the columns, so it has to run before rows are added.
    ListDisplayTest::SetUp();
    for (const char* key : {"K1", "K2"}) {
      AddTask(key);
      // The view row starts with its key and row text only; its cells are left for the refresh to
      // fill.
      views_.TaskView().AddRow(key, std::string("Build ") + key);
    }
    for (const char* key : {"K1-Step1", "K1-Step2"}) {
      AddStep(key);
      views_.StepView().AddRow(key, "Step 0001");
    }
  }

  std::vector<std::string> log_;
  int after_calls_ = 0;
  // Both callbacks write to the members above, which are declared first and so outlive the
  // refresher. The message arrives as a string_view and is copied into log_, so the entry does not
  // depend on the caller's buffer.
  DisplayListRefresher refresher_{tables_, views_,
                                  [this](std::string_view m) { log_.emplace_back(m); },
                                  [this] { ++after_calls_; }};
};

TEST_F(DisplayRefreshTest, FullRefreshFormatsBothListsThenRunsTheClosingCalls) {
  // The argument false asks for both lists; true limits the refresh to the steps.
  const DisplayRefresh result = refresher_.RefreshDisplayLists(false);
  for (const char* key : {"K1", "K2"}) {
    EXPECT_EQ(Shown(kTaskView, key, "CurRepeat"), "2026-12-17 09:30:00");
    EXPECT_EQ(Shown(kTaskView, key, "PeakMem"), "0 KB");
    EXPECT_EQ(Shown(kTaskView, key, "Units"), "0");
    EXPECT_EQ(Shown(kTaskView, key, "IO"), "0");
    EXPECT_EQ(Shown(kTaskView, key, "Queue Priority"), "250");
    EXPECT_EQ(Shown(kTaskView, key, "CPU"), "Normal 2");
    EXPECT_EQ(Shown(kTaskView, key, "MaxRunTime"), "Unlimited");
  }
  EXPECT_EQ(views_.TaskView().RowText("K1"), "Build K1");
  EXPECT_EQ(Shown(kStepView, "K1-Step2", "SPeakMem"), "1,234 KB");
  EXPECT_EQ(Shown(kStepView, "K1-Step1", "SIO"), "1,000");
  EXPECT_TRUE(result.removed_tasks.empty());
  EXPECT_FALSE(result.steps_cleared);
  // The view cells had not been filled before, so the first refresh has changes to report.
  EXPECT_FALSE(result.changed.empty());
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(after_calls_, 1);

  // Nothing changed since: nothing to redraw, and the closing calls still run.
  EXPECT_TRUE(refresher_.RefreshDisplayLists(false).changed.empty());
  EXPECT_EQ(after_calls_, 2);
}

TEST_F(DisplayRefreshTest, ReportsOnlyTheCellsWhoseTextChanged) {
  // This first refresh sets the baseline. Without it the result would also list the cells being
  // filled for the first time.
  refresher_.RefreshDisplayLists(false);
  tables_.SetListValue(kTaskTable, "K2", "Status", "Complete");
  tables_.SetListValue(kStepTable, "K1-Step1", "SUnits", "000002000");
  const DisplayRefresh result = refresher_.RefreshDisplayLists(false);
  // The comparison includes the order: task cells come before step cells. The single write to
  // Status yields two entries, because CurRepeat is derived from it.
  const std::vector<ChangedCell> expected = {
      {kTaskView, "K2", "Status"},
      {kTaskView, "K2", "CurRepeat"},  // a complete task runs "Never"
      {kStepView, "K1-Step1", "SUnits"},
  };
  EXPECT_EQ(result.changed, expected);
  EXPECT_EQ(Shown(kTaskView, "K2", "CurRepeat"), "Never");
}

TEST_F(DisplayRefreshTest, DropsTasksGoneFromTheTable) {
  // The row goes from the table only; the view still holds K1 until the refresh compares the two.
  tables_.TaskTable().RemoveRow("K1");
  const DisplayRefresh result = refresher_.RefreshDisplayLists(false);
  EXPECT_EQ(result.removed_tasks, std::vector<std::string>{"K1"});
  ASSERT_EQ(views_.TaskView().RowCount(), 1);
  // View rows are numbered from 1, so the remaining task is row 1.
  EXPECT_EQ(views_.TaskView().RowKeyAt(1), "K2");
  EXPECT_EQ(Shown(kTaskView, "K2", "CPU"), "Normal 2");
}

TEST_F(DisplayRefreshTest, AStepGoneFromTheTableEmptiesTheStepView) {
  // K1-Step2 is still in the table, yet its view row goes as well: one missing step clears the
  // whole step view, whereas a missing task drops just its own row.
  tables_.StepTable().RemoveRow("K1-Step1");
  const DisplayRefresh result = refresher_.RefreshDisplayLists(false);
  EXPECT_TRUE(result.steps_cleared);
  EXPECT_EQ(views_.StepView().RowCount(), 0);
  // The cleared steps are reported through steps_cleared, not as changed cells.
  for (const ChangedCell& cell : result.changed) EXPECT_EQ(cell.list, kTaskView);
  EXPECT_EQ(after_calls_, 1);
}

TEST_F(DisplayRefreshTest, StepsOnlyLeavesTheTaskCellsAlone) {
  // Written straight into the view while the table still holds "22", so a refresh of the tasks
  // would replace it with "Normal 2".
  views_.TaskView().SetCell("K1", "CPU", "stale");
  tables_.TaskTable().RemoveRow("K2");
  const DisplayRefresh result = refresher_.RefreshDisplayLists(true);
  EXPECT_EQ(Shown(kTaskView, "K1", "CPU"), "stale");
  EXPECT_TRUE(views_.TaskView().HasRow("K2"));
  EXPECT_TRUE(result.removed_tasks.empty());
  EXPECT_EQ(Shown(kStepView, "K1-Step1", "SPeakMem"), "1,234 KB");
  EXPECT_EQ(after_calls_, 1);
}

TEST_F(DisplayRefreshTest, AnUnreadableCellShowsItsStoredTextAndIsLoggedOnceWhileItStays) {
  // K2 is walked first (last row first); its bad cell must not stop K1.
  tables_.SetListValue(kTaskTable, "K2", "SchTime", "soon");
  tables_.SetListValue(kStepTable, "K1-Step2", "SIO", "lots");
  refresher_.RefreshDisplayLists(false);
  EXPECT_EQ(Shown(kTaskView, "K2", "SchTime"), "soon");
  // CurRepeat is "0" and falls back to the unreadable SchTime. That gives "Unknown" without
  // raising, so it adds no log entry of its own.
  EXPECT_EQ(Shown(kTaskView, "K2", "CurRepeat"), "Unknown");
  EXPECT_EQ(Shown(kTaskView, "K2", "PeakMem"), "0 KB");  // the columns after it
  EXPECT_EQ(Shown(kTaskView, "K1", "PeakMem"), "0 KB");  // the rows after it
  EXPECT_EQ(Shown(kStepView, "K1-Step2", "SIO"), "lots");
  EXPECT_EQ(Shown(kStepView, "K1-Step1", "SIO"), "1,000");
  // An entry names the column and row key on its first line and the error on its second. The task
  // failure comes before the step failure.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "Error occurred while refreshing the screen data! (SchTime from K2)\n"
                      "Type mismatch",
                      "Error occurred while refreshing the screen data! (SIO from K1-Step2)\n"
                      "Type mismatch"}));
  EXPECT_EQ(after_calls_, 1);

  // Still unreadable: not logged again, also not by a steps-only refresh in between.
  refresher_.RefreshDisplayLists(true);
  // The steps-only refresh does not visit K2's SchTime, so it must leave that remembered failure
  // in place; otherwise this full refresh would log it again.
  refresher_.RefreshDisplayLists(false);
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_EQ(after_calls_, 3);

  // Mended, then broken again: a new failure, logged again.
  tables_.SetListValue(kTaskTable, "K2", "SchTime", "2026-12-17 10:00:00");
  // A refresh has to see the readable value for the failure to be forgotten.
  refresher_.RefreshDisplayLists(false);
  EXPECT_EQ(Shown(kTaskView, "K2", "SchTime"), "2026-12-17 10:00:00");
  tables_.SetListValue(kTaskTable, "K2", "SchTime", "soon");
  refresher_.RefreshDisplayLists(false);
  // Two earlier entries plus the new one for SchTime. The SIO cell has been unreadable throughout
  // and adds nothing.
  EXPECT_EQ(log_.size(), 3u);
}

}  // namespace
}  // namespace vx::window
