// The text forms of numbers, counts, durations and dates that table cells,
// reports, info files and the server log share, and the duration record in
// which CPU times are added up. Separators are fixed ("," thousands, "."
// decimals, ":" times) and never taken from the locale, so that every file
// the server writes reads back the same on any machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace vx {

// A duration in the layout of the system time record: eight 16-bit fields.
// As a duration wDay counts whole days and the fields after it hold the rest;
// wYear, wMonth and wDayOfWeek stay 0 in every record made here.
struct DurationRec {
  std::int16_t wYear = 0;
  std::int16_t wMonth = 0;
  std::int16_t wDayOfWeek = 0;
  std::int16_t wDay = 0;
  std::int16_t wHour = 0;
  std::int16_t wMinute = 0;
  std::int16_t wSecond = 0;
  std::int16_t wMilliseconds = 0;

  friend bool operator==(const DurationRec&, const DurationRec&) = default;
};

// The decimal digits of n with leading zeros up to `digits`; more digits are
// all kept, and a negative n gets "-" before its padded digits (-1, 2 -> "-01").
std::string FormatZeroPadded(std::int64_t n, int digits);

// Seconds as "<days> Day hh:mm:ss" (exactly one day) or "<days> Days hh:mm:ss";
// each part is its own truncated quotient or remainder, so negatives show "-".
std::string FormatDuration(std::int32_t seconds);

// Seconds split into days, hours, minutes and seconds (truncating division).
DurationRec SecondsToTimeRec(std::int32_t seconds);

// The whole seconds of a record (milliseconds dropped); 0 when the 32-bit
// computation overflows.
std::int32_t TimeRecToSeconds(const DurationRec& rec);

// The CPU time text "d:hh:mm:ss:mmm" of a record.
std::string FormatTimeRec(const DurationRec& rec);

// Reads a CPU time text back; the zero record when any piece fails to parse.
DurationRec ParseTimeRec(std::string_view text);

// The field-wise sum with one carry per field, days never carried further;
// raises overflow (6) when a field leaves the 16-bit range.
DurationRec AddTimeRecs(const DurationRec& a, const DurationRec& b);

// The text before the first NUL; raises invalid argument (5) when there is none.
std::string CutAtNull(std::string_view text);

// n with "," between groups of three digits ("-1,234"); 0 gives "0".
std::string FormatThousands(std::int64_t n);

// A fixed-point count with four decimals (value * 10000) rounded half to even
// and grouped like FormatThousands; when it rounds to 0, the plain value with
// its decimals ("0.4"), and 0 gives "0".
std::string FormatThousandsCy(std::int64_t ten_thousandths);

// "yyyy-mm-dd hh:mm:ss".
std::string FormatDateTime(DateTime d);

// FormatDateTime's text held in place, without an allocation, for a walk
// that formats times for every task.
class DateTimeText {
 public:
  explicit DateTimeText(DateTime d);
  // The text; valid while this object lives.
  std::string_view view() const { return {chars_.data(), size_}; }

 private:
  // A year of chrono's range takes at most six characters ("-32767").
  std::array<char, 24> chars_{};
  std::size_t size_ = 0;
};

// "yyyy-mm-dd".
std::string FormatDate(DateTime d);

// The general date form: "yyyy-mm-dd hh:mm:ss", or the date alone when the
// time is exactly midnight.
std::string FormatGeneralDate(DateTime d);

// Reads "yyyy-mm-dd hh:mm:ss", "yyyy-mm-dd" (midnight) or "0" (kZeroDate),
// blanks around allowed; anything else, an impossible calendar date or time
// included, raises type mismatch (13).
DateTime ParseDate(std::string_view text);

}  // namespace vx
