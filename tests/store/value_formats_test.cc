/*
 * Checks the text forms of numbers, durations and dates against tables of inputs and exact
 * results. Rec and At build the inputs, and ErrorNumberOf turns a raised VxError into a number
 * that can be compared in one line. Formatted records and dates are also parsed back, which ties
 * the two directions together. Failure is reported in two ways: the duration conversions answer
 * with zero or a zero record, while date parsing, record addition and CutAtNull raise.
 */
#include "store/value_formats.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "store/vx_error.h"

namespace vx {
namespace {

using namespace std::chrono;

// Sets the five duration fields and leaves the year, month and weekday at their defaults. The
// casts narrow to 16 bits, so arguments must lie within -32768 to 32767 to arrive unchanged.
DurationRec Rec(int day, int hour, int minute, int second, int millis) {
  DurationRec rec;
  rec.wDay = static_cast<std::int16_t>(day);
  rec.wHour = static_cast<std::int16_t>(hour);
  rec.wMinute = static_cast<std::int16_t>(minute);
  rec.wSecond = static_cast<std::int16_t>(second);
  rec.wMilliseconds = static_cast<std::int16_t>(millis);
  return rec;
}

// Builds a local time with no time zone applied. Left-out time parts give midnight, which the
// general date format treats specially.
DateTime At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// Runs f and returns the number of the VxError it raised, 0 when none.
template <typename F>
int ErrorNumberOf(F f) {
  // Only VxError is turned into a number. Another exception type passes through and fails the test
  // instead of looking like a wrong number.
  try {
    f();
  } catch (const VxError& e) {
    return e.number();
  }
  return 0;
}

// The width is a minimum and counts digits without the sign: -1 at width 2 gives "-01", while 123
// is not cut. INT64_MIN is included because its magnitude does not fit in a signed 64-bit integer.
TEST(FormatZeroPaddedTest, PadsKeepsLongNumbersAndSignsNegatives) {
  struct Case {
    std::int64_t n;
    int digits;
    const char* text;
  } cases[] = {
      {7, 2, "07"},      {123, 2, "123"}, {0, 3, "000"},
      {5, 6, "000005"},  {-1, 2, "-01"},  {-30, 2, "-30"},
      {-123, 2, "-123"}, {42, 0, "42"},   {INT64_MIN, 2, "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatZeroPadded(c.n, c.digits), c.text) << c.n;
}

// 90061 is 86400 + 3600 + 60 + 1, hence "1 Day 01:01:01". Negative counts are split by truncation
// and each nonzero part carries its own sign, so -90 becomes minute -1 and second -30. The
// singular is for exactly 1; -1 takes "Days".
TEST(FormatDurationTest, OneDayIsSingularEveryOtherCountPlural) {
  struct Case {
    std::int32_t seconds;
    const char* text;
  } cases[] = {
      {0, "0 Days 00:00:00"},       {86399, "0 Days 23:59:59"},
      {86400, "1 Day 00:00:00"},    {172800, "2 Days 00:00:00"},
      {3661, "0 Days 01:01:01"},    {90061, "1 Day 01:01:01"},
      {200000, "2 Days 07:33:20"},  {-90, "0 Days 00:-01:-30"},
      {-86400, "-1 Days 00:00:00"}, {INT32_MAX, "24855 Days 03:14:07"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

// Truncation toward zero gives the parts of a negative count the same sign as the count. INT32_MIN
// ends in second -8, where INT32_MAX ends in 7, because its magnitude is one larger.
TEST(TimeRecTest, SecondsToTimeRecTruncatesEveryPart) {
  EXPECT_EQ(SecondsToTimeRec(90061), Rec(1, 1, 1, 1, 0));
  EXPECT_EQ(SecondsToTimeRec(-90061), Rec(-1, -1, -1, -1, 0));
  EXPECT_EQ(SecondsToTimeRec(INT32_MIN), Rec(-24855, -3, -14, -8, 0));
}

// Zero stands both for an empty duration and for an overflow, so a caller cannot tell them apart
// by the result. 30000 days would be 2,592,000,000 seconds, above the 32-bit limit of
// 2,147,483,647.
TEST(TimeRecTest, TimeRecToSecondsDropsMillisAndGivesZeroOnOverflow) {
  EXPECT_EQ(TimeRecToSeconds(Rec(1, 1, 1, 1, 999)), 90061);
  EXPECT_EQ(TimeRecToSeconds(Rec(30000, 0, 0, 0, 0)), 0);
  EXPECT_EQ(TimeRecToSeconds(Rec(24855, 3, 14, 7, 0)), INT32_MAX);
  EXPECT_EQ(TimeRecToSeconds(Rec(24855, 3, 14, 8, 0)), 0);  // the last sum overflows
  EXPECT_EQ(TimeRecToSeconds(Rec(-1, -1, -1, -1, 0)), -90061);
  for (std::int32_t s : {0, 59, 3599, 86399, 1234567, -1234567, INT32_MAX}) {
    EXPECT_EQ(TimeRecToSeconds(SecondsToTimeRec(s)), s);
  }
}

// The day is written without padding and may take five digits; hours, minutes and seconds take two
// and milliseconds three.
TEST(TimeRecTest, FormatTimeRecPadsEachField) {
  EXPECT_EQ(FormatTimeRec(DurationRec{}), "0:00:00:00:000");
  EXPECT_EQ(FormatTimeRec(Rec(1, 2, 3, 4, 5)), "1:02:03:04:005");
  EXPECT_EQ(FormatTimeRec(Rec(12, 5, 0, 9, 7)), "12:05:00:09:007");
  EXPECT_EQ(FormatTimeRec(Rec(32767, 23, 59, 59, 999)), "32767:23:59:59:999");
}

// The day ends at the first colon, and the other pieces are taken by position after it: two
// characters each for hour, minute and second, then three for milliseconds, with one character
// skipped between them. That is why "02x03y04z005" still reads as 2, 3, 4, 5 and trailing text is
// ignored.
TEST(TimeRecTest, ParseTimeRecReadsFixedPositions) {
  struct Case {
    const char* text;
    DurationRec rec;
  } cases[] = {
      {"1:02:03:04:005", Rec(1, 2, 3, 4, 5)},
      {"12:05:00:09:007", Rec(12, 5, 0, 9, 7)},
      {"0:00:00:00:000", Rec(0, 0, 0, 0, 0)},
      {" 3:04:05:06:789", Rec(3, 4, 5, 6, 789)},  // blanks around a piece
      {"-1:-1:00:00:000", Rec(-1, -1, 0, 0, 0)},  // signs
      {"1:02x03y04z005", Rec(1, 2, 3, 4, 5)},     // separators not looked at
      {"1:02:03:04:005trailing", Rec(1, 2, 3, 4, 5)},
      {"1: 2:03:04:5.5", Rec(1, 2, 3, 4, 6)},  // fraction, half to even
  };
  for (const Case& c : cases) {
    DurationRec got = ParseTimeRec(c.text);
    EXPECT_EQ(got, c.rec) << c.text << " gave " << FormatTimeRec(got);
  }
}

// One bad piece discards the whole record: "1:xx:03:04:005" does not keep its day of 1. The result
// equals that of a valid "0:00:00:00:000", so failure is not visible to the caller. 40000 fails
// because it exceeds a 16-bit field.
TEST(TimeRecTest, ParseTimeRecGivesTheZeroRecordForAnyFailure) {
  for (const char* text :
       {"", "12345", ":02:03:04:005", "12:5", "1:02:03:04", "1:xx:03:04:005", "1:02:03:04:0x5",
        "40000:00:00:00:000", "1:02:03:04:", "x:02:03:04:005"}) {
    DurationRec got = ParseTimeRec(text);
    EXPECT_EQ(got, DurationRec{}) << text << " gave " << FormatTimeRec(got);
  }
}

// The five-digit day shifts the later pieces, which shows that their positions are counted from
// the colon and not from the start of the text.
TEST(TimeRecTest, FormatAndParseRoundTrip) {
  for (DurationRec rec : {Rec(0, 0, 0, 0, 0), Rec(1, 2, 3, 4, 5), Rec(32767, 23, 59, 59, 999)}) {
    EXPECT_EQ(ParseTimeRec(FormatTimeRec(rec)), rec) << FormatTimeRec(rec);
  }
}

// In the second case the milliseconds sum to 1200, leaving 200 and a carry; the seconds become 0 +
// 30 + 1 = 31; the hours sum to 30, leaving 6 and a carry; the days become 2 + 3 + 1 = 6.
TEST(AddTimeRecsTest, CarriesOncePerField) {
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
  } cases[] = {
      {"0:23:59:59:999", "0:00:00:00:001", "1:00:00:00:000"},
      {"2:10:00:00:500", "3:20:30:30:700", "6:06:30:31:200"},
      {"0:00:00:00:000", "0:00:00:00:000", "0:00:00:00:000"},
      {"32766:23:59:59:999", "0:00:00:00:001", "32767:00:00:00:000"},
      {"0:00:00:00:999", "0:00:00:00:999", "0:00:00:01:998"},  // one carry, as fields allow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTimeRec(AddTimeRecs(ParseTimeRec(c.a), ParseTimeRec(c.b))), c.sum)
        << c.a << " + " << c.b;
  }
}

// A sum is a duration, so date parts in the operands are neither added nor copied.
TEST(AddTimeRecsTest, ClearsTheDateFields) {
  DurationRec a = Rec(1, 0, 0, 0, 0);
  a.wYear = 2024;
  a.wMonth = 3;
  a.wDayOfWeek = 2;
  DurationRec sum = AddTimeRecs(a, a);
  EXPECT_EQ(sum, Rec(2, 0, 0, 0, 0));
}

// The day limit is 32767. It can be passed by the direct sum, or by a carry when 23 + 1 hours roll
// over. The milliseconds case reaches 60000, and one carry of 1000 would still leave it out of
// range.
TEST(AddTimeRecsTest, RaisesOverflowWhenAFieldLeavesSixteenBits) {
  EXPECT_EQ(ErrorNumberOf([] { AddTimeRecs(Rec(32767, 0, 0, 0, 0), Rec(1, 0, 0, 0, 0)); }),
            kErrOverflow);
  EXPECT_EQ(ErrorNumberOf([] { AddTimeRecs(Rec(32767, 23, 0, 0, 0), Rec(0, 1, 0, 0, 0)); }),
            kErrOverflow);  // the carry into the days
  EXPECT_EQ(ErrorNumberOf([] { AddTimeRecs(Rec(0, 0, 0, 0, 30000), Rec(0, 0, 0, 0, 30000)); }),
            kErrOverflow);
}

// The s suffix keeps the full literal length; a plain literal would end at its first NUL and lose
// the part under test. A leading NUL gives an empty result, whereas empty input holds no NUL and
// is refused.
TEST(CutAtNullTest, CutsAtTheFirstNulAndRefusesTextWithoutOne) {
  using namespace std::string_literals;
  EXPECT_EQ(CutAtNull("name.vxf\0\0junk"s), "name.vxf");
  EXPECT_EQ(CutAtNull("\0name"s), "");
  EXPECT_EQ(CutAtNull("a\0b\0"s), "a");
  EXPECT_EQ(ErrorNumberOf([] { CutAtNull("no terminator"); }), kErrInvalidArgument);
  EXPECT_EQ(ErrorNumberOf([] { CutAtNull(""); }), kErrInvalidArgument);
}

// The sign does not count toward a group, so -999 has no comma. INT32_MIN has no positive 32-bit
// counterpart, which makes it the edge case for handling the sign.
TEST(FormatThousandsTest, GroupsWithFixedCommas) {
  struct Case {
    std::int32_t n;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1234, "-1,234"},
      {1234567, "1,234,567"},
      {-999, "-999"},
      {100000, "100,000"},
      {INT32_MIN, "-2,147,483,648"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatThousands(c.n), c.text) << c.n;
}

// Inputs are scaled by 10,000, so 12355000 means 1235.5. When rounding would give 0 for a nonzero
// value, the unrounded value is shown instead, without trailing zeros: -4500 gives "-0.45".
// INT64_MIN is -922337203685477.5808 and rounds away to a final 478.
TEST(FormatThousandsCyTest, RoundsHalfToEvenAndShowsSmallValuesPlain) {
  struct Case {
    std::int64_t ten_thousandths;
    const char* text;
  } cases[] = {
      {0, "0"},
      {12345670000, "1,234,567"},
      {12344999, "1,234"},  // 1234.4999
      {12345000, "1,234"},  // 1234.5 to the even 1234
      {12355000, "1,236"},  // 1235.5 to the even 1236
      {12345001, "1,235"},
      {-12355000, "-1,236"},
      {15000, "2"},   // 1.5
      {4000, "0.4"},  // rounds to 0: the plain value
      {5000, "0.5"},  // 0.5 to the even 0
      {1, "0.0001"},
      {-4500, "-0.45"},
      {INT64_MIN, "-922,337,203,685,478"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatThousandsCy(c.ten_thousandths), c.text) << c.ten_thousandths;
}

TEST(DateFormatTest, FormatsFixedWidthFields) {
  EXPECT_EQ(FormatDateTime(At(2024, 3, 5, 14, 7, 9)), "2024-03-05 14:07:09");
  EXPECT_EQ(FormatDate(At(2024, 3, 5, 14, 7, 9)), "2024-03-05");
  EXPECT_EQ(FormatDateTime(kZeroDate), "1899-12-30 00:00:00");
  EXPECT_EQ(FormatDateTime(At(2024, 12, 31, 23, 59, 59)), "2024-12-31 23:59:59");
}

// Four digits are the minimum for a year, not a limit, and a minus sign comes on top of them.
TEST(DateFormatTest, YearsBeyondFourDigitsKeepTheirSignAndDigits) {
  struct Case {
    DateTime when;
    const char* text;
  } cases[] = {
      {At(5, 1, 2, 3, 4, 5), "0005-01-02 03:04:05"},
      {At(0, 12, 31, 23, 59, 59), "0000-12-31 23:59:59"},
      {At(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59"},
      {At(10000, 1, 1, 0, 0, 1), "10000-01-01 00:00:01"},
      {At(-1, 6, 7, 8, 9, 10), "-0001-06-07 08:09:10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(c.when), c.text);
    // The time part, a blank and eight characters, has a fixed length of 9 while the year varies,
    // so the date is found by cutting from the end: 20 - 9 leaves the 11 characters of
    // "10000-01-01".
    EXPECT_EQ(FormatDate(c.when), std::string_view(c.text).substr(0, std::strlen(c.text) - 9));
  }
}

// Only exact midnight drops the time; a single second past it brings the full form back.
TEST(DateFormatTest, GeneralDateLeavesOutMidnight) {
  EXPECT_EQ(FormatGeneralDate(At(2024, 3, 5)), "2024-03-05");
  EXPECT_EQ(FormatGeneralDate(At(2024, 3, 5, 0, 0, 1)), "2024-03-05 00:00:01");
  EXPECT_EQ(FormatGeneralDate(At(2024, 3, 5, 14, 7, 9)), "2024-03-05 14:07:09");
}

// A date without a time means midnight. Blanks and tabs at the ends are ignored, and a lone "0" is
// accepted as the zero date.
TEST(ParseDateTest, ReadsBothFormsAndTheZeroDate) {
  struct Case {
    const char* text;
    DateTime expected;
  } cases[] = {
      {"2024-03-05 14:07:09", At(2024, 3, 5, 14, 7, 9)},
      {"2024-03-05", At(2024, 3, 5)},
      {"  2024-03-05 14:07:09\t", At(2024, 3, 5, 14, 7, 9)},
      {"2024-02-29 23:59:59", At(2024, 2, 29, 23, 59, 59)},
      {"0", kZeroDate},
      {" 0 ", kZeroDate},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDate(c.text), c.expected) << c.text;
}

TEST(ParseDateTest, RoundTripsFormattedDates) {
  for (DateTime d :
       {At(2024, 3, 5, 14, 7, 9), At(1999, 12, 31, 23, 59, 59), At(2000, 1, 1), kZeroDate}) {
    EXPECT_EQ(ParseDate(FormatDateTime(d)), d) << FormatDateTime(d);
    // FormatDate drops the time, so the parsed value can only match the start of that day.
    EXPECT_EQ(ParseDate(FormatDate(d)), floor<days>(d)) << FormatDate(d);
  }
}

// Parsing is strict on width, separators and calendar: "2024-3-5" lacks padding, 2023-02-29 is no
// leap day, and a second of 60 is refused. "+024-03-05" has the right length but a sign where a
// digit belongs, and "00" is not the zero date.
TEST(ParseDateTest, RefusesEveryOtherFormWithTypeMismatch) {
  for (const char* text :
       {"", " ", "00", "03/04/2024", "2024-3-5", "2024-03-05T14:07:09", "2024-03-05  14:07:09",
        "2024-03-05 14:07", "2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10",
        "2024-03-05 24:00:00", "2024-03-05 12:60:00", "2024-03-05 12:00:60", "+024-03-05",
        "2024-03-05 1a:00:00", "5 March 2024", "2024-03-05 14:07:09 PM"}) {
    EXPECT_EQ(ErrorNumberOf([&] { ParseDate(text); }), kErrTypeMismatch) << text;
  }
}

}  // namespace
}  // namespace vx
