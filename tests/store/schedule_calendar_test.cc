/*
 * Checks how a repeat rule, the stored times and the current time turn into the next run of a
 * scheduled task. Rule texts are built field by field, parsed, and handed with a real
 * non-working-day calendar to the calculations under test: the next run, the search for an allowed
 * day and the step by one interval. The fixture has to write the calendar file before it opens the
 * queue folder and points the cache at it. The moment to be judged is passed in as an argument, so
 * a row means the same on whatever day it is run.
 */
#include "store/schedule_calendar.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "platform/queue_fs.h"
#include "store/non_working_days.h"
#include "store/repeat_rule.h"
#include "store/value_formats.h"
#include "store/vx_error.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

DateTime At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// A rule text from its fields; month_days lists the chosen days of the month
// and week holds the seven Sunday-to-Saturday characters.
std::string Rule(const char* count, const char* hh, const char* mm, const char* mode,
                 std::initializer_list<int> month_days = {}, const char* week = "       ") {
  // Days are numbered from 1, so day 31 marks index 30, and a day outside 1 to 31 would write
  // outside the text. The fields have fixed places and no separators: 4 characters of count, 31 of
  // month days, 7 of week days, 2 of hours, 2 of minutes, then the mode. A field of another width
  // would shift the ones after it.
  std::string month(31, ' ');
  for (int d : month_days) month[static_cast<std::size_t>(d - 1)] = 'X';
  return std::string(count) + month + week + hh + mm + mode;
}

// Passed as the current repeat when the task has none yet, and expected back where no repeat is
// planned.
const DateTime Z = kZeroDate;

// One table row: the inputs up to now, then the expected result. sch_time is the start of the
// series and cur_repeat the run due inside it, so a counted rule can be entered in mid-series.
struct Case {
  const char* name;
  std::string rule;
  DateTime sch_time, cur_repeat, now;
  DateTime new_sch_time, new_cur_repeat;
  int rep_cnt;
  bool again, run;
};

// The calendar lists 25 December 2024, a Wednesday. 1 March 2024 is a Friday.
class ScheduleCalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/vx_sched_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "$JobQ");
    // The stream is a temporary and closes at the end of this statement, so the date is on disk
    // before the folder is opened.
    std::ofstream(root_ / "$JobQ" / "NonWork.dat", std::ios::binary) << "\"2024-12-25\"\r\n";
    ASSERT_TRUE(QueueFs::Open(root_.string(), &queue_fs_).ok());
    calendar_.Repoint(&queue_fs_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  QueueFs queue_fs_;
  // The log writer and the calendar are built from clock_, so it has to be declared above them.
  SystemClock clock_;
  ServerLogWriter calendar_log_{clock_};  // the calendar has no file to fault
  NonWorkingDayCache calendar_{clock_, calendar_log_};
};

