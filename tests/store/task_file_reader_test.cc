/*
 * Checks how a task file is loaded into records: version line, generation line, GENERAL block,
 * then as many STEP, TASKFILE and ENVIRON blocks as its counts say. The fixture's Load fills
 * general_, steps_, files_ and environs_, and the tests compare these and the error text with what
 * the written file holds. Many files are made by editing a minimal good one, so that a failure can
 * be traced to a small change. The stage number in an error text tells how far the load got.
 * Separate tests cover the unwrapping of enciphered text in a reader and the random filler text.
 */
#include "store/task_file_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/random_source.h"
#include "store/task_file_envelope.h"
#include "store/vx_string_reader.h"
#include "support/task_file_sample.h"

namespace vx {
namespace {

using testing::CrLf;
using testing::Enciphered;
using testing::ExpectedError;
using testing::kPassword;
using testing::kRepeat;
using testing::LineOf;
using testing::Lines;
using testing::MinimalLines;
using testing::SetLine;
using testing::WithEditPpp;
using TaskFileReaderTest = testing::TaskFileTest;

TEST_F(TaskFileReaderTest, LoadsBothGenerationsPlainAndEnciphered) {
  const TaskFileStep expected_step{.step_name = "Step 1",
                                   .command = "echo hello",
                                   .file_rc = "",
                                   .working_directory = "",
                                   .environment = "",
                                   .buff_height = "300",
                                   .buff_width = "80",
                                   .min_rc = "1",
                                   .max_rc = "1",
                                   .execute = "1"};
  for (const char* version : {"Velmora File Version 1.0", "Orwenna File Version 1.0"}) {
    for (const char* generation : {"<VELMORA>", "<ORWENNA>"}) {
      for (bool enciphered : {false, true}) {
        SCOPED_TRACE(std::string(version) + " " + generation + (enciphered ? " enciphered" : ""));
        const Lines plain = MinimalLines(version, generation);
        // An enciphered file must have an EDITPPP line and a plain one must not, so the line is
        // added only before enciphering.
        const std::string path =
            Write("t.vxf", enciphered ? Enciphered(WithEditPpp(plain)) : CrLf(plain));
        ASSERT_EQ(Load(path), TaskFileLoad::kLoaded) << LoadErrorText();
        EXPECT_EQ(general_.task_name, "Nightly");
        EXPECT_EQ(general_.password, kPassword);
        EXPECT_EQ(general_.repeat, kRepeat);
        EXPECT_EQ(general_.edit_ppp, enciphered ? "by editor" : "");
        EXPECT_EQ(general_.step_count, 1);
        EXPECT_EQ(general_.task_file_count, 0);
        EXPECT_EQ(general_.environ_count, 0);
        ASSERT_EQ(steps_.size(), 1u);
        EXPECT_EQ(steps_[0], expected_step);
        EXPECT_TRUE(files_.empty());
        EXPECT_TRUE(environs_.empty());
        EXPECT_EQ(LoadErrorText(), "");
      }
    }
  }
}

// Every key lands in its field: values are "v-" + key, so a swap shows.
TEST_F(TaskFileReaderTest, FillsEveryFieldOfEveryBlockKind) {
  // The order is the order in the file, which the reader insists on. The three counts and EDITPPP
  // are left out here: the counts must hold numbers and are added below, and a plain file has no
  // EDITPPP.
  const Lines general_keys = {
      "TASKNAME",   "USER",           "PASSWORD",  "DOMAIN",        "SERVER",      "SERVERPATH",
      "DEPENDENT",  "TASKREPORTFILE", "MAXRC",     "QUEUEPRIORITY", "CPUPRIORITY", "SCHEDULEDTIME",
      "TASKREPEAT", "MAXTIME",        "TASKCLASS", "SUBUSER",       "SUBDOMAIN",   "SUBSERVER",
      "SUBDATA",    "REPEATCANCEL",   "FONTNAME",  "FONTSIZE",      "FONTCOLOR",   "FONTCHARSET",
      "FONTBOLD",   "FONTITALIC",     "RESERVED1", "RESERVED2"};
  // Builds one block with its opening and closing lines. The suffix tells repeated blocks apart:
  // MINRC in the second step gets v-MINRC2.
  const auto block = [](const std::string& tag, const Lines& keys, const std::string& suffix) {
    Lines lines = {"<" + tag + ">"};
    for (const std::string& key : keys) {
      lines.push_back("\t<" + key + ">v-" + key + suffix + "</" + key + ">");
    }
    lines.push_back("</" + tag + ">");
    return lines;
  };
  Lines lines = {"Orwenna File Version 1.0", "<ORWENNA>"};
  Lines general = block("GENERAL", general_keys, "");
  // Inserting before the last element puts the counts after RESERVED2 and ahead of </GENERAL>. The
  // blanks around 1.5 are accepted, and the 2 it rounds to matches the two STEP blocks below.
  general.insert(general.end() - 1,
                 {"<NUMBERSTEPS> 1.5 </NUMBERSTEPS>",  // halves to even: 2
                  "<NUMBERTASKFILES>1</NUMBERTASKFILES>", "<NUMBERENVIRON>2</NUMBERENVIRON>"});
  lines.insert(lines.end(), general.begin(), general.end());
  // BUFFWIDTH stands before BUFFHEIGHT in the file but after it in the record, so filling the
  // fields by position would show up in the comparison.
  const Lines step_keys = {"STEPNAME",    "COMMAND",   "FILERC",     "WORKINGDIRECTORY",
                           "ENVIRONMENT", "BUFFWIDTH", "BUFFHEIGHT", "MINRC",
                           "MAXRC",       "EXECUTE"};
  const Lines environ_keys = {"STEP", "CAPTION", "VARIABLE", "TYPE",    "VALUE",
                              "HELP", "MIN",     "MAX",      "PERCENT", "FORMAT"};
  // Blocks must follow in this order: steps, task files, environment entries. No closing
  // </ORWENNA> is added, and the load succeeds without it.
  for (const Lines& more :
       {block("STEP", step_keys, "1"), block("STEP", step_keys, "2"),
        block("TASKFILE", {"LOCALPATH", "SERVERPATH", "COPY"}, ""),
        block("ENVIRON", environ_keys, "1"), block("ENVIRON", environ_keys, "2")}) {
    lines.insert(lines.end(), more.begin(), more.end());
  }
  ASSERT_EQ(Load(Write("full.vxf", CrLf(lines))), TaskFileLoad::kLoaded) << LoadErrorText();

  const TaskFileGeneral expected_general{.task_name = "v-TASKNAME",
                                         .user = "v-USER",
                                         .password = "v-PASSWORD",
                                         .domain = "v-DOMAIN",
                                         .server = "v-SERVER",
                                         .server_path = "v-SERVERPATH",
                                         .cpu_priority = "v-CPUPRIORITY",
                                         .scheduled_time = "v-SCHEDULEDTIME",
                                         .dependent = "v-DEPENDENT",
                                         .queue_priority = "v-QUEUEPRIORITY",
                                         .max_rc = "v-MAXRC",
                                         .report_file = "v-TASKREPORTFILE",
                                         .repeat = "v-TASKREPEAT",
                                         .step_count = 2,
                                         .task_file_count = 1,
                                         .environ_count = 2,
                                         .max_time = "v-MAXTIME",
                                         .task_class = "v-TASKCLASS",
                                         .sub_user = "v-SUBUSER",
                                         .sub_domain = "v-SUBDOMAIN",
                                         .sub_server = "v-SUBSERVER",
                                         .sub_data = "v-SUBDATA",
                                         .repeat_cancel = "v-REPEATCANCEL",
                                         .font_name = "v-FONTNAME",
                                         .font_size = "v-FONTSIZE",
                                         .font_color = "v-FONTCOLOR",
                                         .font_charset = "v-FONTCHARSET",
                                         .font_bold = "v-FONTBOLD",
                                         .font_italic = "v-FONTITALIC",
                                         .reserved1 = "v-RESERVED1",
                                         .reserved2 = "v-RESERVED2",
                                         .edit_ppp = ""};
  EXPECT_EQ(general_, expected_general);
  ASSERT_EQ(steps_.size(), 2u);
  EXPECT_EQ(steps_[1], (TaskFileStep{.step_name = "v-STEPNAME2",
                                     .command = "v-COMMAND2",
                                     .file_rc = "v-FILERC2",
                                     .working_directory = "v-WORKINGDIRECTORY2",
                                     .environment = "v-ENVIRONMENT2",
                                     .buff_height = "v-BUFFHEIGHT2",
                                     .buff_width = "v-BUFFWIDTH2",
                                     .min_rc = "v-MINRC2",
                                     .max_rc = "v-MAXRC2",
                                     .execute = "v-EXECUTE2"}));
  EXPECT_EQ(steps_[0].command, "v-COMMAND1");
  ASSERT_EQ(files_.size(), 1u);
  EXPECT_EQ(
      files_[0],
      (TaskFileCopy{.local_path = "v-LOCALPATH", .server_path = "v-SERVERPATH", .copy = "v-COPY"}));
  ASSERT_EQ(environs_.size(), 2u);
  EXPECT_EQ(environs_[0].step, "v-STEP1");
  EXPECT_EQ(environs_[1], (TaskFileEnviron{.step = "v-STEP2",
                                           .caption = "v-CAPTION2",
                                           .variable = "v-VARIABLE2",
                                           .help = "v-HELP2",
                                           .type = "v-TYPE2",
                                           .value = "v-VALUE2",
                                           .min = "v-MIN2",
                                           .max = "v-MAX2",
                                           .percent = "v-PERCENT2",
                                           .format = "v-FORMAT2"}));
}

TEST_F(TaskFileReaderTest, ReadsValuesAsTheyStandAndSkipsUncheckedLines) {
  Lines lines = MinimalLines(" \tVelmora File Version 1.0\t");
  // The value runs from the first opening tag to the last closing tag, so the inner </TASKNAME>
  // belongs to it, the blanks stay, and x and y outside the tags are ignored.
  SetLine(lines, "<TASKNAME>", "  x<TASKNAME> a</TASKNAME>b </TASKNAME>y");
  SetLine(lines, "<COMMAND>",
          "\t<COMMAND>echo 1\x01"
          "echo 2\x01</COMMAND>");
  // The line in the place of </GENERAL> is read and dropped, so its 7 does not reach step_count,
  // which stays 1.
  SetLine(lines, "</GENERAL>", "<NUMBERSTEPS>7</NUMBERSTEPS>");  // closing lines are not checked
  SetLine(lines, "</STEP>", "anything");
  // A negative count is kept in the record and reads no blocks, as zero would.
  SetLine(lines, "<NUMBERTASKFILES>", "<NUMBERTASKFILES>-1</NUMBERTASKFILES>");
  lines.pop_back();  // without </VELMORA>
  ASSERT_EQ(Load(Write("t.vxf", CrLf(lines))), TaskFileLoad::kLoaded) << LoadErrorText();
  EXPECT_EQ(general_.task_name, " a</TASKNAME>b ");
  EXPECT_EQ(general_.step_count, 1);
  EXPECT_EQ(general_.task_file_count, -1);
  EXPECT_TRUE(files_.empty());
  ASSERT_EQ(steps_.size(), 1u);
  EXPECT_EQ(steps_[0].command, "echo 1\r\necho 2\r\n");
}

TEST_F(TaskFileReaderTest, ReplacesWhatTheRecordsHeldBefore) {
  // A plain file has no EDITPPP, so the stale value goes away only if the load clears the field.
  // Likewise the three old steps must give way to the one in the file instead of being added to.
  general_.edit_ppp = "stale";
  steps_.resize(3);
  files_.resize(1);
  environs_.resize(2);
  ASSERT_EQ(Load(Write("t.vxf", CrLf(MinimalLines()))), TaskFileLoad::kLoaded);
  EXPECT_EQ(general_.edit_ppp, "");
  EXPECT_EQ(steps_.size(), 1u);
  EXPECT_TRUE(files_.empty());
  EXPECT_TRUE(environs_.empty());
}

TEST_F(TaskFileReaderTest, ErrorTextIsExactAndBelongsToItsLoad) {
  const std::string path = Write("bad.vxf", "Velmora\r\n");
  ASSERT_EQ(Load(path), TaskFileLoad::kFailed);
  // Spelled out here in full, since the table of failures below compares through ExpectedError.
  // The successful load that follows must clear the text, so that an old error is not taken for
  // its own.
  EXPECT_EQ(LoadErrorText(),
            "ERROR: Cannot Open \"" + folder_.string() +
                "/bad.vxf\". \n\nInvalid File Version.\n\nLoad Progress Number: 6");
  ASSERT_EQ(Load(Write("good.vxf", CrLf(MinimalLines()))), TaskFileLoad::kLoaded);
  EXPECT_EQ(LoadErrorText(), "");
}

TEST_F(TaskFileReaderTest, EachFailureNamesItsStageAndReason) {
  // Stage 6 covers the version line, the generation line and the GENERAL block, 7 the steps, 8 the
  // task files and 9 the environment entries. A missing block line gives Invalid File Format; a
  // value line with the wrong key gives Invalid Data with the key that was expected.
  struct Case {
    const char* name;
    std::function<std::string()> file;
    int stage;
    std::string reason;
  };
  // Returns a function that edits a fresh minimal file when its case runs. The edit is captured by
  // value because the parameter is gone by then.
  const auto edited = [](std::function<void(Lines&)> edit) {
    return [edit] {
      Lines lines = MinimalLines();
      edit(lines);
      return CrLf(lines);
    };
  };
  // Sets the task-file count line and puts the blocks before the last line, the closing generation
  // line, where the reader looks for them after the steps.
  const auto with_blocks = [edited](const std::string& counts, const Lines& blocks) {
    return edited([counts, blocks](Lines& lines) {
      SetLine(lines, "<NUMBERTASKFILES>", counts);
      lines.insert(lines.end() - 1, blocks.begin(), blocks.end());
    });
  };
  const Case cases[] = {
      {"empty file", [] { return std::string(); }, 6, "Invalid File Version."},
      {"byte-order mark", [] { return "\xEF\xBB\xBF" + CrLf(MinimalLines()); }, 6,
       "Invalid File Version."},
      {"LF line ends",
       [] {
         // Without CR LF the whole file is one line, so it cannot equal the version line.
         std::string text;
         for (const std::string& line : MinimalLines()) text += line + "\n";
         return text;
       },
       6, "Invalid File Version."},
      {"lower-case version line", [] { return CrLf(MinimalLines("velmora file version 1.0")); }, 6,
       "Invalid File Version."},
      {"other version number", [] { return CrLf(MinimalLines("Velmora File Version 1.1")); }, 6,
       "Invalid File Version."},
      {"generation line",
       [] { return CrLf(MinimalLines("Velmora File Version 1.0", "<Velmora>")); }, 6,
       "Invalid File Format."},
      {"GENERAL line", edited([](Lines& l) { l[2] = "<GENERAL> x"; }), 6, "Invalid File Format."},
      {"USER and PASSWORD swapped", edited([](Lines& l) { std::swap(l[4], l[5]); }), 6,
       "Invalid Data: USER"},
      {"lower-case key", edited([](Lines& l) { SetLine(l, "<DOMAIN>", "<domain>x</domain>"); }), 6,
       "Invalid Data: DOMAIN"},
      {"EDITPPP in a plain file", [] { return CrLf(WithEditPpp(MinimalLines())); }, 6,
       "Invalid Data: NUMBERSTEPS"},
      // The wrapper wants an EDITPPP line somewhere; one after the last block is never read.
      {"enciphered without EDITPPP",
       [] {
         // After deciphering, the reader wants EDITPPP inside the GENERAL block and stops at the
         // line that stands there instead.
         Lines lines = MinimalLines();
         lines.push_back("<EDITPPP>misplaced</EDITPPP>");
         return Enciphered(lines);
       },
       6, "Invalid Data: EDITPPP"},
      {"envelope without end marker",
       [] {
         // With the marker gone the unwrapping refuses and leaves the text as it is. The first
         // line is then the XML line, which is not a version line, hence the version error.
         std::string file = Enciphered(WithEditPpp(MinimalLines()));
         const std::string marker = std::string(kEnvelopeEndMarker) + "\r\n";
         return file.erase(file.find(marker), marker.size());
       },
       6, "Invalid File Version."},
      {"count not a number",
       edited([](Lines& l) { SetLine(l, "<NUMBERSTEPS>", "<NUMBERSTEPS>one</NUMBERSTEPS>"); }), 6,
       "Type mismatch"},
      {"count out of range", edited([](Lines& l) {
         // 2147483648 is 2^31, one more than a signed 32-bit integer holds. The text is a number,
         // so the error is Overflow and not Type mismatch.
         SetLine(l, "<NUMBERENVIRON>", "<NUMBERENVIRON>2147483648</NUMBERENVIRON>");
       }),
       6, "Overflow"},
      {"no steps",
       edited([](Lines& l) { SetLine(l, "<NUMBERSTEPS>", "<NUMBERSTEPS>0</NUMBERSTEPS>"); }), 7,
       "Invalid File Format."},
      {"STEP line missing", edited([](Lines& l) { l.erase(l.begin() + LineOf(l, "<STEP>")); }), 7,
       "Invalid File Format."},
      {"step key renamed", edited([](Lines& l) { SetLine(l, "<FILERC>", "<FILE>x</FILE>"); }), 7,
       "Invalid Data: FILERC"},
      {"cut inside a step", edited([](Lines& l) { l.resize(LineOf(l, "<BUFFHEIGHT>")); }), 7,
       "Invalid Data: BUFFHEIGHT"},
      {"second step missing",
       edited([](Lines& l) { SetLine(l, "<NUMBERSTEPS>", "<NUMBERSTEPS>2</NUMBERSTEPS>"); }), 7,
       "Invalid File Format."},
      {"TASKFILE block missing", with_blocks("<NUMBERTASKFILES>1</NUMBERTASKFILES>", {}), 8,
       "Invalid File Format."},
      {"task-file key missing",
       with_blocks("<NUMBERTASKFILES>1</NUMBERTASKFILES>",
                   {"<TASKFILE>", "<LOCALPATH>a</LOCALPATH>", "<SERVERPATH>b</SERVERPATH>"}),
       8, "Invalid Data: COPY"},
      {"ENVIRON block missing",
       edited([](Lines& l) { SetLine(l, "<NUMBERENVIRON>", "<NUMBERENVIRON>1</NUMBERENVIRON>"); }),
       9, "Invalid File Format."},
      {"environment key missing", edited([](Lines& l) {
         // The count has to be 1 or the block would not be read. TYPE stands where VARIABLE is
         // due, and the error names the key that was expected.
         SetLine(l, "<NUMBERENVIRON>", "<NUMBERENVIRON>1</NUMBERENVIRON>");
         l.insert(l.end() - 1,
                  {"<ENVIRON>", "<STEP>1</STEP>", "<CAPTION>c</CAPTION>", "<TYPE>t</TYPE>"});
       }),
       9, "Invalid Data: VARIABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("case.vxf", c.file());
    EXPECT_EQ(Load(path), TaskFileLoad::kFailed);
    EXPECT_EQ(LoadErrorText(), ExpectedError(path, c.reason, c.stage));
  }
}

TEST(UnwrapEncryptedTaskFileTest, ReplacesTheTextOnlyForAnEnvelope) {
  SystemRandom random;
  const std::string plain = CrLf(WithEditPpp(MinimalLines()));
  VxStringReader reader;
  reader.toString(WrapTaskFileText(plain, random));
  // A line is read first to show that the unwrapping takes the whole text, not the rest after the
  // current position, and leaves the reader at the first line of the plain text.
  reader.ReadNextLine();
  EXPECT_TRUE(UnwrapEncryptedTaskFile(reader));
  EXPECT_EQ(reader.toString(), plain);
  EXPECT_EQ(reader.ReadNextLine(), "Velmora File Version 1.0");

  std::string damaged = WrapTaskFileText(plain, random);
  damaged.replace(damaged.find("</velmorafile>"), 2, "<-");
  reader.toString(damaged);
  reader.ReadNextLine();
  EXPECT_FALSE(UnwrapEncryptedTaskFile(reader));
  EXPECT_EQ(reader.toString(), damaged);
  // A refusal also sets the reader back to the start: the first line comes again, though it had
  // been read before the call.
  EXPECT_EQ(reader.ReadNextLine(), "<?xml version=\"1.0\"?>");
}

TEST(RandomFillerTextTest, MapsFractionsToCodes) {
  // The fraction is the draw over 2^24, and its product with 10000 is rounded: 109051 / 2^24 *
  // 10000 is about 64.9995 and gives 65, while the largest draw gives about 9999.9994 and so
  // 10000. The remainder is 10000 - 39 * 256 = 16.
  ScriptedRandom random;
  // Fractions 0, just below 65/10000 and just below 1: codes 0, 65 and 10000 mod 256 = 16.
  for (std::uint32_t draw : {0u, 109051u, 0xFFFFFFu}) random.Push(draw);
  // The length 3 is needed because the first byte is NUL, and the literal is split so that A is
  // not taken as another hex digit.
  EXPECT_EQ(RandomFillerText(3, false, random), std::string("\x00"
                                                            "A"
                                                            "\x10",
                                                            3));
  for (std::uint32_t draw : {0u, 109051u, 0xFFFFFFu}) random.Push(draw);
  // Printable filler raises these codes below 32 by 32: 0 becomes a blank and 16 becomes 48, the
  // digit 0, while 65 stays A.
  EXPECT_EQ(RandomFillerText(3, true, random), " A0");
  EXPECT_EQ(RandomFillerText(0, false, random), "");
  EXPECT_EQ(RandomFillerText(-1, true, random), "");
}

TEST(RandomFillerTextTest, PrintableFillerHasNoControlCodes) {
  SystemRandom random;
  EXPECT_EQ(RandomFillerText(2, false, random).size(), 2u);
  const std::string filler = RandomFillerText(2000, true, random);
  ASSERT_EQ(filler.size(), 2000u);
  // The cast matters where char is signed: bytes above 127 would be negative there and fail the
  // comparison. Only the lower bound is checked, so codes from 127 up may occur.
  for (char c : filler) EXPECT_GE(static_cast<unsigned char>(c), 32);
}

}  // namespace
}  // namespace vx
