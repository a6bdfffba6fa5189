/*
 * Checks the envelope that carries an enciphered task file: each line of a plain text becomes one
 * enciphered piece between fixed head and tail lines, and unwrapping must give the same bytes
 * back. Wrapping raises an error when the text has no EDITPPP line, while unwrapping reports a
 * mismatch as nullopt, which differs from an envelope that holds an empty text. The damaged files
 * are built by splitting a good envelope at CR LF, changing or removing a line, and joining it
 * again.
 */
#include "store/task_file_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/string_cipher.h"
#include "store/vx_error.h"

namespace vx {
namespace {

// A plain task file as a client writes it for enciphering (EDITPPP after RESERVED2).
std::string PlainTaskFile() {
  const std::vector<std::string> lines = {"Velmora File Version 1.0",
                                          "<VELMORA>",
                                          "<GENERAL>",
                                          "\t<TASKNAME>Nightly</TASKNAME>",
                                          "\t<RESERVED2></RESERVED2>",
                                          "\t<EDITPPP>x</EDITPPP>",
                                          "\t<COMMAND>echo \x01 done\xFF</COMMAND>",
                                          "</GENERAL>",
                                          "</VELMORA>"};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The part after the last CR LF is kept as a final element, so a text that ends in CR LF gives an
// extra empty one: "a\r\n" gives "a" and "". JoinCrLf ends each element with CR LF, so that extra
// element must be dropped before joining.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string JoinCrLf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

TEST(TaskFileEnvelopeTest, WrapWritesTheEnvelopeLineByLine) {
  SystemRandom random;
  const std::string plain = PlainTaskFile();
  const std::vector<std::string> lines = SplitCrLf(WrapTaskFileText(plain, random));
  const std::vector<std::string> plain_lines = SplitCrLf(plain);
  // Fixed head and tail, one piece per plain line, and nothing after the last CR LF.
  ASSERT_EQ(lines.size(), 4 + (plain_lines.size() - 1) + 2 + 1);
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\"?>");
  EXPECT_EQ(lines[1], "<velmorafile version=\"1.1\" encrypted=\"yes\">");
  EXPECT_EQ(lines[2], "#####VXF ENCRYPTED TASK FILE BEGIN######");
  EXPECT_FALSE(lines[3].empty());
  for (std::size_t i = 0; i + 1 < plain_lines.size(); ++i) {
    // Four head lines come first, so piece i is at index 4 + i. Each piece holds its own CR LF
    // inside the cipher, which lets an unterminated last line survive the round trip.
    EXPECT_EQ(DecryptString(lines[4 + i]), plain_lines[i] + "\r\n") << "piece " << i;
  }
  EXPECT_EQ(lines[lines.size() - 3], "#####VXF ENCRYPTED TASK FILE END########");
  EXPECT_EQ(lines[lines.size() - 2], "</velmorafile>");
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(kEnvelopeBeginMarker.size(), 40u);
  EXPECT_EQ(kEnvelopeEndMarker.size(), 40u);
}

TEST(TaskFileEnvelopeTest, UnwrapGivesBackThePlainText) {
  SystemRandom random;
  const std::string plain = PlainTaskFile();
  EXPECT_EQ(UnwrapTaskFileText(WrapTaskFileText(plain, random)), plain);
  // A plain text whose last line lacks CR LF keeps it that way.
  const std::string unterminated = plain + "trailing";
  EXPECT_EQ(UnwrapTaskFileText(WrapTaskFileText(unterminated, random)), unterminated);
  // What follows the closing line is not read.
  EXPECT_EQ(UnwrapTaskFileText(WrapTaskFileText(plain, random) + "junk\r\n"), plain);
}

TEST(TaskFileEnvelopeTest, WrapRefusesATextWithoutEditPpp) {
  SystemRandom random;
  // An opening tag without its closing tag does not count; the pair does, even when indented and
  // on a last line without CR LF.
  EXPECT_FALSE(HasEditPppLine("<TASKNAME>x</TASKNAME>\r\n<EDITPPP>\r\n"));
  EXPECT_TRUE(HasEditPppLine("a\r\n  <EDITPPP></EDITPPP>"));
  try {
    WrapTaskFileText("Velmora File Version 1.0\r\n<VELMORA>\r\n", random);
    FAIL() << "no error raised";
  } catch (const VxError& error) {
    EXPECT_EQ(error.number(), 5);
    EXPECT_NE(error.description().find("EDITPPP"), std::string::npos);
  }
}

TEST(TaskFileEnvelopeTest, EnvelopeWithoutPiecesGivesTheEmptyText) {
  // With no pieces between the note and the end marker the result is an empty string, not nullopt,
  // because the envelope itself is complete.
  const std::string file =
      JoinCrLf({std::string(kEnvelopeXmlLine), std::string(kEnvelopeOpenLine),
                std::string(kEnvelopeBeginMarker), "note", std::string(kEnvelopeEndMarker),
                std::string(kEnvelopeCloseLine)});
  EXPECT_EQ(UnwrapTaskFileText(file), "");
}

TEST(TaskFileEnvelopeTest, AnyMismatchMeansNotAnEnvelope) {
  SystemRandom random;
  const std::vector<std::string> good = SplitCrLf(WrapTaskFileText(PlainTaskFile(), random));
  // Counting from the back skips the empty last element and the closing line. Nine plain lines
  // give 4 + 9 + 2 + 1 = 16 elements, so the end marker is at index 13.
  const std::size_t end_marker = good.size() - 3;
  struct Case {
    const char* name;
    std::size_t line;
    std::string replacement;
  };
  // Each case changes one line of a good envelope. The fixed lines must match exactly, so one
  // added blank or a change of case is enough for a refusal.
  const Case cases[] = {
      {"xml line", 0, "<?xml version=\"1.0\"?> "},
      {"open line", 1, "<velmorafile version=\"1.1\" encrypted=\"no\">"},
      {"begin marker", 2, " #####VXF ENCRYPTED TASK FILE BEGIN######"},
      {"empty note", 3, ""},
      {"foreign character in a piece", 5, good[5] + "#"},
      {"end marker", end_marker, "#####VXF ENCRYPTED TASK FILE END#######"},
      {"close line", end_marker + 1, "</VELMORAFILE>"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = good;
    lines.pop_back();  // the empty rest after the last CR LF
    lines[c.line] = c.replacement;
    EXPECT_EQ(UnwrapTaskFileText(JoinCrLf(lines)), std::nullopt) << c.name;
  }
}

TEST(TaskFileEnvelopeTest, MissingLinesMeanNotAnEnvelope) {
  SystemRandom random;
  std::vector<std::string> lines = SplitCrLf(WrapTaskFileText(PlainTaskFile(), random));
  lines.pop_back();
  std::vector<std::string> without_end = lines;
  // After the pop the closing line is last, so the end marker is the one before it.
  without_end.erase(without_end.end() - 2);  // the end marker
  EXPECT_EQ(UnwrapTaskFileText(JoinCrLf(without_end)), std::nullopt);
  std::vector<std::string> without_close = lines;
  without_close.pop_back();
  EXPECT_EQ(UnwrapTaskFileText(JoinCrLf(without_close)), std::nullopt);
  EXPECT_EQ(UnwrapTaskFileText(""), std::nullopt);
  EXPECT_EQ(UnwrapTaskFileText(PlainTaskFile()), std::nullopt);
  // LF-only line ends make the whole file one line.
  std::string lf_only;
  for (const std::string& line : lines) lf_only += line + "\n";
  EXPECT_EQ(UnwrapTaskFileText(lf_only), std::nullopt);
}

}  // namespace
}  // namespace vx
