/*
 * Splits an operand text into typed tokens and converts number texts to 32-bit integers.
 * ParseQuotedOperand scans once, gathering characters into tokens by class while tracking whether
 * it is inside quotes, and FinishTokens then validates the tokens and strips their quotes. A
 * positive result is the token count; errors are negative and carry no tokens.
 */
#include "runner/condition_operands.h"

#include <charconv>
#include <utility>

#include "store/vb_convert.h"

namespace vx::runner {
namespace {

constexpr char kQuote = '"';

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

TokenClass ClassOf(char c) {
  // A minus counts as a number character wherever it stands, so "1-2" forms one token that
  // FinishTokens rejects as an invalid number.
  if (IsDigit(c) || c == '-') return TokenClass::kNumber;
  if (c == '=' || c == '<' || c == '>') return TokenClass::kOperator;
  if (c == ',') return TokenClass::kComma;
  return TokenClass::kText;
}

bool IsOperatorText(std::string_view op) {
  return op == "=" || op == "<" || op == ">" || op == "<>" || op == ">=" || op == "<=";
}

OperandTokens TokenError(int code, std::string message) {
  OperandTokens result;
  result.result = code;
  result.message = std::move(message);
  return result;
}

// Checks the split tokens and strips the quotes of quoted texts.
OperandTokens FinishTokens(std::vector<OperandToken> tokens) {
  for (OperandToken& token : tokens) {
    if (token.kind == TokenClass::kNumber && ParseNumber(token.text, false) == kInvalidNumber) {
      return TokenError(-1, "Invalid Number");
    }
    if (token.kind == TokenClass::kOperator && !IsOperatorText(token.text)) {
      return TokenError(-1, "Invalid Operand");
    }
    if (token.kind == TokenClass::kText && !token.text.empty() && token.text.front() == kQuote) {
      token.text = token.text.size() >= 2 ? token.text.substr(1, token.text.size() - 2) : "";
      // Records that quotes were present, since the text no longer shows it: "" becomes an empty
      // text marked as quoted.
      token.quoted = true;
    }
  }
  if (tokens.empty()) return TokenError(-1, "");
  OperandTokens result;
  result.result = static_cast<int>(tokens.size());
  result.tokens = std::move(tokens);
  return result;
}

}  // namespace

OperandTokens ParseQuotedOperand(std::string_view value) {
  // The last character is removed together with the opening parenthesis, so the closing one has to
  // stand at the very end.
  if (!value.empty() && value.front() == '(') {
    value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
  }
  std::vector<OperandToken> tokens;
  bool inside = false;
  const auto append = [&](TokenClass kind, char c) -> bool {
    // A digit or minus after text extends that text, so abc12 is one token, whereas 12abc splits
    // into the number 12 and the text abc.
    const bool continues =
        !tokens.empty() &&
        (tokens.back().kind == kind ||
         (tokens.back().kind == TokenClass::kText && kind == TokenClass::kNumber));
    if (!continues) {
      if (static_cast<int>(tokens.size()) == kMostOperandTokens) return false;
      tokens.push_back(OperandToken{kind, "", false});
    }
    tokens.back().text += c;
    return true;
  };
  constexpr std::string_view kTooMany = "Too many parameter's";
  for (std::size_t at = 0; at < value.size(); ++at) {
    const char c = value[at];
    if (c == kQuote) {
      // Tested before the closing quote: "a""b" keeps one inner quote and becomes a"b once
      // FinishTokens has removed the outer pair.
      if (inside && at + 1 < value.size() && value[at + 1] == kQuote) {
        tokens.back().text += kQuote;  // a literal quote inside quotes
        ++at;
        continue;
      }
      if (!inside && at + 1 == value.size()) return TokenError(-2, "Missing \"");
      if (!inside && !append(TokenClass::kText, c)) return TokenError(-3, std::string(kTooMany));
      if (inside) tokens.back().text += c;
      inside = !inside;
      continue;
    }
    if (inside) {
      tokens.back().text += c;
      continue;
    }
    // Blanks outside quotes vanish without ending a token: "> =" becomes the operator ">=" and "1
    // 2" the number 12.
    if (c == ' ') continue;
    if (!append(ClassOf(c), c)) return TokenError(-3, std::string(kTooMany));
  }
  // A quote that never closes would lose a character to the quote stripping.
  if (inside) return TokenError(-2, "Missing \"");
  return FinishTokens(std::move(tokens));
}

// Empty text gives 0, but a lone "-" is invalid. With separators allowed, "1,234.56" is read as
// 1234.56 and rounded to 1235; without them, a comma or point is invalid.
std::int32_t ParseNumber(std::string_view text, bool allow_separators) {
  if (text.empty()) return 0;
  const bool negative = text.front() == '-';
  std::string digits;
  bool point = false;
  bool any_digit = false;
  for (std::size_t at = negative ? 1 : 0; at < text.size(); ++at) {
    const char c = text[at];
    if (IsDigit(c)) {
      any_digit = true;
      digits += c;
    } else if (allow_separators && c == ',') {
      // A group separator, dropped wherever it stands.
    } else if (allow_separators && c == '.' && !point) {
      point = true;
      digits += c;
    } else {
      return kInvalidNumber;
    }
  }
  if (!any_digit) return kInvalidNumber;
  double magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude,
                                            std::chars_format::fixed);
  if (error != std::errc() || end != digits.data() + digits.size()) return kInvalidNumber;
  const double number = RoundHalfEven(negative ? -magnitude : magnitude);
  // Checks the range after rounding and before the cast, which would be undefined for a value
  // outside 32 bits. The negated form also rejects a NaN.
  if (!(number >= -2147483648.0 && number <= 2147483647.0)) return kInvalidNumber;
  return static_cast<std::int32_t>(number);
}

std::string_view TrimLeadingBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimBlanks(std::string_view text) {
  text = TrimLeadingBlanks(text);
  // For text of blanks only, npos + 1 wraps to 0 and the result is empty. The view still points
  // into the caller's text.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Prepares text for use inside quotes: a"b becomes a""b, which ParseQuotedOperand turns back. The
// enclosing quotes are left to the caller.
std::string DoubleQuotes(std::string_view text) {
  std::string doubled;
  doubled.reserve(text.size());
  for (const char c : text) {
    doubled += c;
    if (c == kQuote) doubled += kQuote;
  }
  return doubled;
}

}  // namespace vx::runner
