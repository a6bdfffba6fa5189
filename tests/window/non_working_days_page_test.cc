#include "window/non_working_days_page.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "store/non_working_days.h"
#include "store/vx_error.h"
#include "tests/support/file_bytes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

local_days Day(int y, unsigned mo, unsigned d) { return local_days{year{y} / mo / d}; }

// A queue root with its "$JobQ" folder, open through the file layer, which
// also takes the server log, and a clock that stands still unless told.
class NonWorkingDaysPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx_nonwork_page_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = std::string(pattern) + "/";
    fs::create_directories(root_ + "$JobQ");
    log_.Repoint(root_);
    ASSERT_TRUE(QueueFs::Open(root_, &queue_fs_).ok());
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string File() const { return root_ + "$JobQ/NonWork.dat"; }
  void Write(const std::string& bytes) const { testing::WriteBytes(File(), bytes); }
  std::string Read() const { return testing::ReadBytes(File()); }
  std::string root_;
  QueueFs queue_fs_;
  FakeClock clock_{local_days{year{2024} / 12 / 20} + hours{9}};
  ServerLogWriter log_{clock_};
};

TEST_F(NonWorkingDaysPageTest, NoFileListsNothingOpensOnTodayAndAppliesZeroBytes) {
  NonWorkingDaysPage page(queue_fs_);
  EXPECT_TRUE(page.Load().ok());  // a missing file is no failure
  EXPECT_TRUE(page.days().empty());
  EXPECT_EQ(page.OpeningDay(Day(2026, 3, 4)), Day(2026, 3, 4));
  page.Apply();
  ASSERT_TRUE(fs::exists(File()));
  EXPECT_EQ(fs::file_size(File()), 0u);
}

TEST_F(NonWorkingDaysPageTest, LoadListsEachDayOnceAndOpensOnTheFirst) {
  Write("\"2024-12-25\"\r\n\"2025-01-01\"\r\n");
  NonWorkingDaysPage page(queue_fs_);
  page.Load();
  EXPECT_EQ(page.days(), (std::vector<local_days>{Day(2024, 12, 25), Day(2025, 1, 1)}));
  EXPECT_EQ(page.OpeningDay(Day(2026, 3, 4)), Day(2024, 12, 25));
  EXPECT_TRUE(page.IsListed(Day(2024, 12, 25)));
  EXPECT_FALSE(page.IsListed(Day(2024, 12, 24)));
  page.Load();  // a second load replaces the list, it does not add to it
  EXPECT_EQ(page.days().size(), 2u);
}

// Days read are written back as read (quoted, CR LF), a day listed twice is
// written once and fields that are no "yyyy-mm-dd" date are dropped.
TEST_F(NonWorkingDaysPageTest, ApplyWritesBackWhatWasReadAndDropsTheRest) {
  Write(
      "\"2024-12-25\"\r\n2025-01-01\n\"not a date\"\r\n\"2024-12-25\"\r\n25.12.2024\r\n"
      " 2025-05-01 ,\"2025-12-24\"\r\n");
  NonWorkingDaysPage page(queue_fs_);
  page.Load();
  page.Apply();
  EXPECT_EQ(Read(), "\"2024-12-25\"\r\n\"2025-01-01\"\r\n\"2025-05-01\"\r\n\"2025-12-24\"\r\n");
}

TEST_F(NonWorkingDaysPageTest, ToggleAddsAtTheEndAndRemovesByDate) {
  Write("\"2024-12-25\"\r\n\"2025-01-01\"\r\n");
  NonWorkingDaysPage page(queue_fs_);
  page.Load();
  EXPECT_TRUE(page.Toggle(Day(2024, 12, 26)));
  EXPECT_TRUE(page.IsListed(Day(2024, 12, 26)));
  EXPECT_FALSE(page.Toggle(Day(2024, 12, 25)));  // a day read from the file comes off too
  EXPECT_FALSE(page.IsListed(Day(2024, 12, 25)));
  EXPECT_FALSE(page.Toggle(Day(10000, 1, 1)));  // no four-digit year: nothing to write
  EXPECT_FALSE(page.Toggle(Day(0, 1, 1)));
  EXPECT_EQ(page.days(), (std::vector<local_days>{Day(2025, 1, 1), Day(2024, 12, 26)}));
  page.Apply();
  EXPECT_EQ(Read(), "\"2025-01-01\"\r\n\"2024-12-26\"\r\n");
}

