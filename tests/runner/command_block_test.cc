#include "runner/command_block.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/runner_harness.h"
#include "runner/step_environment.h"
#include "runner/step_process.h"
#include "runner/window_capture.h"
#include "support/temp_settings_store.h"
#include "support/fake_printer_source.h"

namespace vx::runner {
namespace {

namespace fs = std::filesystem;
using vx::testing::ReadWholeFile;

// The value of the last entry of the name in an environment list; "<none>"
// when there is none.
std::string EntryOf(const std::vector<std::string>& environment, const std::string& name) {
  const std::string head = name + "=";
  for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
    if (it->compare(0, head.size(), head) == 0) return it->substr(head.size());
  }
  return "<none>";
}

// A run of step 2 of "Nightly" with its environment built, a console wide
// enough for whole paths, two programs in a folder of the run folder on the
// step's PATH, and printers from a fixed list.
class CommandBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.keys = &keys_;
    state_.record = folders_.SampleRecord("");
    state_.record.cs_time_delay = 200;
    state_.capture_interval = 200;
    state_.current_rc = 1;
    ASSERT_EQ(state_.console.OpenConsole("test", 1000, 300), 1);
    environment_.SetStepEnvironment(state_, true);
    fs::create_directories(Bin());
    ::chmod(Bin().c_str(), 0755);
    for (const char* program : {"prog1", "prog2"}) MakeProgram(Bin() + program);
    environment_.AddEnvironmentEntry(state_, "PATH", Bin());
  }

  std::string Run() const { return folders_.run_folder(); }
  std::string Bin() const { return Run() + "bin/"; }
  static void MakeProgram(const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(Run() + name, std::ios::binary) << text;
  }
  // The console's text so far, with every line (and the empty line after
  // the last line end) ending in CR LF.
  std::string ConsoleText() { return state_.console.ConsoleText(); }
  std::string Entry(const std::string& name) const { return EntryOf(state_.environment, name); }
  std::string Build(const std::string& block) {
    return block_.BuildCommandLine(state_, block, true);
  }

  vx::testing::RunFolders folders_;
  const SystemClock clock_;
  // The keys of an installation whose settings name none: the defaults.
  vx::testing::TempSettingsStore keys_store_;
  const RunnerKeys keys_{keys_store_.settings()};
  RunState state_{.clock = &clock_};
  TaskEnvironment environment_;
  vx::testing::FakePrinterSource printers_;
  StepCommandBlock block_{environment_, printers_};
};

