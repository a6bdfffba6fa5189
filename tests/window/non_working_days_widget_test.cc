/*
 * Drives the calendar widget over a real page and a real NonWork.dat in a temporary queue folder.
 * Open writes the file, loads the page and then builds the widget, so the widget starts from what
 * the page read. The tests act through the widget's own signals and button, then check that the
 * page's days, the list's texts and the bold dates in the month view agree. The page belongs to
 * the fixture and outlives each widget, so a test that calls Open again gets a new widget over the
 * same page, loaded afresh.
 */
#include "window/non_working_days_widget.h"

#include <QCalendarWidget>
#include <QDate>
#include <QFont>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTextCharFormat>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/queue_fs.h"
#include "tests/window/qt_test_app.h"

namespace vx::window {
namespace {

using namespace std::chrono;

// A fixed date handed to the widget as today, so the opening month is December 2026 whatever the
// machine's clock says.
constexpr local_days kToday{year{2026} / December / 17};

local_days Day(const QDate& date) {
  return local_days{year{date.year()} / month{static_cast<unsigned>(date.month())} /
                    day{static_cast<unsigned>(date.day())}};
}

// A fresh queue folder with its "$JobQ" folder; the root ends in "/".
std::string MakeQueueRoot() {
  // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/vx-nonwork-XXXXXX";
  // A function that returns a value cannot use ASSERT, so a failure is passed on as a path for
  // OpenQueueRoot to report.
  if (::mkdtemp(pattern) == nullptr) return "/nonexistent-queue/";
  std::filesystem::create_directory(std::string(pattern) + "/$JobQ");
  return std::string(pattern) + "/";
}

// The queue root open through the file layer.
QueueFs OpenQueueRoot(const std::string& root) {
  QueueFs fs;
  const FsStatus opened = QueueFs::Open(root, &fs);
  EXPECT_TRUE(opened.ok()) << opened.message;
  return fs;
}

// A page over a queue folder of its own, loaded before the widget is built
// over it, as the dialog frame does.
class NonWorkingDaysWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override { vx::testing::QtTestApp(); }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Writes the calendar file, loads the page and builds the widget.
  NonWorkingDaysWidget& Open(const std::string& file_bytes) {
    // Empty bytes leave the folder as it is: a file from an earlier Open stays, so a test that
    // needs it gone has to remove it first.
    if (!file_bytes.empty()) {
      // The stream is a temporary that closes at the end of this statement, so the bytes are on
      // disk before Load reads them.
      std::ofstream(root_ + "$JobQ/NonWork.dat", std::ios::binary) << file_bytes;
    }
    page_.Load();
    // The new widget is built before the old one is destroyed. References returned by an earlier
    // Open dangle from here on.
    widget_ = std::make_unique<NonWorkingDaysWidget>(page_, kToday);
    return *widget_;
  }

  std::vector<QString> ListTexts() const {
    std::vector<QString> texts;
    for (int i = 0; i < widget_->list()->topLevelItemCount(); ++i) {
      texts.push_back(widget_->list()->topLevelItem(i)->text(0));
    }
    return texts;
  }
  bool IsBold(const QDate& date) const {
    return widget_->calendar()->dateTextFormat(date).fontWeight() == QFont::Bold;
  }
  // Emitting the signal directly needs no cell position and also works for a day outside the month
  // shown.
  void Click(const QDate& date) { Q_EMIT widget_->calendar()->clicked(date); }

