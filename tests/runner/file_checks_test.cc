// File conditions checked against real files in a scratch folder: existence,
// size, attributes, open modes, searches in both directions, value checks,
// the R=n and R=Rn rules and ?=, and the KILL, STAT and "END " that a
// search's polls take from a pipe standing in for the server.
#include "runner/file_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "protocol/pipe_io.h"
#include "runner/runner_hooks.h"
#include "tests/support/file_bytes.h"
#include "tests/support/server_pipes.h"

namespace vx::runner {
namespace {

using protocol::RunnerPhase;

protocol::Deadline Soon() { return protocol::DeadlineAfter(std::chrono::milliseconds(10000)); }

// A run whose run folder is a scratch folder readable by everyone (a root
// runner without a logon checks files as nobody), with pipes for the server.
class FileChecksTest : public ::testing::Test {
 protected:
  FileChecksTest() {
    char scratch[] = "/tmp/vx_file_checks_XXXXXX";
    folder_ = ::mkdtemp(scratch);
    ::chmod(folder_.c_str(), 0755);
    state_.run_folder = folder_ + "/";
    state_.chunk_size = 1024;
    state_.poll_every_chunks = 1000;
    state_.mls = 256;
    state_.msfs = 0;
    vx::testing::ConnectToTestServer(state_, &server_commands_, &server_answers_);
    state_.phase = RunnerPhase::kPrepared;
    state_.status.status_text = "WAIT";
  }
  ~FileChecksTest() override {
    for (int fd : {state_.command_fd, state_.answer_fd, server_commands_, server_answers_}) {
      ::close(fd);
    }
    std::filesystem::remove_all(folder_);
  }

