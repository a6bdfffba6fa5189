// Task files for tests: the smallest valid plain file as lines, small edits
// of it, and a fixture that writes files into a fresh folder and loads them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/task_file_envelope.h"
#include "store/task_file_reader.h"

namespace vx::testing {

using Lines = std::vector<std::string>;

// 80 upper-case hexadecimal digits, the 16-digit run five times over; SamplePasswordCell gives the
// same length from 40 bytes.
inline const std::string kPassword =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// 48 characters: 4 zeros, 38 blanks and the 6 of "0000ED", the same value that AddSampleTask puts
// into the Repeat cell.
inline const std::string kRepeat = "0000" + std::string(38, ' ') + "0000ED";

// The smallest valid plain task file, one entry per line.
inline Lines MinimalLines(const std::string& version = "Velmora File Version 1.0",
                          const std::string& generation = "<VELMORA>") {
  // The three NUMBER lines agree with the blocks below them: one STEP block and no task file or
  // environment block. A test that adds or drops a block has to edit the matching count too,
  // unless the mismatch is what it tests. The last line stays "</VELMORA>" whatever generation is
  // passed.
  return {version,
          generation,
          "<GENERAL>",
          "\t<TASKNAME>Nightly</TASKNAME>",
          "\t<USER>alice</USER>",
          "\t<PASSWORD>" + kPassword + "</PASSWORD>",
          "\t<DOMAIN>$LOCALS$</DOMAIN>",
          "\t<SERVER>host1</SERVER>",
          "\t<SERVERPATH></SERVERPATH>",
          "\t<DEPENDENT></DEPENDENT>",
          "\t<TASKREPORTFILE>Nightly</TASKREPORTFILE>",
          "\t<MAXRC>8</MAXRC>",
          "\t<QUEUEPRIORITY>3</QUEUEPRIORITY>",
          "\t<CPUPRIORITY>22</CPUPRIORITY>",
          "\t<SCHEDULEDTIME>2024-03-05 08:00:00</SCHEDULEDTIME>",
          "\t<TASKREPEAT>" + kRepeat + "</TASKREPEAT>",
          "\t<MAXTIME>3600</MAXTIME>",
          "\t<TASKCLASS>A</TASKCLASS>",
          "\t<SUBUSER>alice</SUBUSER>",
          "\t<SUBDOMAIN>$LOCALS$</SUBDOMAIN>",
          "\t<SUBSERVER>host1</SUBSERVER>",
          "\t<SUBDATA></SUBDATA>",
          "\t<REPEATCANCEL>0</REPEATCANCEL>",
          "\t<FONTNAME></FONTNAME>",
          "\t<FONTSIZE></FONTSIZE>",
          "\t<FONTCOLOR></FONTCOLOR>",
          "\t<FONTCHARSET></FONTCHARSET>",
          "\t<FONTBOLD></FONTBOLD>",
          "\t<FONTITALIC></FONTITALIC>",
          "\t<RESERVED1></RESERVED1>",
          "\t<RESERVED2></RESERVED2>",
          "\t<NUMBERSTEPS>1</NUMBERSTEPS>",
          "\t<NUMBERTASKFILES>0</NUMBERTASKFILES>",
          "\t<NUMBERENVIRON>0</NUMBERENVIRON>",
          "</GENERAL>",
          "<STEP>",
          "\t<STEPNAME>Step 1</STEPNAME>",
          "\t<COMMAND>echo hello</COMMAND>",
          "\t<FILERC></FILERC>",
          "\t<WORKINGDIRECTORY></WORKINGDIRECTORY>",
          "\t<ENVIRONMENT></ENVIRONMENT>",
          "\t<BUFFWIDTH>80</BUFFWIDTH>",
          "\t<BUFFHEIGHT>300</BUFFHEIGHT>",
          "\t<MINRC>1</MINRC>",
          "\t<MAXRC>1</MAXRC>",
          "\t<EXECUTE>1</EXECUTE>",
          "</STEP>",
          "</VELMORA>"};
}

// The last line gets its CR LF as well, so "a" and "b" give "a\r\nb\r\n"; no lines give an empty
// text.
inline std::string CrLf(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Index of the first line holding text.
inline std::size_t LineOf(const Lines& lines, const std::string& text) {
  // The match is by substring and the first one wins: in MinimalLines "<MAXRC>" gives index 11,
  // the line in GENERAL, never the one in the STEP block.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  // Marks the test as failed but lets it run on, so the caller goes on with index 0: SetLine then
  // overwrites the version line.
  ADD_FAILURE() << "no line holds " << text;
  return 0;
}

// Swaps the whole line, not just its value, so replacement needs its own tab and both tags but no
// line end, which CrLf adds.
inline void SetLine(Lines& lines, const std::string& text, const std::string& replacement) {
  lines[LineOf(lines, text)] = replacement;
}

// The EDITPPP line that an enciphered file carries after RESERVED2.
inline Lines WithEditPpp(Lines lines) {
  // Works on its own copy, so the caller's lines stay as they were. With MinimalLines, RESERVED2
  // is at index 30, the new line goes in at 31 and NUMBERSTEPS moves to 32.
  lines.insert(lines.begin() + LineOf(lines, "<RESERVED2>") + 1, "\t<EDITPPP>by editor</EDITPPP>");
  return lines;
}

// Adds no EDITPPP line itself; a test that wants one passes the result of WithEditPpp.
inline std::string Enciphered(const Lines& plain) {
  SystemRandom random;
  return WrapTaskFileText(CrLf(plain), random);
}

// Builds the whole message for an exact comparison with LoadErrorText(), including the blank after
// the period; stage is printed in decimal without padding.
inline std::string ExpectedError(const std::string& path, const std::string& reason, int stage) {
  return "ERROR: Cannot Open \"" + path + "\". \n\n" + reason +
         "\n\nLoad Progress Number: " + std::to_string(stage);
}

// Gives each test its own folder: Write puts a file there and returns the path to hand to Load,
// which fills the members that the test then checks.
class TaskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "task_file_XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable string. On failure the assertion
    // leaves SetUp with folder_ still empty, and TearDown then removes nothing.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = (folder_ / name).string();
    // Binary mode keeps each CR LF as given, and the temporary stream closes at the end of this
    // statement, before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  // Loads the file without pausing between exclusive-open attempts and
  // keeps what the load gave in the members below.
  TaskFileLoad Load(const std::string& path, std::function<void()> after_exclusive_open = {}) {
    TaskFileLoadResult result =
        LoadTaskFile(path, {.exclusive_open_pause = std::chrono::milliseconds(0),
                            .after_exclusive_open = std::move(after_exclusive_open)});
    // The members are overwritten whatever the outcome, so they describe the last Load only; a
    // test that compares two loads must copy the first one's values.
    general_ = std::move(result.contents.general);
    steps_ = std::move(result.contents.steps);
    files_ = std::move(result.contents.files);
    environs_ = std::move(result.contents.environs);
    owner_ = result.owner;
    error_text_ = std::move(result.error_text);
    return result.outcome;
  }
  // The error text of the last load.
  const std::string& LoadErrorText() const { return error_text_; }

  std::filesystem::path folder_;
  TaskFileGeneral general_;
  std::vector<TaskFileStep> steps_;
  std::vector<TaskFileCopy> files_;
  std::vector<TaskFileEnviron> environs_;
  // 0 before the first Load, which is also root's uid, so a 0 here does not by itself show that a
  // load set it.
  uid_t owner_ = 0;
  std::string error_text_;
};

}  // namespace vx::testing