// What SendText calls with these texts leave on the console: each text and
// its CR LF, every line without trailing blanks, and the empty last line.
std::string Screen(const std::vector<std::string>& texts) {
  std::string sent;
  for (const std::string& text : texts) sent += text + "\r\n";
  std::string screen;
  for (std::size_t start = 0, end; (end = sent.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    std::string line = sent.substr(start, end - start);
    line.erase(line.find_last_not_of(' ') + 1);
    screen += line + "\r\n";
  }
  return screen + "\r\n";
}

TEST_F(CommandBlockTest, JoinsProgramLinesResolvedToRunAndAsWrittenToShow) {
  const std::string block = "prog1 a\r\nprog2 b";
  EXPECT_EQ(Build(block), Bin() + "prog1 a&" + Bin() + "prog2 b");
  EXPECT_EQ(block_.DisplayCommandLine(state_, block), "prog1 a&prog2 b");
  EXPECT_EQ(block_.ProcessStepCommands(state_, block, BlockMode::kResolved),
            Bin() + "prog1 a&" + Bin() + "prog2 b");

  // A program that is nowhere runs as written; empty lines add nothing.
  EXPECT_EQ(Build("\r\nnowhere x\r\n\r\nprog2"), "nowhere x&" + Bin() + "prog2");
  EXPECT_EQ(Build(""), "");
  EXPECT_EQ(ConsoleText(), Screen({}));
}

TEST_F(CommandBlockTest, ShowResolvedSwitchChangesOnlyTheDisplay) {
  EXPECT_FALSE(block_.show_resolved_command());
  EXPECT_EQ(Build("prog1 a /Vx?"), Bin() + "prog1 a");
  EXPECT_TRUE(block_.show_resolved_command());
  EXPECT_EQ(block_.DisplayCommandLine(state_, "prog1 a /Vx?"), Bin() + "prog1 a");

  // Display and a pass that carries nothing out never set it.
  StepCommandBlock other(environment_, printers_);
  EXPECT_EQ(other.BuildCommandLine(state_, "/Vx?\r\nprog1 a", false), Bin() + "prog1 a");
  EXPECT_EQ(other.DisplayCommandLine(state_, "/Vx?\r\nprog1 a"), "prog1 a");
  EXPECT_FALSE(other.show_resolved_command());
}

TEST_F(CommandBlockTest, OrdinaryPathsHoldingVxRunAsPrograms) {
  fs::create_directories(Run() + "vxtools");
  MakeProgram(Run() + "vxtools/run.sh");
  const std::string tool = Run() + "vxtools/run.sh";
  EXPECT_EQ(Build(tool + " /home/vxtest/in.txt"), tool + " /home/vxtest/in.txt");
  EXPECT_EQ(Build("prog1 a/vxs;X=1 /vxp/b"), Bin() + "prog1 a/vxs;X=1 /vxp/b");
  EXPECT_EQ(Entry("X"), "<none>");
  // A lower-case switch after a blank is one.
  EXPECT_EQ(Build("prog1 a /vxs;X=1"), Bin() + "prog1 a");
  EXPECT_EQ(Entry("X"), "1");
}

TEST_F(CommandBlockTest, ExpandsWithoutDecipheringAndValuesCarryNoCommand) {
  environment_.AddEnvironmentEntry(state_, "Secret", std::string(1, kEncipheredMark) + "0A1B");
  environment_.AddEnvironmentEntry(state_, "Inject", " /VxS;Y=1");
  EXPECT_EQ(Build("prog1 %Secret% %Inject%"), Bin() + "prog1 *****  /VxS;Y=1");
  EXPECT_EQ(Entry("Y"), "<none>");
  EXPECT_EQ(Build("/VxS;Z=%Secret%"), "");
  EXPECT_EQ(Entry("Z"), "*****");
}

TEST_F(CommandBlockTest, SetsEntriesWithTheirConsoleLines) {
  EXPECT_EQ(Build("/VxS;A=1;B=2\r\nprog1 x"), Bin() + "prog1 x");
  EXPECT_EQ(Entry("A"), "1");
  EXPECT_EQ(Entry("B"), "2");
  EXPECT_EQ(ConsoleText(), Screen({"/VxS Delimiter Char=;", "/VxS SET A=1", "/VxS SET B=2"}));
  EXPECT_EQ(state_.current_rc, 1);

  // A block of only internal commands is an empty command line.
  EXPECT_EQ(Build("/VxS;C=3\r\n/VxS NAME=a b c"), "");
  EXPECT_EQ(Entry("NAME"), "a b c");
}

TEST_F(CommandBlockTest, GlobalParameterWritesItsFile) {
  EXPECT_EQ(block_.SetGlobalParameters(state_, "/VxS;OUT$=done;Plain=x=y"), 1);
  EXPECT_EQ(ReadWholeFile(Run() + "OUT$.$$$"), "\"done\"\r\n");
  EXPECT_EQ(Entry("Plain"), "x=y");
  EXPECT_EQ(ConsoleText(), Screen({"/VxS Delimiter Char=;", "/VxS SET OUT$=done",
                                   "/Vx  Global parameter OUT$ written to " + Run() + "OUT$.$$$",
                                   "/VxS SET Plain=x=y"}));
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat((Run() + "OUT$.$$$").c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u) << "written with the task's identity, never root's";
  }
}