TEST_F(ScheduleCalendarTest, NextRunTable) {
  // Interval 00:00, no chosen days and mode ED leave nothing to repeat: after the run the current
  // repeat is the zero date.
  const std::string single = Rule("0000", "00", "00", "ED");
  const std::string hourly = Rule("0000", "01", "00", "ED");
  // Again tells whether an overdue run is still to be made, which for a repeating task depends on
  // how late it is against the interval. The rows bracket the limit: a 10-minute interval allows
  // 60 s but not 61, a 2-minute one 30 s but not 31, an hourly one 10 minutes but not 20. Run
  // tells whether a run is planned for later.
  const Case cases[] = {
      {"single run due in the past", single, At(2024, 3, 5, 8), Z, At(2024, 3, 5, 9),
       At(2024, 3, 5, 8), Z, 0, true, false},
      {"single run due in the future", single, At(2024, 3, 5, 8), Z, At(2024, 3, 5, 7),
       At(2024, 3, 5, 8), At(2024, 3, 5, 8), 0, false, true},
      {"next run still ahead changes nothing", hourly, At(2024, 3, 5, 8), At(2024, 3, 5, 9),
       At(2024, 3, 5, 8, 30), At(2024, 3, 5, 8), At(2024, 3, 5, 9), 0, false, true},
      {"hourly, 10 minutes late", hourly, At(2024, 3, 5, 8), Z, At(2024, 3, 5, 8, 10),
       At(2024, 3, 5, 9), At(2024, 3, 5, 9), 1, true, true},
      {"hourly, 20 minutes late", hourly, At(2024, 3, 5, 8), Z, At(2024, 3, 5, 8, 20),
       At(2024, 3, 5, 9), At(2024, 3, 5, 9), 1, false, true},
      {"10-minute interval, 60 s late", Rule("0000", "00", "10", "ED"), At(2024, 3, 5, 8), Z,
       At(2024, 3, 5, 8, 1, 0), At(2024, 3, 5, 8, 10), At(2024, 3, 5, 8, 10), 1, true, true},
      {"10-minute interval, 61 s late", Rule("0000", "00", "10", "ED"), At(2024, 3, 5, 8), Z,
       At(2024, 3, 5, 8, 1, 1), At(2024, 3, 5, 8, 10), At(2024, 3, 5, 8, 10), 1, false, true},
      {"2-minute interval, 30 s late", Rule("0000", "00", "02", "ED"), At(2024, 3, 5, 8), Z,
       At(2024, 3, 5, 8, 0, 30), At(2024, 3, 5, 8, 2), At(2024, 3, 5, 8, 2), 1, true, true},
      {"2-minute interval, 31 s late", Rule("0000", "00", "02", "ED"), At(2024, 3, 5, 8), Z,
       At(2024, 3, 5, 8, 0, 31), At(2024, 3, 5, 8, 2), At(2024, 3, 5, 8, 2), 1, false, true},
      // Mended: real elapsed seconds count across New Year.
      {"15 s late across New Year", hourly, At(2024, 12, 31, 23, 59, 50), Z,
       At(2025, 1, 1, 0, 0, 5), At(2025, 1, 1, 0, 59, 50), At(2025, 1, 1, 0, 59, 50), 1, true,
       true},
      {"count 3 hourly, first run", Rule("0003", "01", "00", "ED"), At(2024, 3, 5, 8), Z,
       At(2024, 3, 5, 8, 0, 30), At(2024, 3, 5, 8), At(2024, 3, 5, 9), 1, true, true},
      {"count 3 hourly, third run moves to the next day", Rule("0003", "01", "00", "ED"),
       At(2024, 3, 5, 8), At(2024, 3, 5, 10), At(2024, 3, 5, 10, 0, 10), At(2024, 3, 6, 8),
       At(2024, 3, 6, 8), 3, true, true},
      {"count 3 hourly, next day's first run", Rule("0003", "01", "00", "ED"), At(2024, 3, 6, 8),
       At(2024, 3, 6, 8), At(2024, 3, 6, 8, 0, 5), At(2024, 3, 6, 8), At(2024, 3, 6, 9), 1, true,
       true},
      {"count 2 two-hourly WD, Friday to Monday", Rule("0002", "02", "00", "WD"), At(2024, 3, 1, 8),
       At(2024, 3, 1, 10), At(2024, 3, 1, 10, 0, 5), At(2024, 3, 4, 8), At(2024, 3, 4, 8), 2, true,
       true},
      {"WDH skips a listed weekday", Rule("0000", "00", "00", "WDH"), At(2024, 12, 25, 9), Z,
       At(2024, 12, 24, 12), At(2024, 12, 26, 9), At(2024, 12, 26, 9), 0, false, true},
      {"SSH takes a listed weekday", Rule("0000", "00", "00", "SSH"), At(2024, 12, 25, 9), Z,
       At(2024, 12, 24, 12), At(2024, 12, 25, 9), At(2024, 12, 25, 9), 0, false, true},
      {"day 31 only skips a month without one", Rule("0000", "00", "00", "ED", {31}),
       At(2024, 4, 15, 8), Z, At(2024, 4, 20), At(2024, 4, 15, 8), At(2024, 5, 31, 8), 0, false,
       true},
      {"day 31 only, after its run", Rule("0000", "00", "00", "ED", {31}), At(2024, 5, 31, 8), Z,
       At(2024, 5, 31, 8, 5), At(2024, 7, 31, 8), At(2024, 7, 31, 8), 1, true, true},
      {"no allowed day cancels", Rule("0000", "00", "00", "SS", {}, " X     "), At(2024, 3, 5, 8),
       Z, At(2024, 3, 5, 9), At(2025, 3, 6, 8), Z, kNoAllowedDay, false, false},
      // Mended: the next series starts the day after this one started, not
      // the day after its last run, so a series over midnight runs daily.
      {"series over midnight runs every day", Rule("0005", "01", "00", "ED"), At(2024, 3, 5, 22),
       At(2024, 3, 6, 2), At(2024, 3, 6, 2, 0, 10), At(2024, 3, 6, 22), At(2024, 3, 6, 22), 5, true,
       true},
      // Mended: a series running into the next day's start time does not
      // restart in the past; the next one follows its last run.
      {"series longer than a day", Rule("0005", "08", "00", "ED"), At(2024, 3, 5, 22),
       At(2024, 3, 7, 6), At(2024, 3, 7, 6, 0, 5), At(2024, 3, 7, 22), At(2024, 3, 7, 22), 5, true,
       true},
      // Mended: seen in the very second it falls due, the run is not lost.
      {"seen in the due second", hourly, At(2024, 3, 5, 8), Z, At(2024, 3, 5, 8), At(2024, 3, 5, 9),
       At(2024, 3, 5, 9), 1, true, true},
      // Mended: walks from 1980 end at once (whole intervals are jumped).
      {"every minute since 1980", Rule("0000", "00", "01", "ED"), At(1980, 1, 1), Z,
       At(2024, 3, 5, 8, 0, 30), At(2024, 3, 5, 8, 1), At(2024, 3, 5, 8, 1), 23234881, true, true},
      {"working-day minutes since 1980, seen on Saturday", Rule("0000", "00", "01", "WD"),
       At(1980, 1, 1), Z, At(2024, 3, 2, 12), At(2024, 3, 4), At(2024, 3, 4), 16594560, false,
       true},
      {"count 3 hourly since 1980", Rule("0003", "01", "00", "ED"), At(1980, 1, 1, 8), Z,
       At(2024, 3, 5, 12), At(2024, 3, 6, 8), At(2024, 3, 6, 8), 3, false, true},
  };
  // A counted series keeps its start in NewSchTime until its last run. With count 3 from 08:00,
  // the first run leaves 08:00 and plans 09:00, while the third, due at 10:00, moves both times to
  // 08:00 the next day. Without a count, both take the next run once one has fallen due.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The current repeat goes in before the scheduled time, the reverse of their order in a row.
    // Both are DateTime, so swapping them would still compile.
    NextRunInfo info =
        GetNextRunTime(ParseRepeatRule(c.rule), c.cur_repeat, c.sch_time, c.now, calendar_);
    EXPECT_EQ(FormatDateTime(info.NewSchTime), FormatDateTime(c.new_sch_time));
    EXPECT_EQ(FormatDateTime(info.NewCurRepeat), FormatDateTime(c.new_cur_repeat));
    // RepCnt includes the first run. From 1 January 1980 to 5 March 2024 are 16135 days, so by
    // 08:00:30 a one-minute rule has had 16135 * 1440 + 480 + 1 = 23234881 runs. On working days
    // there are 11524 whole days up to Friday 1 March, and 11524 * 1440 = 16594560. With a count
    // it is the place within the series instead, so it stays at 3 even since 1980.
    EXPECT_EQ(info.RepCnt, c.rep_cnt);
    EXPECT_EQ(info.Again, c.again);
    EXPECT_EQ(info.Run, c.run);
  }
}

