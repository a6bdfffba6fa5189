/*
 * Turns counts, durations and dates into fixed-layout text and reads durations and dates back,
 * keeping no state between calls. Every date text is laid out by DateTimeText; the date-only form
 * is cut from it, and ParseDate reads the same positions back. Durations pass through DurationRec,
 * split from seconds or parsed from text and added field by field. Failures differ by function:
 * ParseTimeRec and TimeRecToSeconds fall back to zeros, while AddTimeRecs, CutAtNull and ParseDate
 * raise VxError.
 */
#include "store/value_formats.h"

#include <optional>

#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr std::int32_t kSecondsPerDay = 86400;
constexpr std::int32_t kSecondsPerHour = 3600;
constexpr std::int32_t kSecondsPerMinute = 60;

// Decimal digits of a magnitude with "," between groups of three.
std::string GroupDigits(std::uint64_t magnitude) {
  std::string digits = std::to_string(magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The test counts the digits still to be written, so groups line up from the right: 1234567
    // gets commas before the 2 and the 5. Without i > 0, 123456 would start with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The grouped text of a whole number, sign first.
std::string GroupedWhole(std::int64_t n) {
  // Negating in unsigned arithmetic keeps the most negative value intact.
  std::uint64_t magnitude =
      n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  return (n < 0 ? "-" : "") + GroupDigits(magnitude);
}

// a + b in 16 bits; raises overflow when the sum leaves the range.
std::int16_t AddInt16(std::int16_t a, std::int16_t b) {
  std::int16_t sum = 0;
  // A plain a + b is computed as int and would be cut to 16 bits when stored; the builtin reports
  // 32767 + 1 instead.
  if (__builtin_add_overflow(a, b, &sum)) ThrowOverflow("AddTimeRecs");
  return sum;
}

// The piece as a 16-bit number; nothing when it is not one.
std::optional<std::int16_t> PieceToInt16(std::string_view piece) {
  try {
    // ToInt16 takes more than bare digits: blanks around the number, a sign and a fraction all
    // pass. No number and out of range both end as nullopt.
    return ToInt16(piece);
  } catch (const VxError&) {
    return std::nullopt;
  }
}

// Up to `count` characters from `pos`; empty past the end of the text.
std::string_view Piece(std::string_view text, std::size_t pos, std::size_t count) {
  // substr throws std::out_of_range for a position beyond the end, so a text cut short gives an
  // empty piece here, which then fails to parse as a number.
  return pos < text.size() ? text.substr(pos, count) : std::string_view();
}

// The value of a run of decimal digits of exactly `count` characters at `pos`.
std::optional<int> FixedDigits(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    // There is no bounds check: the caller must know that pos + count lies within text. Signs and
    // blanks are refused, unlike in PieceToInt16.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "-mm-dd hh:mm:ss" after the year, of which " hh:mm:ss" is the time.
constexpr std::size_t kAfterYearLength = 15;
constexpr std::size_t kTimeOfDayLength = 9;
constexpr int kLargestFourDigitYear = 9999;

// Writes value's last `digits` decimal digits, zero-padded, at out.
void PutDigits(char* out, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Only spaces and tabs go. A trailing line end stays and makes ParseDate refuse the text by its
// length.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string FormatZeroPadded(std::int64_t n, int digits) {
  std::uint64_t magnitude =
      n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string text = std::to_string(magnitude);
  // The guard also keeps the unsigned subtraction from wrapping when the number is already wide
  // enough.
  if (static_cast<int>(text.size()) < digits) text.insert(0, digits - text.size(), '0');
  return n < 0 ? "-" + text : text;
}

std::string FormatDuration(std::int32_t seconds) {
  DurationRec rec = SecondsToTimeRec(seconds);
  return std::to_string(rec.wDay) + (rec.wDay == 1 ? " Day " : " Days ") +
         FormatZeroPadded(rec.wHour, 2) + ":" + FormatZeroPadded(rec.wMinute, 2) + ":" +
         FormatZeroPadded(rec.wSecond, 2);
}

DurationRec SecondsToTimeRec(std::int32_t seconds) {
  // Every quotient fits 16 bits: |int32| / 86400 is at most 24855.
  DurationRec rec;
  std::int32_t rest = seconds;
  rec.wDay = static_cast<std::int16_t>(rest / kSecondsPerDay);
  // 90061 leaves 3661 after 1 day, 61 after 1 hour, then 1 minute and 1 second. Division truncates
  // toward zero, so -90061 gives the same parts, each negative.
  rest -= rec.wDay * kSecondsPerDay;
  rec.wHour = static_cast<std::int16_t>(rest / kSecondsPerHour);
  rest -= rec.wHour * kSecondsPerHour;
  rec.wMinute = static_cast<std::int16_t>(rest / kSecondsPerMinute);
  rec.wSecond = static_cast<std::int16_t>(rest - rec.wMinute * kSecondsPerMinute);
  return rec;
}

std::int32_t TimeRecToSeconds(const DurationRec& rec) {
  std::int32_t days = 0, hours = 0, minutes = 0, total = 0;
  // The chain stops at the first overflow and leaves total unfinished, which is why 0 replaces it.
  // 24855 days make 2147472000 seconds and fit; 24856 days do not.
  bool overflow = __builtin_mul_overflow(std::int32_t{rec.wDay}, kSecondsPerDay, &days) ||
                  __builtin_mul_overflow(std::int32_t{rec.wHour}, kSecondsPerHour, &hours) ||
                  __builtin_mul_overflow(std::int32_t{rec.wMinute}, kSecondsPerMinute, &minutes) ||
                  __builtin_add_overflow(days, hours, &total) ||
                  __builtin_add_overflow(total, minutes, &total) ||
                  __builtin_add_overflow(total, std::int32_t{rec.wSecond}, &total);
  return overflow ? 0 : total;
}

std::string FormatTimeRec(const DurationRec& rec) {
  return std::to_string(rec.wDay) + ":" + FormatZeroPadded(rec.wHour, 2) + ":" +
         FormatZeroPadded(rec.wMinute, 2) + ":" + FormatZeroPadded(rec.wSecond, 2) + ":" +
         FormatZeroPadded(rec.wMilliseconds, 3);
}

DurationRec ParseTimeRec(std::string_view text) {
  // Fixed positions after the first colon; the separators between the
  // pieces are not looked at.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return DurationRec{};
  std::optional<std::int16_t> day = PieceToInt16(text.substr(0, colon));
  // Offsets count from the first colon, so the day may have any number of digits. In
  // "1:02:03:04:005" the colon is at 1 and the pieces start at 2, 5, 8 and 11.
  std::optional<std::int16_t> hour = PieceToInt16(Piece(text, colon + 1, 2));
  std::optional<std::int16_t> minute = PieceToInt16(Piece(text, colon + 4, 2));
  std::optional<std::int16_t> second = PieceToInt16(Piece(text, colon + 7, 2));
  std::optional<std::int16_t> millis = PieceToInt16(Piece(text, colon + 10, 3));
  if (!day || !hour || !minute || !second || !millis) return DurationRec{};
  DurationRec rec;
  rec.wDay = *day;
  rec.wHour = *hour;
  rec.wMinute = *minute;
  rec.wSecond = *second;
  rec.wMilliseconds = *millis;
  return rec;
}

DurationRec AddTimeRecs(const DurationRec& a, const DurationRec& b) {
  DurationRec sum;
  sum.wMilliseconds = AddInt16(a.wMilliseconds, b.wMilliseconds);
  sum.wSecond = AddInt16(a.wSecond, b.wSecond);
  sum.wMinute = AddInt16(a.wMinute, b.wMinute);
  sum.wHour = AddInt16(a.wHour, b.wHour);
  sum.wDay = AddInt16(a.wDay, b.wDay);
  // One carry per field is enough for normalised inputs.
  if (sum.wMilliseconds >= 1000) {
    // Carries run from the smallest field up so that one can ripple: 23:59:59:600 plus 500
    // milliseconds makes 1100, leaves 100 and pushes seconds, minutes and hours over in turn into
    // one more day.
    sum.wMilliseconds -= 1000;
    sum.wSecond = AddInt16(sum.wSecond, 1);
  }
  if (sum.wSecond >= 60) {
    sum.wSecond -= 60;
    sum.wMinute = AddInt16(sum.wMinute, 1);
  }
  if (sum.wMinute >= 60) {
    sum.wMinute -= 60;
    sum.wHour = AddInt16(sum.wHour, 1);
  }
  if (sum.wHour >= 24) {
    sum.wHour -= 24;
    sum.wDay = AddInt16(sum.wDay, 1);
  }
  return sum;
}

std::string CutAtNull(std::string_view text) {
  std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) {
    throw VxError(kErrInvalidArgument, "CutAtNull", "Invalid procedure call or argument");
  }
  // A NUL in first place gives an empty string and is no error.
  return std::string(text.substr(0, nul));
}

std::string FormatThousands(std::int64_t n) { return GroupedWhole(n); }

std::string FormatThousandsCy(std::int64_t ten_thousandths) {
  std::int64_t whole = ten_thousandths / 10000;
  std::int64_t fraction = ten_thousandths % 10000;  // keeps the sign of the value
  std::int64_t step = ten_thousandths < 0 ? -1 : 1;
  // Multiplying by step makes the fraction non-negative, so one comparison serves both signs.
  std::int64_t half = fraction * step;
  // 25000 (2.5) stays at 2 because 2 is even, 35000 goes to 4, and -15000 goes from -1 to -2
  // because step points away from zero.
  if (half > 5000 || (half == 5000 && whole % 2 != 0)) whole += step;
  if (whole != 0) return GroupedWhole(whole);
  // Rounds to zero: the plain value with its significant decimals.
  if (fraction == 0) return "0";
  std::string decimals = FormatZeroPadded(half, 4);
  // Four padded digits keep the zeros after the point: 40 becomes "0040", then "004", and prints
  // as "0.004". The fraction is not 0 here, so a nonzero digit is always found.
  decimals.erase(decimals.find_last_not_of('0') + 1);
  return (ten_thousandths < 0 ? "-0." : "0.") + decimals;
}

DateTimeText::DateTimeText(DateTime d) {
  // floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch is 23:59:59 on 1969-12-31.
  const std::chrono::local_days day = std::chrono::floor<std::chrono::days>(d);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{d - day};
  const int year = static_cast<int>(ymd.year());
  // A schedule check formats two times per waiting task: the common years
  // are written in place rather than pieced together from temporaries.
  if (year >= 0 && year <= kLargestFourDigitYear) {
    PutDigits(&chars_[0], static_cast<unsigned>(year), 4);
    size_ = 4;
  } else {
    // Other years vary in length: 12345 keeps five digits and -5 becomes "-0005".
    const std::string digits = FormatZeroPadded(year, 4);
    digits.copy(&chars_[0], digits.size());
    size_ = digits.size();
  }
  // Offsets below count from the end of the year, so both branches share them.
  char* const rest = &chars_[size_];
  rest[0] = '-';
  PutDigits(&rest[1], static_cast<unsigned>(ymd.month()), 2);
  rest[3] = '-';
  PutDigits(&rest[4], static_cast<unsigned>(ymd.day()), 2);
  rest[6] = ' ';
  PutDigits(&rest[7], static_cast<unsigned>(time.hours().count()), 2);
  rest[9] = ':';
  PutDigits(&rest[10], static_cast<unsigned>(time.minutes().count()), 2);
  rest[12] = ':';
  PutDigits(&rest[13], static_cast<unsigned>(time.seconds().count()), 2);
  size_ += kAfterYearLength;
}

std::string FormatDate(DateTime d) {
  const DateTimeText text(d);
  // Cutting the fixed-length time off the end, rather than keeping ten characters, stays right for
  // years longer than four.
  return std::string(text.view().substr(0, text.view().size() - kTimeOfDayLength));
}

std::string FormatDateTime(DateTime d) { return std::string(DateTimeText(d).view()); }

std::string FormatGeneralDate(DateTime d) {
  bool midnight = d == std::chrono::floor<std::chrono::days>(d);
  return midnight ? FormatDate(d) : FormatDateTime(d);
}

DateTime ParseDate(std::string_view text) {
  using namespace std::chrono;
  std::string_view trimmed = TrimBlanks(text);
  if (trimmed == "0") return kZeroDate;
  // These two lengths guard the indexing below: the || stops before trimmed[4] is read when
  // neither fits.
  bool date_only = trimmed.size() == 10;
  bool date_time =
      trimmed.size() == 19 && trimmed[10] == ' ' && trimmed[13] == ':' && trimmed[16] == ':';
  if (!(date_only || date_time) || trimmed[4] != '-' || trimmed[7] != '-') {
    ThrowTypeMismatch("ParseDate");
  }
  std::optional<int> y = FixedDigits(trimmed, 0, 4);
  std::optional<int> mo = FixedDigits(trimmed, 5, 2);
  std::optional<int> da = FixedDigits(trimmed, 8, 2);
  // For a date alone the 0 is a present value, not an empty optional, so it passes the check below
  // and means midnight.
  std::optional<int> h = date_time ? FixedDigits(trimmed, 11, 2) : 0;
  std::optional<int> mi = date_time ? FixedDigits(trimmed, 14, 2) : 0;
  std::optional<int> s = date_time ? FixedDigits(trimmed, 17, 2) : 0;
  if (!y || !mo || !da || !h || !mi || !s) ThrowTypeMismatch("ParseDate");
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*da)}};
  // ok() refuses days the calendar lacks, such as 30 February; hour 24 and second 60 are refused
  // too.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) ThrowTypeMismatch("ParseDate");
  return local_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
}

}  // namespace vx