TEST_F(CommandBlockTest, InvalidSetPairsAreReportedAndRaiseTheReturnCode) {
  struct Case {
    const char* text;
    int result;
    std::vector<std::string> screen;
    const char* a;  // the entry A afterwards
  };
  const Case cases[] = {
      {"/VxS;A=1;",
       0,
       {"/VxS Delimiter Char=;", "/VxS SET A=1", "\r\n/VxS - Invalid Set parameter\r\n"},
       "1"},
      {"/VxS;", 0, {"/VxS Delimiter Char=;"}, "<none>"},
      {"/VxS", 0, {}, "<none>"},
      // The "=" of a later pair is not this pair's.
      {"/VxS;A;B=1",
       0,
       {"/VxS Delimiter Char=;",
        "\r\n/VxS - Invalid Set parameter"
        "A;B=1\r\n"},
       "<none>"},
      {"/VxS;A=1;=x",
       0,
       {"/VxS Delimiter Char=;", "/VxS SET A=1", "\r\n/VxS - Invalid Set parameter=x\r\n"},
       "1"},
      {"/VxS| A =v |",
       0,
       {"/VxS Delimiter Char=|", "/VxS SET A=v ", "\r\n/VxS - Invalid Set parameter\r\n"},
       "v "},
  };
  for (const Case& c : cases) {
    RunState state{.clock = &clock_};
    state.keys = &keys_;
    state.record = folders_.SampleRecord("");
    // Each case is a run of its own, which creates its own console file.
    fs::remove(TrimField(state.record.output_file));
    state.current_rc = 1;
    ASSERT_EQ(state.console.OpenConsole("test", 1000, 300), 1);
    environment_.SetStepEnvironment(state, true);
    EXPECT_EQ(block_.SetGlobalParameters(state, c.text), c.result) << c.text;
    EXPECT_EQ(state.console.ConsoleText(), Screen(c.screen)) << c.text;
    EXPECT_EQ(EntryOf(state.environment, "A"), c.a) << c.text;
    EXPECT_EQ(state.current_rc, 9) << c.text;
    // The console was saved to the step's output file.
    EXPECT_EQ(ReadWholeFile(TrimField(state.record.output_file)), Screen(c.screen)) << c.text;
  }
}

TEST_F(CommandBlockTest, ReturnCodeRaiseOnlyInsideTheStepWindow) {
  struct Case {
    std::int32_t current_rc, step_max_rc, raised;
  };
  const Case cases[] = {{1, 8, 9}, {7, 8, 9},  {0, 8, 0},   {8, 8, 8},
                        {9, 8, 9}, {1, 99, 1}, {1, 98, 99}, {-1, 8, -1}};
  for (const Case& c : cases) {
    state_.current_rc = c.current_rc;
    state_.record.step_max_rc = c.step_max_rc;
    RaiseReturnCodeAfterFailure(state_);
    EXPECT_EQ(state_.current_rc, c.raised) << c.current_rc << " / " << c.step_max_rc;
  }
}

TEST_F(CommandBlockTest, PictureDelayAndType) {
  struct Case {
    const char* text;
    std::int32_t delay;
    const char* type;
    std::string line;
  };
  const std::string valid = "\r\n***** New valid /VxJ value is: ";
  const std::string off =
      "\r\n***** /VxJ <0 - JPG or BMP diagnostic pictures will not be produced! *****\r\n";
  const Case cases[] = {
      {"B2000", 2000, "BMP", valid + "2000 msec type is BMP *****\r\n"},
      {"500", 500, "JPG", valid + "500 msec type is JPG *****\r\n"},
      {"  750 ", 750, "JPG", valid + "750 msec type is JPG *****\r\n"},
      {"", 0, "JPG", valid + "0 msec type is JPG *****\r\n"},
      {"-1", -1, "JPG", off},
      {" B500", 200, "JPG", "\r\n***** Invalid /VxJ value:  B500 *****\r\n"},
      {"b500", 200, "JPG", "\r\n***** Invalid /VxJ value: b500 *****\r\n"},
      {"Bx", 200, "BMP", "\r\n***** Invalid /VxJ value: Bx *****\r\n"},
      {"-", 200, "JPG", "\r\n***** Invalid /VxJ value: - *****\r\n"},
      // Capped, so that a picture never keeps the server's answer waiting.
      {"600000", kMaxPictureDelayMs, "JPG",
       valid + std::to_string(kMaxPictureDelayMs) + " msec type is JPG *****\r\n"},
  };
  for (const Case& c : cases) {
    RunState state{.clock = &clock_};
    state.keys = &keys_;
    state.record.cs_time_delay = 200;
    state.capture_interval = 200;
    ASSERT_EQ(state.console.OpenConsole("test", 1000, 300), 1);
    EXPECT_EQ(block_.SetCaptureInterval(state, c.text), c.delay) << c.text;
    EXPECT_EQ(state.capture_interval, c.delay) << c.text;
    EXPECT_EQ(state.picture_type, c.type) << c.text;
    EXPECT_EQ(state.console.ConsoleText(), Screen({c.line})) << c.text;
  }
}

TEST_F(CommandBlockTest, PicturesTurnedOffByTheOperatorStayOff) {
  state_.record.cs_time_delay = -1;
  state_.capture_interval = -1;
  EXPECT_EQ(block_.SetCaptureInterval(state_, "B500"), -1);
  EXPECT_EQ(state_.picture_type, "BMP");
  EXPECT_EQ(state_.capture_interval, -1);
  EXPECT_EQ(ConsoleText(),
            Screen({"\r\n***** /VxJ <0 - JPG or BMP diagnostic pictures will not be produced! "
                    "*****\r\n"}));
}

