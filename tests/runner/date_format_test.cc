#include "runner/date_format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vx::runner {
namespace {

using namespace std::chrono;

DateTime At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

struct DateCase {
  DateTime when;
  const char* pattern;
  const char* expected;
};

// Monday 14 December 2026, 15:04:05 unless a case says otherwise.
const DateTime kAfternoon = At(2026, 12, 14, 15, 4, 5);

TEST(DatePatternTest, Tokens) {
  const DateCase cases[] = {
      {kAfternoon, "yyyy-mm-dd", "2026-12-14"},
      {kAfternoon, "YYYY-MM-DD", "2026-12-14"},
      {At(2026, 3, 5), "d/m/yy", "5/3/26"},
      {At(2026, 3, 5), "dd.mm", "05.03"},
      {kAfternoon, "ddd dddd", "Mon Monday"},
      {At(2026, 3, 5), "ddddd", "3/5/2026"},
      {kAfternoon, "dddddd", "Monday, December 14, 2026"},
      {kAfternoon, "ddddddd", "Monday, December 14, 202614"},  // the 7th d is a d
      {kAfternoon, "mmm mmmm", "Dec December"},
      {kAfternoon, "w", "2"},
      {At(2026, 12, 13), "w", "1"},  // Sunday
      {At(2026, 12, 19), "w", "7"},  // Saturday
      {kAfternoon, "q", "4"},
      {At(2026, 3, 31), "q", "1"},
      {kAfternoon, "y", "348"},
      {kAfternoon, "yyy", "26348"},  // yy, then y (day of year)
      {kAfternoon, "h:n:s", "15:4:5"},
      {kAfternoon, "hh:nn:ss", "15:04:05"},
      {At(2026, 1, 1, 9, 7), "hh:mm", "09:07"},
      {kAfternoon, "mm/dd/yyyy hh:mm", "12/14/2026 15:04"},
      {kAfternoon, "hh:mm mm", "15:04 12"},    // minutes once, then the month
      {kAfternoon, "hh dd mm", "15 14 12"},    // a day token in between: month
      {kAfternoon, "hh mmm mm", "15 Dec 04"},  // mmm is always the month
      {kAfternoon, "ttttt", "3:04:05 PM"},
      {At(2026, 1, 1, 0, 30), "ttttt", "12:30:00 AM"},
      {kAfternoon, "c", "12/14/2026 3:04:05 PM"},
      {At(2026, 12, 14), "c", "12/14/2026"},  // midnight: no time
      {kAfternoon, "h AM/PM", "3 PM"},
      {At(2026, 1, 1, 0, 5), "hh:nn am/pm", "12:05 am"},
      {At(2026, 1, 1, 11), "h a/p", "11 a"},
      {kAfternoon, "h A/P", "3 P"},
      {kAfternoon, "h ampm", "3 PM"},
      {kAfternoon, "AM/PM h", "PM 15"},  // the designator must follow the hour
      {kAfternoon, "\\d\\a\\y d", "day 14"},
      {kAfternoon, "\"day\" d", "day 14"},
      {kAfternoon, "\"open d", "open d"},
      {kAfternoon, "yyyy_mm_dd-xz", "2026_12_14-xz"},
      {kAfternoon, "tt", "tt"},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(FormatDatePattern(c.when, c.pattern), c.expected) << "pattern " << c.pattern;
  }
}

TEST(DatePatternTest, WeekOfYearStartsOnSundayWithTheWeekOfFirstJanuary) {
  // 2000 is a leap year that starts on a Saturday: 31 December is in week 54.
  EXPECT_EQ(FormatDatePattern(At(2000, 1, 1), "ww"), "1");
  EXPECT_EQ(FormatDatePattern(At(2000, 1, 2), "ww"), "2");  // the first Sunday
  EXPECT_EQ(FormatDatePattern(At(2000, 12, 31), "ww"), "54");
  // 2023 starts on a Sunday.
  EXPECT_EQ(FormatDatePattern(At(2023, 1, 7), "ww"), "1");
  EXPECT_EQ(FormatDatePattern(At(2023, 1, 8), "ww"), "2");
  EXPECT_EQ(FormatDatePattern(At(2023, 12, 31), "ww"), "53");
}

TEST(DatePatternTest, NumberPatternsAndTheEmptyPatternGiveNothing) {
  for (const char* pattern : {"", "0", "#,##0", ".yy", "0yyyy"}) {
    EXPECT_EQ(FormatDatePattern(kAfternoon, pattern), "") << "pattern " << pattern;
  }
}

}  // namespace
}  // namespace vx::runner