TEST_F(ScheduleCalendarTest, RepeatingTaskScheduledBefore1980IsRefused) {
  RepeatRule hourly = ParseRepeatRule(Rule("0000", "01", "00", "ED"));
  try {
    // One hour short of 1980 has to be refused already. The throw is what skips ADD_FAILURE, so
    // reaching that line means the time was accepted.
    GetNextRunTime(hourly, Z, At(1979, 12, 31, 23), At(2024, 3, 5, 8), calendar_);
    ADD_FAILURE() << "accepted";
  } catch (const VxError& e) {
    EXPECT_EQ(e.number(), kErrInvalidArgument);
    EXPECT_EQ(e.description(),
              "Invalid scheduled time 1979-12-31 23:00:00: a repeating task must "
              "be scheduled on or after 1980-01-01.");
  }
  // A single run walks nothing and is still run at once.
  NextRunInfo single = GetNextRunTime(ParseRepeatRule(Rule("0000", "00", "00", "ED")), Z,
                                      At(1970, 1, 1), At(2024, 3, 5, 8), calendar_);
  EXPECT_TRUE(single.Again);
  EXPECT_FALSE(single.Run);
}

TEST_F(ScheduleCalendarTest, FindAllowedDayCountsDaysAndKeepsTheTimeOfDay) {
  RepeatRule weekends = ParseRepeatRule(Rule("0000", "00", "00", "SS"));
  // Code is the number of days moved: 4 from Tuesday 5 March to Saturday 9 March.
  AllowedDayInfo found = FindAllowedDay(At(2024, 3, 5, 7, 30), weekends, calendar_);  // a Tuesday
  EXPECT_EQ(found.Code, 4);
  EXPECT_EQ(FormatDateTime(found.Day), "2024-03-09 07:30:00");
  EXPECT_FALSE(found.Recurring);
  EXPECT_FALSE(found.MultiDay);

  // The first week character chooses Sunday, but WD takes working days, so no day can satisfy
  // both. The search gives up 366 days on, from 5 March 2024 to 6 March 2025, and Code then holds
  // the marker instead of a day count.
  RepeatRule never = ParseRepeatRule(Rule("0000", "00", "00", "WD", {}, "X      "));
  AllowedDayInfo none = FindAllowedDay(At(2024, 3, 5, 7, 30), never, calendar_);
  EXPECT_EQ(none.Code, kNoAllowedDay);
  EXPECT_EQ(FormatDateTime(none.Day), "2025-03-06 07:30:00");
  EXPECT_FALSE(none.Recurring);
}

