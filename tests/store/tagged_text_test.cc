/*
 * Checks how tagged lines such as <TAG>value</TAG> are written and read over two channels: an
 * in-memory builder and reader, and a text file on disk. Values go out with their line breaks
 * folded into code 1 and come back with CR LF in its place, so a round trip normalizes breaks
 * instead of keeping them. The channels differ in indentation, in which closing tag ends a value,
 * and in what happens past the end. OutcomeOf turns a value or an error into one string, so that
 * both can stand in the same table.
 */
#include "store/tagged_text.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "store/vx_error.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Describes a read's outcome: "=" and the value, or "!" number, source and
// description of the error raised.
template <typename Read>
std::string OutcomeOf(Read read) {
  try {
    // The leading "=" keeps an empty value, which gives "=", apart from an error, whose text
    // starts with "!".
    return "=" + read();
  } catch (const VxError& e) {
    return "!" + std::to_string(e.number()) + " " + e.source() + ": " + e.description();
  }
}

class TaggedTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string, and
    // afterwards it holds the name of the folder that was created.
    std::string pattern = ::testing::TempDir() + "tagged_text_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = (fs::path(pattern) / "Classes.dat").string();
  }
  void TearDown() override { fs::remove_all(fs::path(path_).parent_path()); }

  void WriteRaw(const std::string& bytes) const { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string ReadRaw() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads one value line through the string channel.
  std::string ReadFromString(const std::string& line, const std::string& tag) const {
    VxStringReader reader;
    reader.toString(line + "\r\n");
    return OutcomeOf([&] { return ReadTaggedValue(reader, tag, false); });
  }
  // Reads one value line through the file channel.
  std::string ReadFromFile(const std::string& line, const std::string& tag) const {
    WriteRaw(line + "\r\n");
    TextFile file(path_, TextFile::Mode::kInput);
    return OutcomeOf([&] { return InputTaggedValue(file, tag); });
  }

  std::string path_;
};

TEST(EscapeLineBreaksTest, EncodesEveryLineBreakAndCode26AsCode1) {
  // Each CR LF pair, lone CR, lone LF, code 26 or code 1 gives one code 1: "\r\r\n\n" is CR, CR
  // LF, LF and so gives three. The literals are split because "\x01b" would be read as the single
  // byte 0x1B.
  struct Case {
    std::string text, encoded;
  } cases[] = {
      {"a\r\nb",
       "a\x01"
       "b"},
      {"a\nb",
       "a\x01"
       "b"},
      {"a\rb",
       "a\x01"
       "b"},
      {"\n\r", "\x01\x01"},
      {"\r\r\n\n", "\x01\x01\x01"},
      {"a\x1a"
       "b",
       "a\x01"
       "b"},
      {"a\x01"
       "b",
       "a\x01"
       "b"},
      {"<x> & </y>\t", "<x> & </y>\t"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLineBreaks(c.text, true), c.encoded) << c.text;
  // With false the mapping runs the other way: each code 1 becomes CR LF, while a bare CR or LF
  // already in the text stays as it is.
  EXPECT_EQ(EscapeLineBreaks("\x01"
                             "a\x01\x01",
                             false),
            "\r\na\r\n\r\n");
  EXPECT_EQ(EscapeLineBreaks("a\rb\n", false), "a\rb\n");
}

TEST(TrimControlCharsTest, TrimsCodesUpTo32AtBothEndsOnly) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {" \t\r\n\x01\x1f\x0b ", ""},
      {std::string("\0 x", 3), "x"},
      {"\ta b\r", "a b"},
      {"a\t\x01 b", "a\t\x01 b"},
      {"\x7f"
       "x\xe9",
       "\x7f"
       "x\xe9"},  // DEL and bytes above 127 are text
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimControlChars(c.text), c.trimmed) << c.text;
}

TEST(StringChannelTest, AppendsValueAndTagLines) {
  VxStringBuilder builder;
  AppendTaggedValue(builder, "USER", "ab");
  AppendTag(builder, "/TASK");
  AppendTaggedValue(builder, "NOTE", "a\r\nb\x1a");
  EXPECT_EQ(builder.Elements(), 3);
  // Elements carry no line end of their own. Value lines are indented by a tab and tag lines not
  // at all, unlike in the file channel, which uses eight and four spaces.
  EXPECT_EQ(builder.GetElement(0), "\t<USER>ab</USER>");
  EXPECT_EQ(builder.GetElement(1), "</TASK>");
  EXPECT_EQ(builder.GetElement(2),
            "\t<NOTE>a\x01"
            "b\x01</NOTE>");
}

