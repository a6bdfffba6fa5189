#include "store/non_working_days.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/queue_fs.h"
#include "store/value_formats.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

DateTime At(int y, unsigned mo, unsigned d) { return local_days{year{y} / mo / d}; }

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A temporary queue root, open through the file layer, with the calendar
// file's "$JobQ" folder; the root is also the data folder that receives the
// server log. The clock moves only when told.
class NonWorkingDaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx_nonwork_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "$JobQ");
    log_.Repoint(root_.string() + "/");
    ASSERT_TRUE(QueueFs::Open(root_.string(), &queue_fs_).ok());
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& bytes) {
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << bytes;
  }
  NonWorkFile Read() const {
    NonWorkFile file;
    const FsStatus read = ReadNonWorkFile(queue_fs_, &file);
    EXPECT_TRUE(read.ok() || read.error == ENOENT) << read.message;
    return file;
  }
  std::string File() const { return (root_ / "$JobQ" / "NonWork.dat").string(); }
  std::string Log() const { return ReadAll(root_ / "SrvLog.txt"); }
  fs::path root_;
  QueueFs queue_fs_;
  FakeClock clock_{At(2024, 12, 20) + hours{9}};
  ServerLogWriter log_{clock_};
};

TEST(NonWorkFilePathTest, LiesInTheJobQueueFolderOfTheRoot) {
  EXPECT_EQ(NonWorkFilePath("/srv/queue/"), "/srv/queue/$JobQ/NonWork.dat");
  EXPECT_EQ(NonWorkFilePath("/srv/queue"), "/srv/queue/$JobQ/NonWork.dat");
}

TEST_F(NonWorkingDaysTest, ReadsQuotedAndUnquotedFieldsAndSkipsTheRest) {
  Write(
      "\"2024-12-25\"\r\n2025-01-01\r\n\"not a date\"\r\n 2025-05-01 ,\"2025-12-24\" x\r\n"
      "\r\nxyz\n\"2024-02-30\"\r2024-02-29");
  NonWorkFile file = Read();
  std::vector<std::string> days;
  for (local_days d : file.days) days.push_back(FormatDate(DateTime{d}));
  EXPECT_EQ(days, (std::vector<std::string>{"2024-12-25", "2025-01-01", "2025-05-01", "2025-12-24",
                                            "2024-02-29"}));
  EXPECT_EQ(file.bad_fields, (std::vector<std::string>{"not a date", "xyz", "2024-02-30"}));
}

TEST_F(NonWorkingDaysTest, MissingOrEmptyFileListsNothing) {
  NonWorkFile missing;
  EXPECT_EQ(ReadNonWorkFile(queue_fs_, &missing).error, ENOENT);
  EXPECT_TRUE(missing.days.empty());
  Write("");
  NonWorkFile empty = Read();
  EXPECT_TRUE(empty.days.empty());
  EXPECT_TRUE(empty.bad_fields.empty());
}

TEST_F(NonWorkingDaysTest, TwoYearWindowMovesAsTheDayRules) {
  Write(
      "\"2023-12-25\"\r\n\"2024-12-25\"\r\n\"2024-12-31\"\r\n\"2025-12-25\"\r\n"
      "\"2026-12-25\"\r\n\"2027-12-25\"\r\n\"2028-12-25\"\r\n");
  NonWorkingDayCache cache(clock_, log_, &queue_fs_);
  EXPECT_EQ(cache.base_year(), 0);
  struct Step {
    DateTime day;
    bool listed;
    int base_year;
  } steps[] = {
      {At(2025, 12, 25), true, 2025},  // first query: the window starts at its year
      {At(2026, 12, 25), true, 2025},  // base + 1: from the cache
      {At(2024, 12, 25), true, 2024},  // a year before the window: read again for it
      {At(2024, 12, 31), true, 2024},  // the 366th day of a leap year
      {At(2025, 1, 1), false, 2024},   // its neighbour in the next year's slot
      {At(2026, 12, 25), true, 2025},  // base + 2: the window keeps the later year
      {At(2025, 12, 31), false, 2025},
      {At(2028, 12, 25), true, 2028},  // base + 3: the window starts afresh
      {At(2028, 12, 24), false, 2028},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(cache.IsNonWorkingDay(s.day + hours{13}), s.listed) << FormatDate(s.day);
    EXPECT_EQ(cache.base_year(), s.base_year) << FormatDate(s.day);
  }
}