// A line that starts with the switch and a letter is one internal command:
// nothing of it reaches the command line, whatever follows the letter.
TEST_F(CommandBlockTest, LineStartingWithTheSwitchIsAnInternalCommandWhole) {
  EXPECT_EQ(Build("/VxJx\r\n/VxJabc\r\n/vxz\r\nprog1"), Bin() + "prog1");
  EXPECT_EQ(state_.capture_interval, 200);
  EXPECT_EQ(ConsoleText(), Screen({"\r\n***** Invalid /VxJ value: x *****\r\n",
                                   "\r\n***** Invalid /VxJ value: abc *****\r\n"}));
  // After a blank inside a program line the narrower rule holds.
  EXPECT_EQ(Build("prog1 /VxJx"), Bin() + "prog1 /VxJx");
  EXPECT_EQ(Build("/VxS;PATH=/opt/vxtools/bin\r\nprog1"), "prog1");
  EXPECT_EQ(Entry("PATH"), "/opt/vxtools/bin");
}

// A line that starts with the switch and no letter (another character or
// nothing) is no program either: it adds nothing, and the other lines run.
TEST_F(CommandBlockTest, LineStartingWithTheSwitchWithoutALetterAddsNothing) {
  for (const char* line : {"/Vx1", "/Vx", "/vx", "  /Vx", "/Vx 1 2", "/Vx;A=1", "/Vx/bin/prog1"}) {
    EXPECT_EQ(Build(std::string(line) + "\r\nprog1 a\r\n" + line + "\r\nprog2"),
              Bin() + "prog1 a&" + Bin() + "prog2")
        << line;
    EXPECT_EQ(block_.DisplayCommandLine(state_, std::string(line) + "\r\nprog1 a"), "prog1 a")
        << line;
  }
  EXPECT_EQ(Entry("A"), "<none>");
  EXPECT_EQ(ConsoleText(), Screen({}));
}

TEST_F(CommandBlockTest, PictureSwitchAfterAProgramLine) {
  EXPECT_EQ(Build("prog1 x /VxJB2000"), Bin() + "prog1 x");
  EXPECT_EQ(state_.capture_interval, 2000);
  EXPECT_EQ(state_.picture_type, "BMP");
}

TEST_F(CommandBlockTest, ReplaceEditsAFileAndSavesItAtTheEndOfTheBlock) {
  Write("data.txt", "Hello hello HELLO");
  EXPECT_EQ(Build("/VxR hello bye data.txt"), "");
  EXPECT_EQ(ReadWholeFile(Run() + "data.txt"), "bye bye bye");
  EXPECT_EQ(block_.pending_edit_name(), "");
  EXPECT_EQ(ConsoleText(), Screen({"\r\n/VxR hello bye data.txt",
                                   "\r\nFile data.txt opened (17 bytes)\r\n"
                                   "Replace succesful (11 bytes)",
                                   "File data.txt (11 bytes) saved\r\n"}));
  EXPECT_EQ(state_.current_rc, 1);

  Write("data.txt", "Hello hello HELLO");
  EXPECT_EQ(Build("/VxL hello bye data.txt " + Run() + "out.txt"), "");
  EXPECT_EQ(ReadWholeFile(Run() + "out.txt"), "Hello bye HELLO");
  EXPECT_EQ(ReadWholeFile(Run() + "data.txt"), "Hello hello HELLO");
}

TEST_F(CommandBlockTest, ReplaceCommandsExpandTheirText) {
  Write("data.txt", "x1");
  environment_.AddEnvironmentEntry(state_, "New", "two");
  EXPECT_EQ(Build("/VxL 1 %New% %VxS%data.txt"), "");
  EXPECT_EQ(ReadWholeFile(Run() + "data.txt"), "xtwo");
}

TEST_F(CommandBlockTest, ShortReplaceIsInvalidAndRaises) {
  EXPECT_EQ(block_.ReplaceInFileCommand(state_, true, "/VxR x"), -1);
  EXPECT_EQ(ConsoleText(), Screen({"\r\n/VxR x", "Invalid Replace function\r\n\r\n"}));
  EXPECT_EQ(state_.current_rc, 9);
}

