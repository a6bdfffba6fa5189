/*
 * Checks the conversion of text to numbers, from rounding through range-checked integers to
 * lenient reading. The integer conversions need the whole text to be a number and raise a type
 * mismatch or an overflow otherwise, while VbVal takes what it can from the front and raises
 * nothing for these inputs.
 */
#include "store/vb_convert.h"

#include <gtest/gtest.h>

#include "store/vx_error.h"

namespace vx {
namespace {

// Ties go to the even neighbour, so 1.5 and 2.5 both give 2. A result of negative zero would also
// pass for -0.5, as it compares equal to 0.
TEST(RoundHalfEvenTest, HalvesGoToTheEvenNeighbour) {
  struct Case {
    double in, out;
  } cases[] = {
      {0.5, 0},   {1.5, 2},    {2.5, 2},    {-0.5, 0}, {-1.5, -2},
      {-2.5, -2}, {2.4999, 2}, {2.5001, 3}, {7, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundHalfEven(c.in), c.out) << c.in;
}

TEST(ToIntegerTest, AcceptsBlanksSignAndRoundedFractions) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"12", 12}, {"  -7 ", -7},      {"+3", 3},        {"2.5", 2},
      {"3.5", 4}, {"-32768", -32768}, {"32767", 32767}, {"1e2", 100},
  };
  for (const Case& c : cases) EXPECT_EQ(ToInt16(c.text), c.expected) << c.text;
}

TEST(ToIntegerTest, RejectsNonNumbersWithTypeMismatch) {
  for (const char* text : {"", " ", "12a", "a12", "1 2", "--1", ".", "0x10"}) {
    try {
      ToInt32(text);
      // Reached only when the conversion did not raise. It records a failure without ending the
      // loop, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const VxError& e) {
      EXPECT_EQ(e.number(), kErrTypeMismatch) << text;
    }
  }
}

// The range applies to the rounded value: "32767.5" becomes the even 32768 and no longer fits 16
// bits. ToByte is unsigned, so -1 overflows too.
TEST(ToIntegerTest, RaisesOverflowOutsideTheRange) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"32768", 16},
      {"-32769", 16},
      {"32767.5", 16},
      {"256", 8},
      {"-1", 8},
      {"2147483648", 32},
      {"9223372036854775808", 64},
  };
  for (const Case& c : cases) {
    try {
      switch (c.width) {
        case 8:
          ToByte(c.text);
          break;
        case 16:
          ToInt16(c.text);
          break;
        case 32:
          ToInt32(c.text);
          break;
        default:
          ToInt64(c.text);
          break;
      }
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const VxError& e) {
      EXPECT_EQ(e.number(), kErrOverflow) << c.text;
    }
  }
  EXPECT_EQ(ToByte("255"), 255);
  EXPECT_EQ(ToInt64("-9223372036854775808"), INT64_MIN);
}

// Blanks are skipped even between digits, so "1 2 3" reads as 123. An exponent without digits is
// left out, giving 7 for "7e", and text with no leading number gives 0.
TEST(VbValTest, ReadsTheLeadingNumberIgnoringBlanks) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {" 42 \r\n", 42}, {"1 2 3", 123}, {"", 0},       {"abc", 0}, {"12abc", 12},
      {"-3.5x", -3.5},  {" 0 ", 0},     {"1e3", 1000}, {"7e", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(VbVal(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vx
