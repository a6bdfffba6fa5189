/*
 * Checks how the choice of visible queue columns is loaded, laid out, applied and remembered.
 * Choices come from the marks of the task table's columns. Applying them writes the marks and the
 * settings and rebuilds the view that the operator sees. The tests compare these three places with
 * each other, and one builds a second set of tables over the same settings to see what a restart
 * would find.
 */
#include "window/columns_page.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/settings.h"
#include "support/temp_settings_store.h"

namespace vx {
namespace {

// Queue tables with their columns defined over a private settings store.
class ColumnsPageTest : public ::testing::Test {
 protected:
  // The view's columns are made from the table's, so the table must have its columns first.
  void SetUp() override {
    tables_.DefineColumns();
    views_.BuildColumns();
  }

  std::string Stored(const std::string& name) const {
    return settings_.settings().ReadServerSetting(kSectionSettings, name, "<none>");
  }
  // Column positions start at 1 and run up to the count, in the order the view shows them.
  std::vector<std::string> ViewKeys() {
    std::vector<std::string> keys;
    for (int n = 1; n <= views_.TaskView().ColumnCount(); ++n) {
      keys.push_back(views_.TaskView().ColumnKeyAt(n));
    }
    return keys;
  }
  // ColumnIndex counts from zero and ColumnAt from one, hence the + 1. The result is -1 for a
  // column the view does not have, which no expected width equals.
  int ViewWidth(const std::string& key) {
    VxList& view = views_.TaskView();
    return view.HasColumn(key) ? view.ColumnAt(view.ColumnIndex(key) + 1).width : -1;
  }
  // A key that is not in the list changes nothing and is not reported.
  void SetShown(std::vector<ColumnChoice>& choices, const std::string& key, bool shown) {
    for (ColumnChoice& c : choices) {
      if (c.key == key) c.shown = shown;
    }
  }

  // The tables hold on to the settings and the views to the tables, so they are declared in that
  // order and destroyed in reverse.
  testing::TempSettingsStore settings_;
  QueueTables tables_{settings_.settings()};
  QueueViews views_{tables_};
};

TEST_F(ColumnsPageTest, OffersTheTwentyOptionalColumnsAllTickedByDefault) {
  const std::vector<ColumnChoice> choices = LoadColumnChoices(tables_);
  std::vector<std::string> keys;
  for (const ColumnChoice& c : choices) {
    keys.push_back(c.key);
    EXPECT_TRUE(c.shown) << c.key;
  }
  const std::vector<std::string> expected = {
      "Class",   "UserName",   "Domain",    "Server",  "Dependency", "Queue Priority", "CPU",
      "SchTime", "AllR",       "CurRepeat", "SubTime", "CurStep",    "AllSteps",       "JobRC",
      "MaxRC",   "MaxRunTime", "PeakMem",   "IO",      "TCPU",       "Units"};
  EXPECT_EQ(keys, expected);  // no fixed column, no Password
  EXPECT_EQ(choices[1].caption, "User Name");
}

TEST_F(ColumnsPageTest, MarkReadAsANumber) {
  VxList& table = tables_.TaskTable();
  // The mark is compared by its numeric value, so "01" counts as 1. Any other number, or text that
  // is no number, leaves the box clear.
  const struct {
    const char* mark;
    bool shown;
  } cases[] = {{"1", true}, {"01", true}, {"0", false}, {"2", false}, {"x", false}};
  for (const auto& c : cases) {
    table.ColumnAt(table.ColumnIndex("Domain") + 1).mark = c.mark;
    const auto choices = LoadColumnChoices(tables_);
    EXPECT_EQ(choices[2].key, "Domain");
    EXPECT_EQ(choices[2].shown, c.shown) << c.mark;
  }
}

TEST_F(ColumnsPageTest, BoxesFillThreeColumnsSevenSevenSix) {
  // Boxes run down a column before the next one starts, 405 twips apart from a top of 300. Of
  // twenty boxes, 0 to 6 go left, 7 to 13 to the middle and 14 to 19 right.
  const std::vector<ColumnBoxPlace> places = LayOutColumnBoxes(20);
  ASSERT_EQ(places.size(), 20u);
  EXPECT_EQ(places[0], (ColumnBoxPlace{240, 300}));
  EXPECT_EQ(places[6], (ColumnBoxPlace{240, 300 + 6 * 405}));
  EXPECT_EQ(places[7], (ColumnBoxPlace{2105, 300}));
  EXPECT_EQ(places[13], (ColumnBoxPlace{2105, 300 + 6 * 405}));
  // Box 14 opens the last column. With 30 boxes it takes the remaining 16, so its lowest box is at
  // row 15.
  EXPECT_EQ(places[14], (ColumnBoxPlace{4010, 300}));
  EXPECT_EQ(places[19], (ColumnBoxPlace{4010, 300 + 5 * 405}));
  // The third column never closes.
  EXPECT_EQ(LayOutColumnBoxes(30).back(), (ColumnBoxPlace{4010, 300 + 15 * 405}));
}

TEST_F(ColumnsPageTest, HidingAColumnRemovesItAndStoresTheChoice) {
  std::vector<ColumnChoice> choices = LoadColumnChoices(tables_);
  SetShown(choices, "UserName", false);
  ApplyColumnsPage(tables_, views_, choices);
  EXPECT_FALSE(views_.TaskView().HasColumn("UserName"));
  EXPECT_EQ(Stored("Show-UserName"), "0");
  // Columns left ticked get their setting written too, not just the one that changed.
  EXPECT_EQ(Stored("Show-Domain"), "1");
  // The table keeps the column and marks it "0". It is the view that loses it.
  EXPECT_EQ(tables_.TaskTable().ColumnAt(5).mark, "0");

  // The next start reads the choice back.
  QueueTables next{settings_.settings()};
  next.DefineColumns();
  QueueViews next_views(next);
  next_views.BuildColumns();
  EXPECT_FALSE(next_views.TaskView().HasColumn("UserName"));
  EXPECT_FALSE(LoadColumnChoices(next)[1].shown);
}

TEST_F(ColumnsPageTest, ReshownColumnGetsItsSavedOrDefaultWidth) {
  std::vector<ColumnChoice> choices = LoadColumnChoices(tables_);
  // Hiding comes first because a width is looked up when a column is shown again.
  for (const char* key : {"Domain", "CurRepeat", "JobRC", "UserName"})
    SetShown(choices, key, false);
  ApplyColumnsPage(tables_, views_, choices);
  // Written after the columns were hidden, since applying the page stores current widths and would
  // have overwritten this value.
  ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionSettings, "UserName", "2222", 0),
            kStatusOk);
  ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionSettings, "Domain", "", 0), kStatusOk);

  for (const char* key : {"Domain", "CurRepeat", "JobRC", "UserName"}) SetShown(choices, key, true);
  ApplyColumnsPage(tables_, views_, choices);
  EXPECT_EQ(ViewWidth("UserName"), 2222);
  EXPECT_EQ(ViewWidth("CurRepeat"), 1700);  // saved at its default earlier
  EXPECT_EQ(ViewWidth("JobRC"), 850);
  EXPECT_EQ(ViewWidth("Domain"), 1440);  // an unreadable saved width
}