TEST_F(NonWorkingDaysPageTest, ClearAllThenApplyLeavesAnEmptyFile) {
  Write("\"2024-12-25\"\r\n");
  NonWorkingDaysPage page(queue_fs_);
  page.Load();
  page.ClearAll();
  EXPECT_TRUE(page.days().empty());
  page.Apply();
  EXPECT_EQ(Read(), "");
}

TEST_F(NonWorkingDaysPageTest, UnwritableFileRaisesAndKeepsTheOldCalendar) {
  fs::remove_all(root_ + "$JobQ");
  NonWorkingDaysPage page(queue_fs_);
  page.Toggle(Day(2024, 12, 25));
  try {
    page.Apply();
    FAIL() << "Apply reported success without a file";
  } catch (const VxError& e) {
    EXPECT_EQ(e.number(), kErrFileNotFound);
  }
  EXPECT_FALSE(fs::exists(File()));
}

// A calendar file the file layer refuses to read (a link in its place, a
// hard-linked file) is reported by Load and left alone by Apply, which says
// why: writing the days the page could not read would drop every one of them.
TEST_F(NonWorkingDaysPageTest, ARefusedFileIsReportedAndNeitherReadNorWritten) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& target, const std::string& file);
  };
  const Case cases[] = {
      {"link", [](const std::string& t, const std::string& f) { fs::create_symlink(t, f); }},
      {"hard link", [](const std::string& t, const std::string& f) { fs::create_hard_link(t, f); }},
  };
  const std::string days = "\"2024-12-25\"\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string planted = root_ + "$JobQ/elsewhere.dat";
    testing::WriteBytes(planted, days);
    c.plant(planted, File());
    NonWorkingDaysPage page(queue_fs_);
    EXPECT_FALSE(page.Load().ok());
    EXPECT_TRUE(page.days().empty());
    page.Toggle(Day(2024, 12, 27));
    try {
      page.Apply();
      ADD_FAILURE() << "Apply wrote over a file it could not read";
    } catch (const VxError& e) {
      EXPECT_EQ(e.number(), kErrPathFileAccess);
      EXPECT_NE(e.description().find("NonWork.dat"), std::string::npos) << e.description();
    }
    EXPECT_EQ(fs::is_symlink(File()), std::string(c.name) == "link");
    EXPECT_EQ(Read(), days);
    EXPECT_EQ(testing::ReadBytes(planted), days);
    fs::remove(File());
    fs::remove(planted);
  }
}

// The scheduler asks the calendar day after day; what Apply wrote counts
// from its very next question, even within the same second.
TEST_F(NonWorkingDaysPageTest, SchedulerSeesAppliedDaysAtItsNextQuestion) {
  Write("\"2024-12-25\"\r\n");
  NonWorkingDayCache calendar(clock_, log_, &queue_fs_);
  EXPECT_TRUE(calendar.IsNonWorkingDay(Day(2024, 12, 25)));
  EXPECT_FALSE(calendar.IsNonWorkingDay(Day(2024, 12, 27)));
  NonWorkingDaysPage page(queue_fs_, &calendar);
  page.Load();
  page.Toggle(Day(2024, 12, 25));
  page.Toggle(Day(2024, 12, 27));
  page.Apply();
  EXPECT_TRUE(calendar.IsNonWorkingDay(Day(2024, 12, 27) + hours{8}));
  EXPECT_FALSE(calendar.IsNonWorkingDay(Day(2024, 12, 25)));
}

}  // namespace
}  // namespace vx
