/*
 * Checks three text formatters of the step report, for zero blanking, CPU times and the report's
 * date, against exact strings, because the column widths are part of the result.
 */
#include "runner/step_report.h"

#include <gtest/gtest.h>

namespace vx::runner {
namespace {

TEST(BlankLeadingZerosTest, BlanksAllButTheLastZeroOfRunsAfterNonDigits) {
  const std::pair<const char*, const char*> cases[] =
      {
          {"x000h", "x  0h"}, {"x00m", "x 0m"}, {"x001", "x 01"},     {"x05", "x05"},
          {"x012", "x012"},   {"100", "100"},   {"a1000b", "a1000b"}, {"00", "00"},
          {"000", "000"},  // the first character is never blanked
      };
  for (const auto& [in, out] : cases) EXPECT_EQ(BlankLeadingZeros(in), out) << in;
}

TEST(CpuTimeTest, ShowsHoursMinutesSecondsAndMillisecondsOfTheDay) {
  constexpr std::int64_t kMs = 10000;  // 100-ns units per millisecond
  EXPECT_EQ(FormatCpuTime("Kernel ", ((3600 + 2 * 60 + 3) * 1000 + 4) * kMs),
            "Kernel  01h 02m 03s  04ms");
  EXPECT_EQ(FormatCpuTime("Kernel ", 0), "Kernel   0h  0m  0s   0ms");
  // Hours fill three digits, here "012"; the single zero in front is the last of its run, so it
  // stays.
  EXPECT_EQ(FormatCpuTime("Kernel ", (((12 * 60 + 30) * 60 + 5) * 1000 + 120) * kMs),
            "Kernel 012h 30m 05s 120ms");
  // Whole days are dropped: 25 h leaves 1 h, and "001" then loses just its first zero.
  EXPECT_EQ(FormatCpuTime("User   ", (25 * 3600 * 1000LL + 999) * kMs),
            "User    01h  0m  0s 999ms");
}

TEST(ReportTimeTest, DayMonthYearAndTime) {
  using namespace std::chrono;
  const DateTime t = local_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
  EXPECT_EQ(FormatReportTime(t), "05/03/2024 07:08:09");
}

}  // namespace
}  // namespace vx::runner