TEST_F(ColumnsPageTest, DraggedWidthSurvivesApply) {
  VxList& view = views_.TaskView();
  // Changes the width in the view alone, as dragging a header does. Applying must save it before
  // the columns are rebuilt, or the column would return at its old width.
  view.ColumnAt(view.ColumnIndex("Class") + 1).width = 3000;
  ApplyColumnsPage(tables_, views_, LoadColumnChoices(tables_));
  EXPECT_EQ(ViewWidth("Class"), 3000);
  EXPECT_EQ(Stored("Class"), "3000");
}

TEST_F(ColumnsPageTest, ClearingEveryBoxLeavesTheFixedColumns) {
  std::vector<ColumnChoice> choices = LoadColumnChoices(tables_);
  for (ColumnChoice& c : choices) c.shown = false;
  ApplyColumnsPage(tables_, views_, choices);
  // These three have no choice in the list, so nothing the operator clears can remove them.
  const std::vector<std::string> fixed = {"JobName", "ID", "Status"};
  EXPECT_EQ(ViewKeys(), fixed);
}

TEST_F(ColumnsPageTest, FixedColumnsPasswordAndUnknownKeysAreNeverChanged) {
  // Built by hand, because the loaded list offers none of these keys. Each entry asks for
  // something that applying must ignore.
  const std::vector<ColumnChoice> choices = {
      {"JobName", "Task Name", false}, {"Password", "Password", true}, {"NoSuch", "x", false}};
  ApplyColumnsPage(tables_, views_, choices);
  EXPECT_EQ(tables_.TaskTable().ColumnAt(1).mark, "1");
  EXPECT_EQ(tables_.TaskTable().ColumnAt(6).mark, "");
  EXPECT_FALSE(views_.TaskView().HasColumn("Password"));
  // Ignored entries leave no setting behind either, so a later start cannot pick them up.
  EXPECT_EQ(Stored("Show-JobName"), "<none>");
  EXPECT_EQ(Stored("Show-Password"), "<none>");
  EXPECT_EQ(Stored("Show-NoSuch"), "<none>");
}

TEST_F(ColumnsPageTest, ApplyTwiceEqualsOnce) {
  std::vector<ColumnChoice> choices = LoadColumnChoices(tables_);
  SetShown(choices, "IO", false);
  ApplyColumnsPage(tables_, views_, choices);
  const std::vector<std::string> once = ViewKeys();
  ApplyColumnsPage(tables_, views_, choices);
  EXPECT_EQ(ViewKeys(), once);
  // Reading the choices back gives the list that was applied, so opening the page again shows the
  // same ticks.
  EXPECT_EQ(LoadColumnChoices(tables_), choices);
}

}  // namespace
}  // namespace vx