TEST_F(CommandBlockTest, FailedEditRaisesTheReturnCode) {
  EXPECT_EQ(Build("/VxR a b\r\nprog1"), Bin() + "prog1");
  EXPECT_EQ(state_.current_rc, 9);
  EXPECT_NE(ConsoleText().find("Edit file missing"), std::string::npos) << ConsoleText();
}

// Where a pending edit of f.txt ("aaa") is written: the block's lines after
// the opening /VxR, then a replace without a file ("b" by "c").
TEST_F(CommandBlockTest, PendingEditIsSavedAtTheRightLines) {
  struct Case {
    const char* between;
    const char* file;  // f.txt after the block
    std::int32_t rc;   // the replace without a file fails when the edit was saved
  };
  const Case cases[] = {
      {"prog1 x", "bbb", 9},         // a line with a program
      {"/VxP", "bbb", 9},            // the printers list
      {"", "bbb", 9},                // an empty line
      {"/VxR a d g.txt", "bbb", 1},  // a replace naming another file
      {"/VxS;X=1", "ccc", 1},        // settings keep it pending
      {"/VxJ100", "ccc", 1},
      {"/Vx?", "ccc", 1},
      {"/VxL q r", "ccc", 1},  // a replace without a file goes on editing
      {"/VxZ", "bbb", 9},      // a letter that names no command only saves
      {"/Vx1", "bbb", 9},      // and so does the switch without a letter
      {"/Vx", "bbb", 9},
  };
  for (const Case& c : cases) {
    Write("f.txt", "aaa");
    Write("g.txt", "aaa");
    state_.current_rc = 1;
    Build(std::string("/VxR a b f.txt\r\n") + c.between + "\r\n/VxR b c");
    EXPECT_EQ(ReadWholeFile(Run() + "f.txt"), c.file) << c.between;
    EXPECT_EQ(state_.current_rc, c.rc) << c.between;
  }
}

TEST_F(CommandBlockTest, TwoReplacesWriteTheFileOnce) {
  Write("f.txt", "abc");
  Build("/VxR a x f.txt\r\n/VxR b y");
  EXPECT_EQ(ReadWholeFile(Run() + "f.txt"), "xyc");
  const std::string console = ConsoleText();
  EXPECT_EQ(console.find("saved"), console.rfind("saved")) << console;
}

TEST_F(CommandBlockTest, EveryBlockCallForgetsThePendingFileName) {
  Write("f.txt", "aaa");
  EXPECT_EQ(block_.ProcessCommandLine(state_, "/VxR a b f.txt", BlockMode::kCarryOut), "");
  EXPECT_EQ(block_.pending_edit_name(), "f.txt");
  block_.DisplayCommandLine(state_, "prog1");
  EXPECT_EQ(block_.pending_edit_name(), "");
  block_.RunPendingEdit(state_);
  EXPECT_EQ(ReadWholeFile(Run() + "f.txt"), "aaa");
}

TEST_F(CommandBlockTest, PrintersListGoesToTheConsoleAndItsFile) {
  printers_.set_printers({{"Dummy1", "Drv", "", "Dummy1,Drv,Room 12", "2nd floor", true}});
  const std::string list = ListPrinters(printers_);
  EXPECT_EQ(Build("/VxP"), "");
  EXPECT_EQ(ReadWholeFile(Run() + "Printers.txt"), list + "\r\n");
  EXPECT_EQ(ConsoleText(), Screen({"\r\n" + Run() + "Printers.txt" + list + "\r\n"}));
}

// A failed logon (carry_out clear) and a KILL during the file checks.
TEST_F(CommandBlockTest, NothingIsCarriedOutWhenTheRunMayNot) {
  Write("f.txt", "aaa");
  const std::string block = "/VxS;A=1\r\n/VxR a b f.txt\r\n/VxP\r\nprog1 /VxJ9";
  EXPECT_EQ(block_.BuildCommandLine(state_, block, false), Bin() + "prog1");
  state_.killed_during_checks = true;
  EXPECT_EQ(block_.BuildCommandLine(state_, block, true), Bin() + "prog1");
  EXPECT_EQ(Entry("A"), "<none>");
  EXPECT_EQ(ReadWholeFile(Run() + "f.txt"), "aaa");
  EXPECT_FALSE(fs::exists(Run() + "Printers.txt"));
  EXPECT_EQ(state_.capture_interval, 200);
  EXPECT_EQ(ConsoleText(), Screen({}));
}

}  // namespace
}  // namespace vx::runner
