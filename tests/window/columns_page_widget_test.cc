/*
 * Builds the columns page from a list of choices and compares its check boxes with the layout
 * function and with the list itself. The page writes clicks straight into the list it was given,
 * so the tests keep that list alive beside the page and look at it afterwards. Sizes are worked
 * out from twips with the font and resolution of the running screen, which keeps the checks free
 * of fixed pixel numbers.
 */
#include "window/columns_page_widget.h"

#include <QCheckBox>
#include <QGroupBox>
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "store/queue_tables.h"
#include "support/temp_settings_store.h"
#include "tests/window/qt_test_app.h"
#include "window/window_helpers.h"

namespace vx::window {
namespace {

// The choices of a task table with the default column set.
std::vector<ColumnChoice> DefaultChoices() {
  // The store and the tables end with this function, so what is returned must stand without them.
  vx::testing::TempSettingsStore settings;
  QueueTables tables{settings.settings()};
  tables.DefineColumns();
  return LoadColumnChoices(tables);
}

TEST(ColumnsPageWidgetTest, TwentyDefaultColumnsFillThreeColumnsOfTickedBoxes) {
  vx::testing::QtTestApp();
  std::vector<ColumnChoice> choices = DefaultChoices();
  // The loops below index the choices, boxes and places together, so all three must have twenty
  // entries.
  ASSERT_EQ(choices.size(), 20u);
  ColumnsPageWidget page(choices);
  EXPECT_EQ(page.frame()->title(), "Tasks Table");
  ASSERT_EQ(page.boxes().size(), 20u);

  const std::vector<ColumnBoxPlace> places = LayOutColumnBoxes(20);
  // Compares the width of a reference text in the page's font with the design's. It is applied to
  // the left edges and not to the tops.
  const double scale = DesignWidthScale(page.fontMetrics().horizontalAdvance(kDesignReferenceText),
                                        page.logicalDpiX());
  // Keyed by left edge, and a map is sorted by key, so the counts come out from left to right.
  std::map<int, int> boxes_per_left;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const QCheckBox* box = page.boxes()[i];
    EXPECT_EQ(box->text().toStdString(), choices[i].caption);
    EXPECT_TRUE(box->isChecked()) << choices[i].key;
    // Across, the twips are those of the design's font, widened for this one.
    EXPECT_EQ(box->pos(), QPoint(TwipsToPixels(places[i].left * scale, box->logicalDpiX()),
                                 TwipsToPixels(places[i].top, box->logicalDpiY())));
    // A box's geometry is relative to its parent, so this comparison needs the boxes to be
    // children of the frame.
    EXPECT_TRUE(page.frame()->rect().contains(box->geometry())) << choices[i].key;
    // The caption is whole: "Max Running Time" the longest.
    EXPECT_GE(box->width(), box->sizeHint().width()) << choices[i].caption;
    ++boxes_per_left[box->x()];
  }
  EXPECT_EQ(boxes_per_left.size(), 3u);
  std::vector<int> counts;
  for (const auto& [left, count] : boxes_per_left) counts.push_back(count);
  EXPECT_EQ(counts, (std::vector<int>{7, 7, 6}));
  // The frame keeps its own height while the columns fit in it.
  EXPECT_EQ(page.frame()->height(), TwipsToPixels(kColumnFrameHeight, page.logicalDpiY()));
}

TEST(ColumnsPageWidgetTest, TheFrameGrowsWithAThirdColumnPastItsBottom) {
  vx::testing::QtTestApp();
  // Thirty boxes put sixteen in the third column. The last starts at 300 + 15 * 405 = 6375 twips.
  std::vector<ColumnChoice> choices(30, ColumnChoice{"Key", "Caption", false});
  ColumnsPageWidget page(choices);
  ASSERT_EQ(page.boxes().size(), 30u);
  // First makes sure that the last box really passes the normal height. Otherwise the containment
  // check below would hold without any growth.
  EXPECT_GT(page.boxes().back()->geometry().bottom(),
            TwipsToPixels(kColumnFrameHeight, page.logicalDpiY()));
  for (const QCheckBox* box : page.boxes()) {
    EXPECT_TRUE(page.frame()->rect().contains(box->geometry()));
  }
}

TEST(ColumnsPageWidgetTest, ClickingABoxWritesOnlyItsChoice) {
  vx::testing::QtTestApp();
  const struct {
    const char* name;
    bool shown_before;
    int clicks;
  } cases[] = {
      {"ticked box cleared", true, 1},
      {"clear box ticked", false, 1},
      {"cleared and ticked again", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ColumnChoice> choices = DefaultChoices();
    choices[1].shown = c.shown_before;  // "User Name"
    // A copy taken before the page exists, because clicks change the original.
    const std::vector<ColumnChoice> before = choices;
    ColumnsPageWidget page(choices);
    QCheckBox* box = page.boxes()[1];
    ASSERT_EQ(box->text(), "User Name");
    EXPECT_EQ(box->isChecked(), c.shown_before);
    for (int i = 0; i < c.clicks; ++i) box->click();
    std::vector<ColumnChoice> expected = before;
    // An odd number of clicks flips the starting state, and two clicks bring it back.
    expected[1].shown = (c.clicks % 2 == 1) ? !c.shown_before : c.shown_before;
    // Compares whole lists, so a click that also touched another choice would fail here.
    EXPECT_EQ(choices, expected);
    EXPECT_EQ(box->isChecked(), expected[1].shown);
  }
}

}  // namespace
}  // namespace vx::window