TEST_F(NonWorkingDaysTest, FileChangedOnDiskIsSeenInTheNextSecond) {
  NonWorkingDayCache cache(clock_, log_, &queue_fs_);
  EXPECT_FALSE(cache.IsNonWorkingDay(At(2024, 12, 26)));  // no file yet
  Write("\"2024-12-25\"\r\n");
  clock_.Advance(seconds{1});
  EXPECT_TRUE(cache.IsNonWorkingDay(At(2024, 12, 25)));
  EXPECT_FALSE(cache.IsNonWorkingDay(At(2024, 12, 26)));
  // Same size, in the same inode: only the modification time tells.
  fs::file_time_type first_write = fs::last_write_time(File());
  {
    std::fstream f(File(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(10);  // "2024-12-25" becomes "2024-12-26"
    f << '6';
  }
  fs::last_write_time(File(), first_write + seconds{10});
  clock_.Advance(seconds{1});
  EXPECT_TRUE(cache.IsNonWorkingDay(At(2024, 12, 26)));
  EXPECT_FALSE(cache.IsNonWorkingDay(At(2024, 12, 25)));
}

// A next-run computation asks about up to 366 days in one go: the file is
// looked at once per second of the clock, not once per day.
TEST_F(NonWorkingDaysTest, FileIsLookedAtOncePerClockSecond) {
  Write("\"2024-12-25\"\r\n");
  NonWorkingDayCache cache(clock_, log_, &queue_fs_);
  EXPECT_TRUE(cache.IsNonWorkingDay(At(2024, 12, 25)));
  const fs::file_time_type first_write = fs::last_write_time(File());
  Write("\"2024-12-26\"\r\n");
  fs::last_write_time(File(), first_write + seconds{10});
  EXPECT_TRUE(cache.IsNonWorkingDay(At(2024, 12, 25)));  // the same second: not looked at
  EXPECT_FALSE(cache.IsNonWorkingDay(At(2024, 12, 26)));
  clock_.Advance(seconds{1});
  EXPECT_FALSE(cache.IsNonWorkingDay(At(2024, 12, 25)));
  EXPECT_TRUE(cache.IsNonWorkingDay(At(2024, 12, 26)));
}

TEST_F(NonWorkingDaysTest, BadFieldsAreLoggedOncePerFileVersion) {
  Write("\"2024-12-25\"\r\nxyz\r\n\"12/26/2024\"\r\n");
  NonWorkingDayCache cache(clock_, log_, &queue_fs_);
  EXPECT_TRUE(cache.IsNonWorkingDay(At(2024, 12, 25)));  // a bad field does not end the reading
  EXPECT_FALSE(cache.IsNonWorkingDay(At(2030, 1, 1)));   // the window moves, the file is read again
  const std::string message = "Non-working days file \"" + File() +
                              "\": skipped 2 field(s) that are not dates (yyyy-mm-dd), the first "
                              "\"xyz\".";
  EXPECT_EQ(CountOf(Log(), message), 1);
  Write("\"2024-12-25\"\r\nxyz\r\n\"12/26/2024\"\r\n\"2024-12-24\"\r\n");
  EXPECT_TRUE(cache.IsNonWorkingDay(At(2024, 12, 24)));
  EXPECT_EQ(CountOf(Log(), message), 2);
}

// The queue's folders are open to task accounts: a link planted in the
// file's place must not lend the calendar the days of a file elsewhere.
TEST_F(NonWorkingDaysTest, ALinkInTheFilesPlaceIsNotReadThroughAndIsLogged) {
  const fs::path planted = root_ / "elsewhere.dat";
  std::ofstream(planted, std::ios::binary) << "\"2024-12-25\"\r\n";
  fs::create_symlink(planted, File());
  NonWorkingDayCache calendar(clock_, log_, &queue_fs_);
  EXPECT_FALSE(calendar.IsNonWorkingDay(At(2024, 12, 25)));
  EXPECT_FALSE(calendar.IsNonWorkingDay(At(2030, 12, 25)));  // read again: logged once
  const std::string refusal = "Error occurred while reading the non-working days!\n";
  EXPECT_EQ(CountOf(Log(), refusal), 1) << Log();
  EXPECT_NE(Log().find("$JobQ/NonWork.dat\": "), std::string::npos) << Log();
}

TEST_F(NonWorkingDaysTest, CalendarOfAQueueRootReadsItsJobQFile) {
  Write("2024-12-25\r\n");
  NonWorkingDayCache calendar(clock_, log_, &queue_fs_);
  EXPECT_TRUE(calendar.IsNonWorkingDay(At(2024, 12, 25)));
  fs::create_directories(root_ / "elsewhere" / "$JobQ");
  QueueFs elsewhere_fs;
  ASSERT_TRUE(QueueFs::Open((root_ / "elsewhere").string(), &elsewhere_fs).ok());
  calendar.Repoint(&elsewhere_fs);
  EXPECT_FALSE(calendar.IsNonWorkingDay(At(2024, 12, 25)));
  calendar.Repoint(nullptr);
  EXPECT_FALSE(calendar.IsNonWorkingDay(At(2024, 12, 25)));
}

}  // namespace
}  // namespace vx
