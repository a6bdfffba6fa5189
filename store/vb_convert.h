// Conversions between text and numbers with the rules the stored files were
// written under: optional blanks and sign, fractions rounded half to even,
// range checks that raise overflow, and the lenient leading-number reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// Rounds to the nearest whole number, halves to the even neighbour.
double RoundHalfEven(double value);

// Parses a number: blanks around it, an optional sign, digits with an optional
// "." fraction or exponent. Returns nothing when the text is not a number.
std::optional<double> ParseNumber(std::string_view text);

// Text to a 16-bit integer; raises 13 for no number and 6 outside the range.
std::int16_t ToInt16(std::string_view text);
// Text to a 32-bit integer; raises 13 for no number and 6 outside the range.
std::int32_t ToInt32(std::string_view text);
// Text to a 64-bit integer; raises 13 for no number and 6 outside the range.
std::int64_t ToInt64(std::string_view text);
// Text to an unsigned byte; raises 13 for no number and 6 outside 0..255.
std::uint8_t ToByte(std::string_view text);
// Text to a double; raises 13 for no number.
double ToDouble(std::string_view text);

// The leading number of a text, blanks anywhere ignored; 0 when there is none.
double VbVal(std::string_view text);

}  // namespace vx
