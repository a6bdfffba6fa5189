#include "store/vx_string_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx {
namespace {

VxStringReader ReaderOf(const std::string& text, const std::string& delimiter = "\r\n") {
  VxStringReader reader;
  reader.Delimiter(delimiter);
  reader.toString(text);
  return reader;
}

// Reads until IsEOF and checks that the reader then stays at its end.
std::vector<std::string> ReadAll(VxStringReader& reader) {
  std::vector<std::string> lines;
  while (!reader.IsEOF()) lines.push_back(reader.ReadNextLine());
  EXPECT_EQ(reader.ReadNextLine(), "");
  EXPECT_EQ(reader.ReadNextLine(), "");
  EXPECT_TRUE(reader.IsEOF());
  return lines;
}

TEST(VxStringReaderTest, SplitsAtTheDelimiterOnly) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::vector<std::string> lines;
  } cases[] = {
      {"", "\r\n", {}},
      {"a\r\nb", "\r\n", {"a", "b"}},
      {"a\r\n", "\r\n", {"a"}},  // no empty last line
      {"a\r\n\r\nb", "\r\n", {"a", "", "b"}},
      {"\r\n", "\r\n", {""}},
      {"a\nb\rc\n\r", "\r\n", {"a\nb\rc\n\r"}},  // lone LF and CR stay in the line
      {"a\rb\r\n", "\r\n", {"a\rb"}},
      {"x,,y", ",", {"x", "", "y"}},
      {std::string("a\0b\r\nc", 6), "\r\n", {std::string("a\0b", 3), "c"}},
  };
  for (Case& c : cases) {
    VxStringReader reader = ReaderOf(c.text, c.delimiter);
    EXPECT_EQ(ReadAll(reader), c.lines) << c.text;
  }
}

TEST(VxStringReaderTest, EmptyTextIsAtItsEndAtOnce) {
  VxStringReader reader;
  EXPECT_TRUE(reader.IsEOF());
  EXPECT_EQ(reader.ReadNextLine(), "");
  EXPECT_EQ(reader.Delimiter(), "\r\n");
}

TEST(VxStringReaderTest, IsEofTurnsTrueWithTheLastLine) {
  VxStringReader reader = ReaderOf("a\r\nb");
  EXPECT_EQ(reader.ReadNextLine(), "a");
  EXPECT_FALSE(reader.IsEOF());
  EXPECT_EQ(reader.ReadNextLine(), "b");
  EXPECT_TRUE(reader.IsEOF());
}

TEST(VxStringReaderTest, SkipOneBackReturnsToTheStartOfTheLineJustRead) {
  struct Case {
    const char* text;
    int lines_read;
    const char* next_line;  // the line read after SkipOneBack
  } cases[] = {
      {"a\r\nb\r\n", 0, "a"},  // at position 1 it stays there
      {"a\r\nb\r\n", 1, "a"},  // back to position 1 after the first line
      {"a\r\nb\r\nc", 2, "b"},
      {"a\r\n\r\nb", 2, ""},  // back to the start of an empty line
      {"a\r\nbc", 2, "bc"},   // last line as long as the delimiter
      {"a\r\nbcd", 2, "bcd"},
      {"ab\r\ncd\r\n", 2, "cd"},
      // Kept quirk: after a last line shorter than the delimiter and without a
      // final delimiter, the reader lands on the start of the line before it
      // (position 1 when there is none), not on that line.
      {"a\r\nb", 2, "a"},
      {"a\r\nb\r\nc", 3, "b"},
  };
  for (const Case& c : cases) {
    VxStringReader reader = ReaderOf(c.text);
    for (int i = 0; i < c.lines_read; ++i) reader.ReadNextLine();
    reader.SkipOneBack();
    EXPECT_EQ(reader.ReadNextLine(), c.next_line) << c.text << " after " << c.lines_read;
  }
}

TEST(VxStringReaderTest, SkipOneForwardPassesOverOneLine) {
  VxStringReader reader = ReaderOf("a\r\nb\r\nc");
  reader.SkipOneForward();
  EXPECT_EQ(reader.ReadNextLine(), "b");
  reader.SkipOneForward();
  EXPECT_TRUE(reader.IsEOF());
  reader.SkipOneForward();
  EXPECT_TRUE(reader.IsEOF());
  EXPECT_EQ(reader.ReadNextLine(), "");
}

TEST(VxStringReaderTest, SettingTheTextOrResettingStartsAgain) {
  VxStringReader reader = ReaderOf("a\r\nb");
  reader.ReadNextLine();
  reader.toString("x\r\ny");
  EXPECT_EQ(reader.toString(), "x\r\ny");
  EXPECT_EQ(reader.ReadNextLine(), "x");
  reader.ReadNextLine();
  ASSERT_TRUE(reader.IsEOF());
  reader.ResetPosition();
  EXPECT_EQ(reader.ReadNextLine(), "x");
}

TEST(VxStringReaderTest, EmptyDelimiterIsIgnoredAndAChangeKeepsThePosition) {
  VxStringReader reader = ReaderOf("a\r\nb,c");
  reader.Delimiter("");
  EXPECT_EQ(reader.Delimiter(), "\r\n");
  EXPECT_EQ(reader.ReadNextLine(), "a");
  reader.Delimiter(",");
  EXPECT_EQ(reader.Delimiter(), ",");
  EXPECT_EQ(reader.ReadNextLine(), "b");
  EXPECT_EQ(reader.ReadNextLine(), "c");
}

}  // namespace
}  // namespace vx
