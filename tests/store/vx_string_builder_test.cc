/*
 * Checks a builder that keeps a numbered list of text elements and joins them on request.
 * BuilderOf fills it in order, and the tests then read it back as joined text, as single elements
 * and as a list, which must agree after changes. A default delimiter is held apart from the
 * elements and survives a reset.
 */
#include "store/vx_string_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx {
namespace {

VxStringBuilder BuilderOf(const std::vector<std::string>& elements) {
  VxStringBuilder builder;
  for (const std::string& e : elements) builder.AppendElement(e);
  return builder;
}

// Empty elements count, and delimiters stand only between elements: three blanks give two
// delimiters, and an empty builder gives none.
TEST(VxStringBuilderTest, JoinsElementsWithOrWithoutADelimiter) {
  VxStringBuilder abc = BuilderOf({"A", "B", "C"});
  EXPECT_EQ(abc.toString(), "ABC");
  EXPECT_EQ(abc.toDelimitedString("\r\n"), "A\r\nB\r\nC");

  VxStringBuilder blanks = BuilderOf({"", "", ""});
  EXPECT_EQ(blanks.Elements(), 3);
  EXPECT_EQ(blanks.toString(), "");
  EXPECT_EQ(blanks.toDelimitedString("\r\n"), "\r\n\r\n");

  VxStringBuilder empty;
  EXPECT_EQ(empty.toString(), "");
  EXPECT_EQ(empty.toDelimitedString(","), "");
  EXPECT_EQ(BuilderOf({" a\t"}).toDelimitedString(","), " a\t");  // kept as given
}

TEST(VxStringBuilderTest, ElementNumbersOutsideTheListChangeNothing) {
  VxStringBuilder builder = BuilderOf({"A", "B", "C"});
  // Elements are numbered from 0, so with three of them 3 is the first number past the end. Such
  // numbers give an empty text or false and raise nothing.
  for (int id : {3, -1, 100}) {
    EXPECT_EQ(builder.GetElement(id), "") << id;
    EXPECT_FALSE(builder.UpdateElement(id, "X")) << id;
  }
  EXPECT_EQ(builder.toString(), "ABC");
  EXPECT_TRUE(builder.UpdateElement(1, "b"));
  EXPECT_EQ(builder.GetElement(1), "b");
  EXPECT_EQ(builder.Items(), (std::vector<std::string>{"A", "b", "C"}));
}

// The removed element must vanish from the count, the lookup and the list alike, so that the next
// append takes its number and "C" does not reappear.
TEST(VxStringBuilderTest, RemovingTheLastElementDropsItForGood) {
  VxStringBuilder builder = BuilderOf({"A", "B", "C"});
  EXPECT_TRUE(builder.removeLastElement());
  EXPECT_EQ(builder.toString(), "AB");
  EXPECT_EQ(builder.Elements(), 2);
  EXPECT_EQ(builder.GetElement(2), "");
  EXPECT_EQ(builder.Items(), (std::vector<std::string>{"A", "B"}));
  builder.AppendElement("D");
  EXPECT_EQ(builder.toDelimitedString(","), "A,B,D");

  VxStringBuilder empty;
  EXPECT_FALSE(empty.removeLastElement());
  EXPECT_EQ(empty.Elements(), 0);
}

// For "aab" with delimiter "ab", the "a" stays and "ab" becomes "abab", giving "aabab". For "aaa"
// with "aa", the first two letters double and the last is copied. An empty delimiter leaves the
// text alone.
TEST(VxStringBuilderTest, AppendWithDefaultDelimiterDoublesIt) {
  struct Case {
    const char* delimiter;
    const char* input;
    const char* stored;
  } cases[] = {
      {",", "a,b", "a,,b"},   {",", ",,", ",,,,"},    {"", "a,b", "a,b"},
      {"ab", "aab", "aabab"}, {"aa", "aaa", "aaaaa"},  // non-overlapping, left to right
  };
  for (const Case& c : cases) {
    VxStringBuilder builder;
    builder.DefaultDelimiter(c.delimiter);
    builder.AppendElementWithDefDelim(c.input);
    EXPECT_EQ(builder.GetElement(0), c.stored) << c.delimiter << " " << c.input;
  }
}

// Without an argument DefaultDelimiter reads the value, which starts empty; with one it sets it.
TEST(VxStringBuilderTest, ResetKeepsTheDefaultDelimiter) {
  VxStringBuilder builder = BuilderOf({"A", "B"});
  EXPECT_EQ(builder.DefaultDelimiter(), "");
  builder.DefaultDelimiter(";");
  builder.Reset();
  EXPECT_EQ(builder.Elements(), 0);
  EXPECT_EQ(builder.toString(), "");
  EXPECT_EQ(builder.DefaultDelimiter(), ";");
}

}  // namespace
}  // namespace vx