  std::string Write(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    const std::string path = folder_ + "/" + name;
    testing::WriteBytes(path, bytes);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // The pass's output for the text, starting from current_rc = rc.
  std::string Evaluate(const std::string& text, int pass = kBeforeStepPass) {
    state_.expanded_file_rc = text;
    return conditions_.Evaluate(state_, pass);
  }

  // The output of the text as the first file conditions of a run: nothing
  // inherited from earlier lines.
  std::string EvaluateAlone(const std::string& text) {
    state_.expanded_file_rc = text;
    TaskFileConditions fresh{environment_};
    return fresh.Evaluate(state_, kBeforeStepPass);
  }

  void Send(std::string_view word) {
    ASSERT_TRUE(protocol::SendCommand(server_commands_, {std::string(word), 0}, Soon()).ok());
  }
  protocol::PipeStatus Answer() {
    protocol::PipeStatus status;
    EXPECT_TRUE(protocol::ReadStatus(server_answers_, Soon(), &status).ok());
    return status;
  }

  std::string folder_;
  const SystemClock clock_;
  RunState state_{.clock = &clock_};
  PlainEnvironment environment_;
  TaskFileConditions conditions_{environment_};
  int server_commands_ = -1;
  int server_answers_ = -1;
};

TEST(ConditionPrefixTest, TwelveCharactersWithThePassInFront) {
  EXPECT_EQ(ConditionPrefix(3, false, 8), "-3 RC=8     ");
  EXPECT_EQ(ConditionPrefix(12, true, 99), "+12 RC=99   ");
  EXPECT_EQ(ConditionPrefix(123456, true, 99), "+123456 RC=9");
}

// Each line as the first of a run, starting from RC 5: its exact output and
// the RC after.
TEST_F(FileChecksTest, ConditionLinesAgainstRealFiles) {
  Write("a.txt", "hello ERROR world\r\nSTATUS  12 \r\nSTATUSOK   \r\nend");
  Write("ro.txt", "read only", 0444);
  Write(".hidden.txt", "x");
  Write("empty.txt", "");
  Write("v.txt", "STATUSOK   \r\nLEVEL  12 \r\nCODE12X\r\nname=ok\r\n");
  ::mkfifo((folder_ + "/fifo").c_str(), 0666);
  std::filesystem::create_directory(folder_ + "/dir");
  const std::string a_length = std::to_string(std::filesystem::file_size(folder_ + "/a.txt"));

  struct Case {
    std::string text;
    std::string output;
    std::int32_t rc;
  };
  const Case cases[] = {
      // A missing file passes the default size test, and "<0".
      {"F=missing.txt", "", 5},
      {"F=missing.txt<0 R=8", "", 5},
      {"F=missing.txt>0 R=8", "-1 RC=8     Invalid file \"missing.txt\"\r\n", 8},
      {"F=missing.txt=3 R=2", "-1 RC=2     Invalid file \"missing.txt\"\r\n", 5},
      // Hidden files, FIFOs and folders are missing; a FIFO never blocks.
      {"F=.hidden.txt>0 R=7", "-1 RC=7     Invalid file \".hidden.txt\"\r\n", 7},
      {"F=fifo>0 R=7", "-1 RC=7     Invalid file \"fifo\"\r\n", 7},
      {"F=dir>=0 R=R7", "", 5},
      // No file named yet: missing.
      {"S=X R=R7", "", 5},
      // Size.
      {"F=a.txt>1000 R=3", "-1 RC=3     File Size= " + a_length + " requested: >1000\r\n", 5},
      {"F=empty.txt=0 R=R6", "-1 RC=6     File \"empty.txt\" have requested attributes\r\n", 6},
      // Attributes: "=" compares the whole set, "<>" the letters asked for.
      {"F=ro.txt>=0=R R=2", "-1 RC=2     File Attribute AR   requested: = R  \r\n", 5},
      {"F=ro.txt>=0<>R R=R2", "-1 RC=2     File \"ro.txt\" have requested attributes\r\n", 5},
      {"F=a.txt>=0<>R R=2", "-1 RC=2     File Attribute A    requested: <> R  \r\n", 5},
      {"F=a.txt>=0=H R=2", "-1 RC=2     File Attribute A    requested: =   H\r\n", 5},
      // R=Rn reports success; R=n failures; RC 0 ends the task.
      {"F=a.txt R=R9", "-1 RC=9     File \"a.txt\" have requested attributes\r\n", 9},
      {"F=a.txt R=0", "", 5},
      {"F=a.txt>0 R=R0", "-1 RC=0     File \"a.txt\" have requested attributes\r\n", 0},
      // Searches: backward by default; the found text ends with two CR LF.
      {"F=a.txt S=error R=R8",
       "-1 RC=8     *** String Found at Position: 7 Max Quantity= 0 *** \r\n\r\n", 8},
      {"F=a.txt S=DONE R=8", "-1 RC=8     String \"DONE\" not found\r\n", 8},
      {"F=a.txt S=\"say \"\"x\"\"\" R=8", "-1 RC=8     String \"SAY \"\"X\"\"\" not found\r\n", 8},
      {"F=a.txt S=Error C=N R=8", "-1 RC=8     String \"Error\" not found\r\n", 8},
      {"F=a.txt S=STATUS R=R1",
       "-1 RC=1     *** String Found at Position: 33 Max Quantity= 0 *** \r\n\r\n", 5},
      {"->F=a.txt S=STATUS R=R1",
       "-1 RC=1     *** String Found at Position: 20 Max Quantity= 0 *** \r\n\r\n", 5},
      // Columns: STATUS starts both its lines in column 1, ERROR in 7.
      {"F=a.txt S=1,STATUS N=2 R=R1",
       "-1 RC=1     *** String Found at Position: 20 Max Quantity= 0 *** \r\n\r\n", 5},
      {"F=a.txt S=2,STATUS R=3", "-1 RC=3     String \"STATUS\" not found\r\n", 5},
      {"->F=a.txt S=7,ERROR R=R3",
       "-1 RC=3     *** String Found at Position: 7 Max Quantity= 0 *** \r\n\r\n", 5},
      // Values: texts are not trimmed, numbers are; case folds both sides.
      {"F=v.txt S=STATUS V=5=OK R=4", "-1 RC=4     \"OK   \"=\"OK\" = False\r\n", 5},
      {"F=v.txt S=LEVEL V=5>=10 R=4", "", 5},
      {"F=v.txt S=LEVEL V=5>=20 R=4", "-1 RC=4     12>=20 = False\r\n", 5},
      {"F=v.txt S=LEVEL V=5>=20<10 R=4", "-1 RC=4     12>=20 = False + 12<10 = False\r\n", 5},
      {"F=v.txt S=LEVEL V=1,4=12 R=4", "", 5},
      {"F=v.txt S=CODE V=2=\"12\" R=4", "", 5},
      {"F=v.txt S=CODE V=2<>\"12\" R=4", "-1 RC=4     \"12\"<>\"12\" = False\r\n", 5},
      // A number operand of the short form has no text: a text value skips it.
      {"F=v.txt S=CODE V=3=12 R=4", "-1 RC=4     Empty values\r\n", 5},
      {"F=v.txt S=\"name=\" V=2=ok R=4", "", 5},
      {"F=v.txt S=\"name=\" C=N V=2=OK R=4", "-1 RC=4     \"ok\"=\"OK\" = False\r\n", 5},
      {"F=v.txt S=\"name=\" V=5=X R=4", "-1 RC=4     Value not found\r\n", 5},
  };
  for (const Case& c : cases) {
    state_.current_rc = 5;
    EXPECT_EQ(EvaluateAlone(c.text), c.output) << c.text;
    EXPECT_EQ(state_.current_rc, c.rc) << c.text;
  }
}

TEST_F(FileChecksTest, AfterStepLinesCarryAPlusAndRunOnlyAfterTheStep) {
  Write("run.log", "step ran\nERROR: disk full\n");
  const std::string text = "+<F=run.log S=ERROR R=R8\r\n+<F=run.log S=DONE R=8";
  state_.current_rc = 1;
  EXPECT_EQ(Evaluate(text, kBeforeStepPass), "");
  EXPECT_EQ(Evaluate(text, kAfterStepPass),
            "+1 RC=8     *** String Found at Position: 10 Max Quantity= 0 *** \r\n\r\n"
            "+2 RC=8     String \"DONE\" not found\r\n");
  EXPECT_EQ(state_.current_rc, 8);
}

TEST_F(FileChecksTest, InheritedRcFormDecidesLinesWithoutR) {
  Write("a.txt", "abc");
  // After R=n lines, a failing line without R= sets the RC to 0.
  state_.current_rc = 5;
  EXPECT_EQ(Evaluate("F=a.txt R=4\r\nF=none.txt>0"), "-2 RC=0     Invalid file \"none.txt\"\r\n");
  EXPECT_EQ(state_.current_rc, 0);
  // After an R=Rn line, a holding line without R= reports and sets 0.
  state_.current_rc = 5;
  EXPECT_EQ(Evaluate("F=none.txt R=R4\r\nF=a.txt"),
            "-2 RC=0     File \"a.txt\" have requested attributes\r\n");
  EXPECT_EQ(state_.current_rc, 0);
}

TEST_F(FileChecksTest, AValueCheckInheritedWithoutPairsGivesEmptyValues) {
  Write("a.txt", "KEY=12345");
  EXPECT_EQ(Evaluate("F=a.txt S=\"KEY=\" V=3=123 R=4\r\nF=a.txt"), "-2 RC=0     Empty values\r\n");
}

TEST_F(FileChecksTest, ResultNameGetsTheRcWhateverTheOutcome) {
  Write("a.txt", "abc");
  Evaluate("F=a.txt ?=HELD R=4\r\nF=none.txt>0 ?=MISSED R=R6");
  EXPECT_EQ(state_.environment, (std::vector<std::string>{"HELD=4", "MISSED=6"}));
}

TEST_F(FileChecksTest, WindowsCountOccurrencesAndBoundTheSearch) {
  // NEEDLE at 150 and 300; "aaa" at 400.
  std::string bytes(500, '.');
  bytes.replace(149, 6, "NEEDLE");
  bytes.replace(299, 6, "NEEDLE");
  bytes.replace(399, 3, "aaa");
  Write("big.txt", bytes);
  struct Case {
    const char* text;
    const char* output;
  };
  const Case cases[] = {
      // Forward, Q=10 acts as 80: 1..81 holds no NEEDLE.
      {"->F=big.txt S=NEEDLE Q=10 R=8", "-1 RC=8     String \"NEEDLE\" not found\r\n"},
      {"->F=big.txt S=NEEDLE Q=154 R=R8",
       "-1 RC=8     *** String Found at Position: 150 Max Quantity= 154 *** \r\n\r\n"},
      {"->F=big.txt S=NEEDLE Q=153 R=8", "-1 RC=8     String \"NEEDLE\" not found\r\n"},
      {"->F=big.txt S=NEEDLE N=2 R=R8",
       "-1 RC=8     *** String Found at Position: 300 Max Quantity= 0 *** \r\n\r\n"},
      {"->F=big.txt S=NEEDLE P=151 R=R8",
       "-1 RC=8     *** String Found at Position: 300 Max Quantity= 0 *** \r\n\r\n"},
      // Backward: the first search from the end has no window, later ones do.
      {"F=big.txt S=NEEDLE Q=80 R=R8",
       "-1 RC=8     *** String Found at Position: 300 Max Quantity= 80 *** \r\n\r\n"},
      {"F=big.txt S=NEEDLE Q=80 N=2 R=8", "-1 RC=8     String \"NEEDLE\" not found\r\n"},
      {"F=big.txt S=NEEDLE Q=160 N=2 R=R8",
       "-1 RC=8     *** String Found at Position: 150 Max Quantity= 160 *** \r\n\r\n"},
      {"F=big.txt S=NEEDLE P=299 R=R8",
       "-1 RC=8     *** String Found at Position: 150 Max Quantity= 0 *** \r\n\r\n"},
      // Overlapping occurrences count twice forward, once backward.
      {"->F=big.txt S=AA N=2 R=R8",
       "-1 RC=8     *** String Found at Position: 401 Max Quantity= 0 *** \r\n\r\n"},
      {"F=big.txt S=AA N=2 R=8", "-1 RC=8     String \"AA\" not found\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EvaluateAlone(c.text), c.output) << c.text;

  // MSFS is the default window of both directions' limited searches.
  state_.msfs = 100;
  EXPECT_EQ(Evaluate("->F=big.txt S=NEEDLE R=8"), "-1 RC=8     String \"NEEDLE\" not found\r\n");
  EXPECT_EQ(EvaluateAlone("F=big.txt S=NEEDLE Q=0 R=R8"),
            "-1 RC=8     *** String Found at Position: 300 Max Quantity= 100 *** \r\n\r\n");
}

TEST_F(FileChecksTest, LongValuesAreReadUpToAMegabyte) {
  Write("long.txt", "K" + std::string(1100000, '7'));
  // A megabyte of digits is no 32-bit number, and a number operand of the
  // short form has no text to compare with.
  EXPECT_EQ(EvaluateAlone("F=long.txt S=K V=1048576=5 R=4"), "-1 RC=4     Empty values\r\n");
  EXPECT_EQ(EvaluateAlone("F=long.txt S=K V=1048577=5 R=4"), "-1 RC=4     Value not found\r\n");
}

TEST_F(FileChecksTest, AValueThatCannotBeReadNamesTheFileAndTheReason) {
  ConditionRecord record;
  record.file = "gone.txt";
  record.search_text = "K";
  record.value_length = 2;
  CheckFile closed;
  EXPECT_EQ(CheckFoundValue(closed, 1, record), "Error reading \"gone.txt\": Bad file descriptor");
  record.value_length = 0;
  EXPECT_EQ(CheckFoundValue(closed, 1, record), "");
}

TEST_F(FileChecksTest, OccurrencesAcrossChunkBordersAreFoundBothWays) {
  std::string bytes(3000, '-');
  bytes.replace(1019, 10, "BORDERTEXT");  // bytes 1020..1029
  Write("chunks.txt", bytes);
  EXPECT_EQ(Evaluate("->F=chunks.txt S=BORDERTEXT R=R1"),
            "-1 RC=1     *** String Found at Position: 1020 Max Quantity= 0 *** \r\n\r\n");
  EXPECT_EQ(Evaluate("F=chunks.txt S=BORDERTEXT R=R1"),
            "-1 RC=1     *** String Found at Position: 1020 Max Quantity= 0 *** \r\n\r\n");
  EXPECT_GT(state_.io_count, 0);
}

TEST_F(FileChecksTest, WriteModeFailsWhileAnotherHolderHasTheFileOpen) {
  const std::string path = Write("in.dat", "data");
  {
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    state_.current_rc = 1;
    EXPECT_EQ(Evaluate("F=W,in.dat R=9"), "-1 RC=9     Open \"in.dat\" for W not succesful\r\n");
    EXPECT_EQ(state_.current_rc, 9);
    // Reading is allowed all the same.
    EXPECT_EQ(Evaluate("F=R,in.dat R=R3"),
              "-1 RC=3     File \"in.dat\" have requested attributes\r\n");
    ::close(held);
  }
  EXPECT_EQ(Evaluate("F=W,in.dat R=9"), "");
}

TEST_F(FileChecksTest, RelativeNamesResolveAgainstTheWorkingFolderElseTheRunFolder) {
  Write("here.txt", "x");
  const std::string work = folder_ + "/work";
  std::filesystem::create_directory(work);
  ::chmod(work.c_str(), 0755);
  testing::WriteBytes(work + "/there.txt", "y");
  EXPECT_EQ(Evaluate("F=here.txt R=R1"),
            "-1 RC=1     File \"here.txt\" have requested attributes\r\n");
  state_.record.work_dir = work;
  EXPECT_EQ(Evaluate("F=here.txt>0 R=1"), "-1 RC=1     Invalid file \"here.txt\"\r\n");
  EXPECT_EQ(Evaluate("F=there.txt R=R1"),
            "-1 RC=1     File \"there.txt\" have requested attributes\r\n");
  const std::string absolute = "F=" + folder_ + "/here.txt R=R1";
  EXPECT_EQ(Evaluate(absolute),
            "-1 RC=1     File \"" + folder_ + "/here.txt\" have requested attributes\r\n");
}

TEST_F(FileChecksTest, FilesTheTaskUserCannotReachAreMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the checks then run as nobody";
  Write("secret.txt", "root only", 0600);
  const std::string inner = folder_ + "/closed";
  std::filesystem::create_directory(inner);
  ::chmod(inner.c_str(), 0700);
  testing::WriteBytes(inner + "/x.txt", "x");
  EXPECT_EQ(Evaluate("F=secret.txt R=9"),
            "-1 RC=9     Open \"secret.txt\" for R not succesful\r\n");
  EXPECT_EQ(Evaluate("F=closed/x.txt>0 R=9"), "-1 RC=9     Invalid file \"closed/x.txt\"\r\n");
}

// --- The server's commands during a search.

std::string LongFile() { return std::string(8192, 'x') + "TARGET"; }

TEST_F(FileChecksTest, KillDuringASearchEndsTheCheckAndThePass) {
  Write("big.txt", LongFile());
  state_.poll_every_chunks = 1;
  state_.current_rc = 5;
  Send(protocol::kCommandKill);
  // The KILLED line whatever the R= form; the prefix keeps the RC it had.
  EXPECT_EQ(Evaluate("F=big.txt S=TARGET ?=RES R=R8\r\nF=big.txt>0 R=9"),
            "-1 RC=8     ***** Task FileRC KILLED on user request *****\r\n");
  EXPECT_EQ(Answer().phase, RunnerPhase::kPrepared);
  EXPECT_TRUE(state_.killed_during_checks);
  EXPECT_EQ(state_.current_rc, 0);
  EXPECT_EQ(state_.environment, (std::vector<std::string>{"RES=0"}));
  EXPECT_EQ(conditions_.record().rc_value, 0);
  // Nothing more is checked in this run.
  EXPECT_EQ(Evaluate("F=none.txt>0 R=9", kAfterStepPass), "");
  EXPECT_EQ(state_.current_rc, 0);
}

TEST_F(FileChecksTest, KillWithTheRcFormReportsTheKillToo) {
  Write("big.txt", LongFile());
  state_.poll_every_chunks = 1;
  state_.current_rc = 5;
  state_.phase = RunnerPhase::kStepEnded;
  Send(protocol::kCommandKill);
  EXPECT_EQ(Evaluate("+<F=big.txt S=NOTHERE R=7", kAfterStepPass),
            "+1 RC=7     ***** Task FileRC KILLED on user request *****\r\n");
  EXPECT_EQ(Answer().phase, RunnerPhase::kStepEnded);
  EXPECT_EQ(state_.current_rc, 0);
}

TEST_F(FileChecksTest, CommandsDuringASearchAreAnsweredAndTheSearchGoesOn) {
  Write("big.txt", LongFile());
  state_.poll_every_chunks = 1;
  Send(protocol::kCommandStat);
  EXPECT_EQ(Evaluate("F=big.txt S=TARGET R=R2"),
            "-1 RC=2     *** String Found at Position: 8193 Max Quantity= 0 *** \r\n\r\n");
  EXPECT_EQ(Answer().status_text, "WAIT    ");
  EXPECT_FALSE(state_.end_taken_during_checks);

  Send(protocol::kCommandStop);
  Send(protocol::kCommandStat);
  Send(protocol::kCommandResume);
  EXPECT_EQ(Evaluate("->F=big.txt S=TARGET R=R2"),
            "-1 RC=2     *** String Found at Position: 8193 Max Quantity= 0 *** \r\n\r\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Answer().phase, RunnerPhase::kPrepared) << i;

  // An "END " is answered and remembered; the check that took it ends
  // with its result, and nothing more is checked: the server has let go.
  Send(protocol::kCommandEnd);
  EXPECT_EQ(Evaluate("F=big.txt S=TARGET R=R2\r\nF=none.txt>0 R=9"),
            "-1 RC=2     *** String Found at Position: 8193 Max Quantity= 0 *** \r\n\r\n");
  EXPECT_EQ(Answer().phase, RunnerPhase::kPrepared);
  EXPECT_TRUE(state_.end_taken_during_checks);
  EXPECT_FALSE(state_.killed_during_checks);
  EXPECT_EQ(Evaluate("F=none.txt>0 R=9", kAfterStepPass), "");
}

}  // namespace
}  // namespace vx::runner
