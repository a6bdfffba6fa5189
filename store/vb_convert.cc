/*
 * Reads numbers out of text by measuring the number at its start and then converting just that
 * part. The strict readers go through ParseNumber, which demands that the number fill the text
 * apart from outer blanks; the whole-number ones then round and check the range in ToWhole. VbVal
 * skips that demand and takes whatever number leads the text. No state is kept between calls.
 */
#include "store/vb_convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "store/vx_error.h"

namespace vx {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Length of the number at the start of text (sign, digits, fraction,
// exponent), 0 when it holds none.
std::size_t NumberPrefixLength(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point count, so ".5" and "5." are numbers while "-" and "." are
  // not.
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is read ahead with j and taken only if a digit follows: "1e+" has length 1,
    // "1e+5" has length 4.
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j, ++exp_digits;
    if (exp_digits > 0) i = j;
  }
  return i;
}

// Converts a validated number text; from_chars is locale-independent.
double ConvertNumber(std::string_view number) {
  bool negative = false;
  // from_chars does not accept a leading "+", so the sign is taken off here and applied at the
  // end.
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
  (void)ptr;
  return negative ? -value : value;
}

template <typename Int>
Int ToWhole(std::string_view text, const char* source) {
  std::optional<double> value = ParseNumber(text);
  if (!value) ThrowTypeMismatch(source);
  double rounded = RoundHalfEven(*value);
  // The range is checked after rounding: for 16 bits "32767.4" passes as 32767, while "32767.5"
  // becomes 32768 and overflows. Infinity fails the test too, before the cast, which would be
  // undefined for it.
  if (!(rounded >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        rounded <= static_cast<double>(std::numeric_limits<Int>::max()))) {
    ThrowOverflow(source);
  }
  // 2^63 itself is representable as a double but not as int64.
  if constexpr (sizeof(Int) == 8) {
    if (rounded >= 9223372036854775808.0) ThrowOverflow(source);
  }
  return static_cast<Int>(rounded);
}

}  // namespace

double RoundHalfEven(double value) {
  if (!std::isfinite(value)) return value;
  double floor_value = std::floor(value);
  double diff = value - floor_value;
  if (diff < 0.5) return floor_value;
  if (diff > 0.5) return floor_value + 1.0;
  // On a tie the even neighbour wins: 2.5 gives 2 and 3.5 gives 4. For -2.5 the floor is -3, whose
  // remainder is -1, so the result is -2.
  return std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
}

std::optional<double> ParseNumber(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  std::size_t length = NumberPrefixLength(text);
  // Leftover characters make the text no number: "12abc" measures 2 of 5.
  if (length == 0 || length != text.size()) return std::nullopt;
  return ConvertNumber(text);
}

std::int16_t ToInt16(std::string_view text) { return ToWhole<std::int16_t>(text, "CInt"); }
std::int32_t ToInt32(std::string_view text) { return ToWhole<std::int32_t>(text, "CLng"); }
std::int64_t ToInt64(std::string_view text) { return ToWhole<std::int64_t>(text, "CCur"); }
std::uint8_t ToByte(std::string_view text) { return ToWhole<std::uint8_t>(text, "CByte"); }

double ToDouble(std::string_view text) {
  std::optional<double> value = ParseNumber(text);
  if (!value) ThrowTypeMismatch("CDbl");
  return *value;
}

double VbVal(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    // Line ends are dropped as well, and digits join across gaps: "1 2 abc" is read as 12.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
  }
  std::size_t length = NumberPrefixLength(compact);
  if (length == 0) return 0;
  return ConvertNumber(std::string_view(compact).substr(0, length));
}

}  // namespace vx
