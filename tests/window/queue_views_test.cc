/*
 * Checks how the task and step views are built from the queue tables' column marks and from the
 * stored settings. The fixture gives each test its own settings store: Store writes raw values,
 * Define sets up the table columns and then the views, and the tests read back columns, widths and
 * rows. A stored value shows up only after the columns are defined or built again, so the tests
 * store first and define afterwards. Widths also travel the other way, from the views back into
 * the store.
 */
#include "window/queue_views.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/queue_tables.h"
#include "store/settings.h"
#include "support/temp_settings_store.h"

namespace vx {
namespace {

// The views of queue tables over a private settings store.
class QueueViewsTest : public ::testing::Test {
 protected:
  void Store(std::string_view name, std::string_view value) {
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionSettings, name, value, 0), kStatusOk);
  }
  std::string Stored(std::string_view name) const {
    // The fallback text tells a setting that was never written from one stored as an empty string.
    return settings_.settings().ReadServerSetting(kSectionSettings, name, "<none>");
  }

  // The width of a view column; -1 when the view lacks it.
  static int Width(VxList& view, std::string_view key) {
    // ColumnAt takes a position one higher than ColumnIndex gives, hence the + 1.
    return view.HasColumn(key) ? view.ColumnAt(view.ColumnIndex(key) + 1).width : -1;
  }

  // The tables' columns, then the views'.
  void Define() {
    tables_.DefineColumns();
    views_.BuildColumns();
  }

  // Members are built in this order, and each of the last two is constructed from the one before
  // it, so the declarations cannot be reordered.
  testing::TempSettingsStore settings_;
  QueueTables tables_{settings_.settings()};
  QueueViews views_{tables_};
};

TEST_F(QueueViewsTest, ViewsShowTheMarkedColumnsWithTheTablesKeysAndAlignment) {
  Define();
  EXPECT_EQ(views_.TaskView().ColumnCount(), 23);
  EXPECT_EQ(views_.StepView().ColumnCount(), 10);
  EXPECT_EQ(views_.StepView().ColumnAt(8).key, "SUnits");
  EXPECT_TRUE(views_.StepView().ColumnAt(8).right_aligned);
}

TEST_F(QueueViewsTest, ShowSettingsDecideOnlyTheSettingColumns) {
  struct Case {
    const char* stored;  // nullptr: no value
    bool shown;
  };
  // The absent case has to come first: the store lives through the whole loop, and Store can only
  // overwrite a value, not remove it.
  for (const Case& c :
       {Case{nullptr, true}, Case{"0", false}, Case{"1", true}, Case{"yes", false}}) {
    SCOPED_TRACE(c.stored ? c.stored : "absent");
    if (c.stored) Store("Show-Class", c.stored);
    Define();
    EXPECT_EQ(views_.TaskView().HasColumn("Class"), c.shown);
    // The mark keeps the stored text as it is, so "yes" stays "yes" and hides the column, while a
    // missing value becomes "1".
    EXPECT_EQ(tables_.TaskTable().ColumnAt(4).mark, c.stored ? c.stored : "1");
  }
  // Fixed columns show and never-columns stay unmarked whatever is stored.
  Store("Show-ID", "0");
  Store("Show-Password", "1");
  Define();
  EXPECT_TRUE(views_.TaskView().HasColumn("ID"));
  EXPECT_FALSE(views_.TaskView().HasColumn("Password"));
}

TEST_F(QueueViewsTest, DefaultWidthsFollowTheCaption) {
  Define();
  VxList& task = views_.TaskView();
  VxList& step = views_.StepView();
  for (const char* key : {"SchTime", "CurRepeat", "SubTime", "MaxRunTime", "TCPU"}) {
    EXPECT_EQ(Width(task, key), 1700) << key;
  }
  for (const char* key : {"JobRC", "MaxRC"}) EXPECT_EQ(Width(task, key), 850) << key;
  for (const char* key : {"JobName", "Class", "IO"}) EXPECT_EQ(Width(task, key), 1440) << key;
  EXPECT_EQ(Width(step, "STCPU"), 1440);
  for (const char* key : {"StepRC", "MinRC", "MaxRC"}) EXPECT_EQ(Width(step, key), 850) << key;
}

