// The operands of the file-condition language and the numbers of the
// runner: an operand value (of F=, S=, V=) splits into at most seven tokens
// of four classes, integers are read by one fixed rule, whatever the
// locale, and blanks around a value are trimmed alike everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx::runner {

// The invalid marker of ParseNumber.
inline constexpr std::int32_t kInvalidNumber = INT32_MIN;

// The classes of operand tokens.
enum class TokenClass : char { kNumber = 1, kText = 2, kOperator = 3, kComma = 4 };

// One operand token; quoted texts have lost their quotes.
struct OperandToken {
  TokenClass kind = TokenClass::kText;
  std::string text;
  bool quoted = false;  // a text token that was written in quotes
};

// At most this many tokens make an operand.
inline constexpr int kMostOperandTokens = 7;

// The tokens of an operand value (F=, S=, V=).
struct OperandTokens {
  std::vector<OperandToken> tokens;
  std::string message;  // the tokenizer's error message, empty when none
  int result = 0;       // token count, or -1 / -2 / -3 on error
};

// Splits an operand value (an outer "(...)" removed) into its tokens.
OperandTokens ParseQuotedOperand(std::string_view value);

// The integer in text: optional "-" then digits; with allow_separators also
// "," (group, dropped) and one "." (rounded half to even). "" is 0; anything
// else, or a value outside 32 bits, is kInvalidNumber.
std::int32_t ParseNumber(std::string_view text, bool allow_separators);

// The text without its leading blanks (spaces).
std::string_view TrimLeadingBlanks(std::string_view text);

// The text without its leading and trailing blanks (spaces).
std::string_view TrimBlanks(std::string_view text);

// The text with every quote character doubled, for messages.
std::string DoubleQuotes(std::string_view text);

}  // namespace vx::runner