TEST_F(ScheduleCalendarTest, AdvanceByIntervalAddsADayOnlyForAMaskWithoutCount) {
  // The steps start on the 5th at 08:00. With 01:30 and no count, the mask 5 to 7 leads to the 6th
  // at 09:30 although the 5th is allowed too. With count 2 the step stays on the 5th, so the rest
  // of the series is not skipped, and a zero interval then does not move at all. The mask {10}
  // without a count goes on to the 10th.
  struct Case {
    std::string rule;
    const char* next;
  } cases[] = {
      {Rule("0000", "01", "30", "ED"), "2024-03-05 09:30:00"},
      {Rule("0000", "01", "30", "ED", {5, 6, 7}), "2024-03-06 09:30:00"},
      {Rule("0002", "01", "30", "ED", {5, 6, 7}), "2024-03-05 09:30:00"},
      {Rule("0002", "00", "00", "ED", {5, 6, 7}), "2024-03-05 08:00:00"},
      {Rule("0000", "00", "00", "ED", {10}), "2024-03-10 08:00:00"},
  };
  for (const Case& c : cases) {
    AllowedDayInfo next = AdvanceByInterval(At(2024, 3, 5, 8), ParseRepeatRule(c.rule), calendar_);
    EXPECT_EQ(FormatDateTime(next.Day), c.next) << c.rule;
  }
}

}  // namespace
}  // namespace vx