TEST_F(QueueViewsTest, StoredWidthsThatAreNoSixteenBitWidthGive1440) {
  // The default width of SchTime is 1700, so a result of 1440 shows that an unusable value is
  // treated differently from an absent one. 32768 is one above the largest signed 16-bit number; 0
  // is a valid width.
  const std::vector<std::pair<const char*, int>> cases = {
      {"2000", 2000}, {" 900 ", 900}, {"1234.5", 1234}, {"0", 0},
      {"abc", 1440},  {"", 1440},     {"32768", 1440},  {"-5", 1440},
  };
  for (const auto& [stored, width] : cases) {
    Store("SchTime", stored);
    Define();
    EXPECT_EQ(Width(views_.TaskView(), "SchTime"), width) << '"' << stored << '"';
  }
}

TEST_F(QueueViewsTest, SavedWidthsComeBackAndTheStepViewsMaxRcWins) {
  Define();
  // Both views save MaxRC under the same setting name. The step view's 500 replaces the task
  // view's 900, and after a rebuild both views read 500.
  views_.TaskView().ColumnAt(views_.TaskView().ColumnIndex("MaxRC") + 1).width = 900;
  views_.StepView().ColumnAt(views_.StepView().ColumnIndex("MaxRC") + 1).width = 500;
  views_.TaskView().ColumnAt(1).width = 2222;
  views_.TaskView().ColumnAt(2).width = 40000;  // too wide to store: skipped
  views_.SaveColumnWidths();

  EXPECT_EQ(Stored("MaxRC"), "500");
  EXPECT_EQ(Stored("JobName"), "2222");
  EXPECT_EQ(Stored("ID"), "<none>");
  EXPECT_EQ(Stored("Status"), "1440");
  EXPECT_EQ(Stored("STCPU"), "1440");

  views_.BuildTaskColumns();
  views_.BuildStepColumns();
  EXPECT_EQ(Width(views_.TaskView(), "MaxRC"), 500);
  EXPECT_EQ(Width(views_.StepView(), "MaxRC"), 500);
  EXPECT_EQ(Width(views_.TaskView(), "JobName"), 2222);
  EXPECT_EQ(Width(views_.TaskView(), "ID"), 1440);
}

TEST_F(QueueViewsTest, RebuildingTheTaskViewEmptiesItAndFollowsChangedMarks) {
  Define();
  views_.TaskView().AddRow("000001-A", "A");
  // The marks are changed in the table itself and Define is not run again, so the rebuild must
  // read the current marks. Password stays hidden even with the mark "1".
  tables_.TaskTable().SetVisibilityMark("Class", "0");
  tables_.TaskTable().SetVisibilityMark("RF", "1");
  tables_.TaskTable().SetVisibilityMark("Password", "1");
  views_.BuildTaskColumns();
  EXPECT_EQ(views_.TaskView().RowCount(), 0);
  EXPECT_FALSE(views_.TaskView().HasColumn("Class"));
  EXPECT_TRUE(views_.TaskView().HasColumn("RF"));
  EXPECT_FALSE(views_.TaskView().HasColumn("Password"));
}

TEST_F(QueueViewsTest, ClearRowsEmptiesBothViewsAndKeepsTheirColumns) {
  Define();
  views_.TaskView().AddRow("000001-A", "A");
  views_.StepView().AddRow("000001-A-Step1", "Step 0001");
  views_.ClearRows();
  EXPECT_EQ(views_.TaskView().RowCount(), 0);
  EXPECT_EQ(views_.StepView().RowCount(), 0);
  EXPECT_EQ(views_.TaskView().ColumnCount(), 23);
  EXPECT_EQ(views_.StepView().ColumnCount(), 10);
}

}  // namespace
}  // namespace vx