TEST_F(TaggedTextTest, FileChannelPrintsIndentedLinesWithCrLf) {
  {
    TextFile file(path_, TextFile::Mode::kOutput);
    PrintTaggedValue(file, "USER", "ab");
    PrintTag(file, "PONDERS");
    PrintTaggedValue(file, "NOTE", "a\nb");
    file.Commit();
  }
  EXPECT_EQ(ReadRaw(),
            "        <USER>ab</USER>\r\n"
            "    <PONDERS>\r\n"
            "        <NOTE>a\x01"
            "b</NOTE>\r\n");
}

TEST_F(TaggedTextTest, ValuesComeBackWithLineBreaksAsCrLf) {
  // Each value goes through both channels and must come back the same from either. "\n\r" is not a
  // pair: it is written as two code 1 marks and returns as two CR LF. The tag line read after each
  // value shows that the value took up exactly one line.
  struct Case {
    std::string value, read_back;
  } cases[] = {
      {"ab", "ab"},
      {"", ""},
      {"a\r\nb", "a\r\nb"},
      {"a\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"\n\r", "\r\n\r\n"},
      {"a\x01"
       "b",
       "a\r\nb"},
      {"a\x1a", "a\r\n"},
      {" <B>x</B> ", " <B>x</B> "},
  };
  for (const Case& c : cases) {
    VxStringBuilder builder;
    AppendTaggedValue(builder, "V", c.value);
    AppendTag(builder, "/END");
    VxStringReader reader;
    reader.toString(builder.toDelimitedString("\r\n"));
    EXPECT_EQ(ReadTaggedValue(reader, "V", false), c.read_back) << c.value;
    EXPECT_TRUE(ReadTagLine(reader, "/END")) << c.value;

    {
      TextFile file(path_, TextFile::Mode::kOutput);
      PrintTaggedValue(file, "V", c.value);
      PrintTag(file, "/END");
      file.Commit();
    }
    TextFile file(path_, TextFile::Mode::kInput);
    EXPECT_EQ(InputTaggedValue(file, "V"), c.read_back) << c.value;
    EXPECT_TRUE(InputTagLine(file, "/END")) << c.value;
  }
}

TEST_F(TaggedTextTest, ValueLinesReadOnBothChannels) {
  const std::string kStringInvalid = "!5 InputVxStreamC: Invalid Data: TAG";
  const std::string kFileInvalid = "!5 InputVxC: Invalid Data: TAG";
  const std::string kStringMalformed = "!5 InputVxStreamC: Invalid procedure call or argument";
  const std::string kFileMalformed = "!5 InputVxC: Invalid procedure call or argument";
  // Both channels start at the first opening tag, but the string channel ends at the last closing
  // tag and the file channel at the first. So <TAG>a</TAG>b</TAG> gives a</TAG>b from the string
  // and a from the file. With </TAG><TAG>v</TAG> the file channel's closing tag is at offset 0,
  // before the opening tag, which is the malformed case, while the string channel still finds v.
  struct Case {
    std::string line, from_string, from_file;
  } cases[] = {
      {"<TAG></TAG>", "=", "="},
      {"<TAG>v</TAG>", "=v", "=v"},
      {"x<TAG>v</TAG>y", "=v", "=v"},
      {"  <TAG>v</TAG>  ", "=v", "=v"},
      {"\t<TAG> v </TAG>", "= v ", "= v "},
      {"<TAG>a</TAG>b</TAG>", "=a</TAG>b", "=a"},
      {"<TAG>a\x01"
       "b</TAG>",
       "=a\r\nb", "=a\r\nb"},
      {"<TAG>v</TAG><TAG>w</TAG>", "=v</TAG><TAG>w", "=v"},
      {"<tag>v</tag>", kStringInvalid, kFileInvalid},
      {"<TAG>v", kStringInvalid, kFileInvalid},
      {"v</TAG>", kStringInvalid, kFileInvalid},
      {"<TAG >v</TAG>", kStringInvalid, kFileInvalid},
      {"", kStringInvalid, kFileInvalid},
      // The closing tag that counts starts before the opening tag ends.
      {"</TAG><TAG>v", kStringMalformed, kFileMalformed},
      {"</TAG><TAG>v</TAG>", "=v", kFileMalformed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadFromString(c.line, "TAG"), c.from_string) << c.line;
    EXPECT_EQ(ReadFromFile(c.line, "TAG"), c.from_file) << c.line;
  }
}

TEST(StringChannelTest, OptionalReadThatMissesLeavesTheLineToBeReadAgain) {
  VxStringReader reader;
  reader.toString("\t<KEY>7</KEY>\r\n\t<PASSWORD>pw</PASSWORD>\r\n\t<EPASS>ab</EPASS>\r\n");
  EXPECT_EQ(ReadTaggedValue(reader, "KEY", true), "7");
  // The next line is PASSWORD, so this miss gives an empty value and hands the line back; the
  // required read below then finds it, and EPASS after that.
  EXPECT_EQ(ReadTaggedValue(reader, "EPASS", true), "");
  EXPECT_EQ(ReadTaggedValue(reader, "PASSWORD", false), "pw");
  EXPECT_EQ(ReadTaggedValue(reader, "EPASS", true), "ab");
}

TEST(StringChannelTest, OptionalReadAtTheEndDoesNotGiveBackAConsumedLine) {
  VxStringReader reader;
  reader.toString("\t<A>1</A>\r\n\t<B>2</B>\r\n");
  ReadTaggedValue(reader, "A", false);
  ReadTaggedValue(reader, "B", false);
  ASSERT_TRUE(reader.IsEOF());
  // Nothing is left to read, so there is no line to hand back. Stepping back here anyway would
  // make the B line readable a second time.
  EXPECT_EQ(ReadTaggedValue(reader, "B", true), "");
  EXPECT_TRUE(reader.IsEOF());
  EXPECT_EQ(reader.ReadNextLine(), "");
}

TEST(StringChannelTest, FailedReadsLeaveTheReaderAfterTheLine) {
  VxStringReader reader;
  reader.toString("</X><X>\r\n<B>2</B>\r\n<C>3</C>");
  EXPECT_THROW(ReadTaggedValue(reader, "X", true), VxError);  // malformed, even optional
  // The second line has no A tag, and the failed read uses it up, so C is found on the third. D
  // then meets the end, which counts as a line without the tag.
  EXPECT_THROW(ReadTaggedValue(reader, "A", false), VxError);
  EXPECT_EQ(ReadTaggedValue(reader, "C", false), "3");
  EXPECT_EQ(OutcomeOf([&] { return ReadTaggedValue(reader, "D", false); }),
            "!5 InputVxStreamC: Invalid Data: D");
}

TEST_F(TaggedTextTest, TagLinesMatchAfterTrimmingAndAreConsumedEitherWay) {
  struct Case {
    std::string line;
    bool matches;
  } cases[] = {
      {"<GENERAL>", true},
      {"\t<GENERAL>", true},
      {"<GENERAL>  \t", true},
      {"    <GENERAL>", true},
      {"<GENERAL> x", false},
      {"<general>", false},
      {"", false},
      {"<GENERAL", false},
  };
  for (const Case& c : cases) {
    VxStringReader reader;
    reader.toString(c.line + "\r\nnext");
    EXPECT_EQ(ReadTagLine(reader, "GENERAL"), c.matches) << c.line;
    // Reading "next" proves that a tag line is used up even on a mismatch, unlike an optional
    // value read, which gives its line back.
    EXPECT_EQ(reader.ReadNextLine(), "next") << c.line;

    WriteRaw(c.line + "\r\nnext\r\n");
    TextFile file(path_, TextFile::Mode::kInput);
    EXPECT_EQ(InputTagLine(file, "GENERAL"), c.matches) << c.line;
    EXPECT_EQ(file.ReadLine(), "next") << c.line;
  }
}

TEST_F(TaggedTextTest, ReadingPastTheEnd) {
  VxStringReader reader;
  reader.toString("<A>\r\n");
  EXPECT_TRUE(ReadTagLine(reader, "A"));
  // Past the end the string channel acts as if it had read an empty line: no match for a tag,
  // Invalid Data for a value. The file channel raises error 62 for both.
  EXPECT_FALSE(ReadTagLine(reader, "A"));
  EXPECT_EQ(OutcomeOf([&] { return ReadTaggedValue(reader, "A", false); }),
            "!5 InputVxStreamC: Invalid Data: A");

  WriteRaw("    <A>\r\n");
  TextFile file(path_, TextFile::Mode::kInput);
  EXPECT_TRUE(InputTagLine(file, "A"));
  EXPECT_EQ(OutcomeOf([&] { return InputTaggedValue(file, "A"); }),
            "!62 TextFile: Input past end of file");
  EXPECT_EQ(OutcomeOf([&] { return std::string(InputTagLine(file, "A") ? "t" : "f"); }),
            "!62 TextFile: Input past end of file");
}

TEST(StringChannelTest, ReadTrimmedLineTrimsTheNextLine) {
  VxStringReader reader;
  // Code 1 is trimmed like the blanks and the tab, and a read past the end gives an empty line.
  reader.toString("  VXF 3 \t\r\n\x01next");
  EXPECT_EQ(ReadTrimmedLine(reader), "VXF 3");
  EXPECT_EQ(ReadTrimmedLine(reader), "next");
  EXPECT_EQ(ReadTrimmedLine(reader), "");
}

}  // namespace
}  // namespace vx