  // The order of these members matters: the queue folder must exist before the file layer opens
  // it, and the page needs the open file layer. The widget comes last, so it is destroyed before
  // the page it refers to.
  std::string root_ = MakeQueueRoot();
  QueueFs queue_fs_ = OpenQueueRoot(root_);
  NonWorkingDaysPage page_{queue_fs_};
  std::unique_ptr<NonWorkingDaysWidget> widget_;
};

QString Short(const QDate& date) { return QLocale::system().toString(date, QLocale::ShortFormat); }

TEST_F(NonWorkingDaysWidgetTest, ShowsItsTexts) {
  NonWorkingDaysWidget& widget = Open("");
  EXPECT_EQ(widget.list()->columnCount(), 1);
  EXPECT_EQ(widget.list()->headerItem()->text(0), "Non-Working Days");
  EXPECT_EQ(widget.clear_button()->text(), "Clear All Dates");
}

// The last case, step by step: d1 gives {d1}, d2 gives {d1, d2}, the next d1 drops it to {d2}, and
// the final d1 appends it, giving {d2, d1}.
TEST_F(NonWorkingDaysWidgetTest, ClickingADayTogglesItInTheListAndInBold) {
  const QDate d1(2026, 12, 24);
  const QDate d2(2026, 12, 25);
  const QDate d3(2026, 12, 31);
  const struct {
    const char* name;
    std::vector<QDate> clicks;
    std::vector<QDate> listed;  // in list order
  } cases[] = {
      {"one click lists the day", {d1}, {d1}},
      {"a second click drops it", {d1, d1}, {}},
      {"days listed in click order", {d3, d1, d2}, {d3, d1, d2}},
      {"a day dropped between others", {d1, d2, d3, d2}, {d1, d3}},
      {"a dropped day listed again goes last", {d1, d2, d1, d1}, {d2, d1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No file is ever written here, so loading again empties the page and the previous case's days
    // do not carry over.
    Open("");
    for (const QDate& date : c.clicks) Click(date);
    std::vector<local_days> days;
    std::vector<QString> texts;
    for (const QDate& date : c.listed) {
      days.push_back(Day(date));
      texts.push_back(Short(date));
    }
    EXPECT_EQ(page_.days(), days);
    EXPECT_EQ(ListTexts(), texts);
    // Checks the days that are not listed too, so a bold mark left behind by a dropped day fails
    // the test.
    for (const QDate& date : {d1, d2, d3}) {
      const bool listed = std::find(c.listed.begin(), c.listed.end(), date) != c.listed.end();
      EXPECT_EQ(IsBold(date), listed) << date.toString(Qt::ISODate).toStdString();
    }
  }
}

TEST_F(NonWorkingDaysWidgetTest, ListShowsTheFileDaysOnceInFileOrder) {
  // The later date stands first, so a list sorted by date would fail as surely as one that
  // repeated the duplicate.
  Open("\"2025-01-01\"\r\n\"2024-12-25\"\r\n\"2025-01-01\"\r\n");
  EXPECT_EQ(ListTexts(),
            (std::vector<QString>{Short(QDate(2025, 1, 1)), Short(QDate(2024, 12, 25))}));
}

TEST_F(NonWorkingDaysWidgetTest, ClickingAListItemMovesTheMonthViewToItsDay) {
  NonWorkingDaysWidget& widget = Open("\"2024-12-25\"\r\n\"2025-03-10\"\r\n");
  ASSERT_EQ(widget.calendar()->monthShown(), 12);
  ASSERT_EQ(widget.calendar()->yearShown(), 2026);
  Q_EMIT widget.list()->itemClicked(widget.list()->topLevelItem(1), 0);
  EXPECT_EQ(widget.calendar()->yearShown(), 2025);
  EXPECT_EQ(widget.calendar()->monthShown(), 3);
  EXPECT_EQ(widget.calendar()->selectedDate(), QDate(2025, 3, 10));
  EXPECT_TRUE(IsBold(QDate(2025, 3, 10)));
  EXPECT_FALSE(IsBold(QDate(2025, 3, 11)));
}

TEST_F(NonWorkingDaysWidgetTest, TurningTheMonthViewsPageBoldsTheDaysItNowShows) {
  NonWorkingDaysWidget& widget = Open("\"2024-12-25\"\r\n");
  widget.calendar()->setCurrentPage(2024, 12);
  EXPECT_TRUE(IsBold(QDate(2024, 12, 25)));
}

TEST_F(NonWorkingDaysWidgetTest, ClearAllEmptiesTheListAndDropsEveryMark) {
  NonWorkingDaysWidget& widget = Open("");
  Click(QDate(2026, 12, 24));
  Click(QDate(2026, 12, 25));
  QTest::mouseClick(widget.clear_button(), Qt::LeftButton);
  EXPECT_TRUE(page_.days().empty());
  EXPECT_EQ(widget.list()->topLevelItemCount(), 0);
  EXPECT_FALSE(IsBold(QDate(2026, 12, 24)));
  EXPECT_FALSE(IsBold(QDate(2026, 12, 25)));
  // The view keeps no stale mark: a click lists the day again.
  Click(QDate(2026, 12, 24));
  EXPECT_EQ(page_.days(), (std::vector<local_days>{Day(QDate(2026, 12, 24))}));
}

TEST_F(NonWorkingDaysWidgetTest, BroughtUpTheMonthViewOpensOnTheFirstDayOrToday) {
  const struct {
    const char* name;
    std::string file;
    QDate opening;
  } cases[] = {
      {"no file", "", QDate(2026, 12, 17)},
      {"two days", "\"2024-12-25\"\r\n\"2025-01-01\"\r\n", QDate(2024, 12, 25)},
      {"unquoted days", "2025-07-04\r\n2024-12-25\r\n", QDate(2025, 7, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ + "$JobQ/NonWork.dat");
    NonWorkingDaysWidget& widget = Open(c.file);
    // Moves the view to a month that no case opens on, so the checks below pass only if PageShown
    // moves it.
    widget.calendar()->setCurrentPage(2000, 1);
    widget.PageShown();
    EXPECT_EQ(widget.calendar()->selectedDate(), c.opening);
    EXPECT_EQ(widget.calendar()->yearShown(), c.opening.year());
    EXPECT_EQ(widget.calendar()->monthShown(), c.opening.month());
    // With no file the view opens on today, which is not a listed day and so stays unmarked.
    EXPECT_EQ(IsBold(c.opening), !c.file.empty());
  }
}

}  // namespace
}  // namespace vx::window
