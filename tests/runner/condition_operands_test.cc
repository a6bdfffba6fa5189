// Operand tokens and the runner's integer reader.
#include "runner/condition_operands.h"

#include <gtest/gtest.h>

#include <string>

namespace vx::runner {
namespace {

// Checks how an operand string is split into classed tokens, how integers are read with and
// without separators, and how quotes are doubled. Each table row feeds one input to the function
// under test and compares the whole outcome, with the input printed on failure.
TEST(ConditionOperandsTest, OperandTokens) {
  struct TokenCase {
    const char* value;
    // The number of tokens on success, seven at most in these rows; a negative code on failure,
    // when no tokens may be left.
    int result;
    const char* message;
    // "112" is one token of class 1 with text 12: the blank in "1 2" is dropped, whereas "1a"
    // splits into two.
    std::string tokens;  // class digit and text per token, "|" between
  };
  const TokenCase cases[] = {
      {"a1-b", 1, "", "2a1-b"},
      {"1a", 2, "", "11|2a"},
      {"a.txt>=100=AR", 5, "", "2a.txt|3>=|1100|3=|2AR"},
      {"W,abcd", 3, "", "2W|4,|2abcd"},
      {"\"a\"\"b\"", 1, "", "2a\"b"},
      {"\"a->b\"", 1, "", "2a->b"},
      {"(a b)", 1, "", "2ab"},
      {"(\"a b\")", 1, "", "2a b"},
      {"1 2", 1, "", "112"},
      {"-5", 1, "", "1-5"},
      {"a,b,c,d", 7, "", "2a|4,|2b|4,|2c|4,|2d"},
      {"a,b,c,d,", -3, "Too many parameter's", ""},
      {"\"", -2, "Missing \"", ""},
      {"ab\"", -2, "Missing \"", ""},
      {"\"abc", -2, "Missing \"", ""},
      {"5-", -1, "Invalid Number", ""},
      {"99999999999", -1, "Invalid Number", ""},
      {"=<", -1, "Invalid Operand", ""},
      {"", -1, "", ""},
      {"()", -1, "", ""},
  };
  for (const TokenCase& c : cases) {
    const OperandTokens got = ParseQuotedOperand(c.value);
    EXPECT_EQ(got.result, c.result) << c.value;
    EXPECT_EQ(got.message, c.message) << c.value;
    std::string tokens;
    for (const OperandToken& token : got.tokens) {
      if (!tokens.empty()) tokens += "|";
      // The digit is the enum's numeric value, so renumbering the kinds breaks the expected
      // strings.
      tokens += std::to_string(static_cast<int>(token.kind)) + token.text;
    }
    EXPECT_EQ(tokens, c.tokens) << c.value;
  }
  // The mark needs the quote to open the token; text before it leaves the first token unmarked.
  EXPECT_TRUE(ParseQuotedOperand("\"12\"").tokens[0].quoted);
  EXPECT_FALSE(ParseQuotedOperand("ab\"12\"").tokens[0].quoted);
}

TEST(ConditionOperandsTest, NumbersWithAndWithoutSeparators) {
  struct NumberCase {
    const char* text;
    std::int32_t plain;
    // Commas are skipped wherever they stand and a fraction rounds half to even: 1.5 and 2.5 both
    // give 2. Rounding comes before the range check, so 2147483647.4 fits but 2147483647.5
    // doesn't.
    std::int32_t separated;
  };
  // Failure comes back in the same integer as a value; empty text is not a failure but 0.
  constexpr std::int32_t kBad = kInvalidNumber;
  const NumberCase cases[] = {
      {"", 0, 0},
      {"12", 12, 12},
      {"-12", -12, -12},
      {"007", 7, 7},
      {"-", kBad, kBad},
      {"1a", kBad, kBad},
      {"+1", kBad, kBad},
      {" 1", kBad, kBad},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", kBad, kBad},
      {"1,234", kBad, 1234},
      {"1,2,3,4", kBad, 1234},
      {"-,5", kBad, -5},
      {"1.5", kBad, 2},
      {"2.5", kBad, 2},
      {"-2.5", kBad, -2},
      {"1,234.5", kBad, 1234},
      {"1.", kBad, 1},
      {".5", kBad, 0},
      {"1.2.3", kBad, kBad},
      {".", kBad, kBad},
      {",", kBad, kBad},
      {"2147483647.4", kBad, 2147483647},
      {"2147483647.5", kBad, kBad},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(ParseNumber(c.text, false), c.plain) << c.text;
    EXPECT_EQ(ParseNumber(c.text, true), c.separated) << c.text;
  }
}

TEST(ConditionOperandsTest, QuotesDoubled) {
  // Three quotes become six, the form that the operand parser reads back as single quotes inside a
  // quoted token.
  EXPECT_EQ(DoubleQuotes("a\"b\"\""), "a\"\"b\"\"\"\"");
  EXPECT_EQ(DoubleQuotes(""), "");
}

}  // namespace
}  // namespace vx::runner
