// The runner's own file work end to end: a real VxJob on its pipes, with this
// test playing the server. File conditions before and after the step set the
// return code and report their lines; a search through a large file keeps
// answering the server and obeys STOP, STRT and KILL; the internal commands
// of the command block edit files, write global parameters and the printers
// list as the task's account, and switch the picture type.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runner/runner_harness.h"
#include "store/cipher_key.h"
#include "store/text_cipher.h"
#include "support/file_bytes.h"
#include "support/private_cupsd.h"
#include "support/test_account.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using protocol::StepStartRecord;

class RunnerFileWorkTest : public ::testing::Test {
 protected:
  std::string RunFile(const std::string& name) const { return folders_.run_folder() + name; }
  std::string ConsoleFile() const { return RunFile("Step2.txt"); }

  // A runner that has taken the record: as nobody when drop is set (and the
  // test runs as root), else as the test's own account.
  std::unique_ptr<RunnerProcess> Launch(const StepStartRecord& record, bool drop,
                                        const std::vector<std::string>& more_environment = {}) {
    std::vector<std::string> environment{"PATH=/usr/bin:/bin",
                                         "VX_REGISTRY_ROOT=" + folders_.registry_root()};
    environment.insert(environment.end(), more_environment.begin(), more_environment.end());
    auto runner = std::make_unique<RunnerProcess>(drop, environment);
    protocol::StepStartReply reply;
    EXPECT_TRUE(runner->Start(record, &reply).ok());
    EXPECT_EQ(reply.reply_text, "Started ");
    return runner;
  }

  // "END " gets the final record with phase 5, and the runner exits.
  static void End(RunnerProcess& runner, Expected final) {
    final.phase = 5;
    ExpectAnswer(runner.Exchange(protocol::kCommandEnd), final);
    EXPECT_TRUE(runner.WaitExit());
  }

  static void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
    WriteBytes(path, bytes);
    ::chmod(path.c_str(), mode);
  }

  RunFolders folders_;
};

// --- File conditions before and after the step.

// One run: its file conditions, the rule's window, the final answer, whether
// the step ran, and the global parameter file that the run's ?= wrote.
struct ConditionRunCase {
  const char* name;
  std::string file_rc;
  std::int32_t step_max_rc;
  std::int32_t running_rc;  // the step RC that answers carry while the step runs
  Expected final;
  bool step_runs;
  std::string result_file;
  std::string result_value;
};

void PrintTo(const ConditionRunCase& c, std::ostream* out) { *out << c.name; }

class ConditionRunTest : public RunnerFileWorkTest,
                         public ::testing::WithParamInterface<ConditionRunCase> {};

// The step works in a folder of its own below the run folder. present.txt is
// there; absent.txt is only in the run folder, so a relative name that were
// resolved against the run folder would find it.
TEST_P(ConditionRunTest, ConditionsSetTheRcAndReportTheirLines) {
  const ConditionRunCase& c = GetParam();
  const std::string work = RunFile("work/");
  fs::create_directories(work);
  ::chmod(work.c_str(), 0777);
  WriteFile(work + "present.txt", "hello\r\n", 0644);
  WriteFile(RunFile("absent.txt"), "not here\r\n", 0644);

  StepStartRecord record =
      folders_.SampleRecord("/bin/sh -c \"echo step says error > run.log; touch ran\"");
  record.work_dir = work;
  record.file_rc_text = c.file_rc;
  record.step_max_rc = c.step_max_rc;
  auto runner = Launch(record, /*drop=*/true);
  ExpectAnswer(runner->StatUntilFinal(c.running_rc), c.final);
  End(*runner, c.final);

  EXPECT_EQ(fs::exists(work + "ran"), c.step_runs);
  EXPECT_EQ(ReadBytes(RunFile(c.result_file)), c.result_value);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ConditionRunTest,
    ::testing::Values(
        // Before the step: R=R5 reports the file that is there, a missing
        // file passes the default size test silently and fails ">0", a parse
        // error reports its line number. After the step: a found text with
        // R=R8 reports its position, a text not found with R=9 fails; 9 is
        // above the task's maximum of 8, so the task ends after the step.
        ConditionRunCase{
            "RaisesBeforeAndAfterTheStep",
            "F=present.txt R=R5 ?=FOUND$\r\nF=absent.txt R=7\r\nF=absent.txt>0 R=6\r\n"
            "F=R,abc\r\n+<F=run.log S=ERROR R=R8\r\nF=run.log S=DONE R=9",
            8,
            6,
            {"STEP OK", 0, 9, '-', 4,
             "-1 RC=5     File \"present.txt\" have requested attributes\r\n"
             "-3 RC=6     Invalid file \"absent.txt\"\r\n"
             "4 Invalid F= Syntax\r\n"
             "+5 RC=8     *** String Found at Position: 11 Max Quantity= 1048576 *** \r\n\r\n"
             "+6 RC=9     String \"DONE\" not found\r\n"
             "\r\n***** Task Step ABENDED *****, Step RC=9  / Max RC=8\r\n"},
            true,
            "FOUND$.$$$",
            "\"5\"\r\n"},
        // R=0 on a failing line ends the task: the step never runs, and the
        // after-step line is never checked.
        ConditionRunCase{"ZeroEndsTheTaskBeforeTheStep",
                         "F=absent.txt<>0 R=0 ?=GONE$\r\n+<F=run.log S=ERROR R=R8",
                         8,
                         0,
                         {"RC <>", 0, 0, '-', 4,
                          "-1 RC=0     Invalid file \"absent.txt\"\r\n"
                          "\r\n***** Task ENDED as requested *****, Step RC=0  / Max RC=8\r\n"},
                         false,
                         "GONE$.$$$",
                         "\"0\"\r\n"},
        // A raise above the step's window skips the step but not the task.
        ConditionRunCase{"RaiseAboveTheStepsWindowSkipsTheStep",
                         "F=absent.txt>0 R=6 ?=SKIP$",
                         5,
                         0,
                         {"RC <>", 0, 6, '+', 4,
                          "-1 RC=6     Invalid file \"absent.txt\"\r\n"
                          "***** Task Step NOT executed *****, Step RC=6  / Step Min=1 Max=5"
                          "  / Max RC=8\r\n"},
                         false,
                         "SKIP$.$$$",
                         "\"6\"\r\n"}),
    [](const ::testing::TestParamInfo<ConditionRunCase>& info) { return info.param.name; });

// --- A search through a large file.

// The file that the searches read: sparse, so it costs no disk, and far
// larger than a search can get through while the test talks to the runner.
// Its last positions lie beyond 32 bits.
constexpr off_t kLargeFileBytes = off_t{4} << 30;

// The I/O count an answer carries.
std::int64_t IoOf(const Answer& answer) { return answer.status.io_count; }

// A search of the large file in one of the passes, and what the answers
// carry while it runs and once the KILL has ended the run.
struct LargeSearchCase {
  const char* name;
  std::string file_rc;
  Expected checking;  // the answer to STAT while the file is searched
  Expected final;
  bool step_runs;
};

void PrintTo(const LargeSearchCase& c, std::ostream* out) { *out << c.name; }

class LargeSearchTest : public RunnerFileWorkTest,
                        public ::testing::WithParamInterface<LargeSearchCase> {};

// With R=R8 a failed search would report nothing; the KILL must still end
// the check with its line and end the run. The command block is carried out
// only for a step that starts.
TEST_P(LargeSearchTest, SearchAnswersTheServerAndObeysStopStartAndKill) {
  const LargeSearchCase& c = GetParam();
  const std::string big = RunFile("big.dat");
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kLargeFileBytes), 0);
  ::close(fd);
  ::chmod(big.c_str(), 0644);

  StepStartRecord record =
      folders_.SampleRecord("/VxS;BLOCK$=carried out\r\n/usr/bin/touch " + RunFile("ran"));
  record.file_rc_text = c.file_rc;
  auto runner = Launch(record, /*drop=*/true);

  // Answers of the command loop come first when the step runs before.
  Answer first = runner->Exchange(protocol::kCommandStat);
  while (first.io.ok() && first.status.phase == protocol::RunnerPhase::kStepRunning) {
    ExpectAnswer(first, {"1", 258, 1, '+', 2, ""});
    first = runner->Exchange(protocol::kCommandStat);
  }
  ExpectAnswer(first, c.checking);
  const Answer second = runner->Exchange(protocol::kCommandStat);
  ExpectAnswer(second, c.checking);
  EXPECT_GT(IoOf(second), IoOf(first)) << "the search did not go on between two answers";

  // Held: every command is answered, and the search stands still. STOP and
  // STRT are answered like any other command of the pass.
  const Answer stop = runner->Exchange(protocol::kCommandStop);
  ExpectAnswer(stop, c.checking);
  for (int i = 0; i < 2; ++i) {
    const Answer held = runner->Exchange(protocol::kCommandStat);
    ExpectAnswer(held, c.checking);
    EXPECT_EQ(IoOf(held), IoOf(stop)) << "the search went on while held";
  }
  const Answer resume = runner->Exchange(protocol::kCommandResume);
  ExpectAnswer(resume, c.checking);
  EXPECT_EQ(IoOf(resume), IoOf(stop));
  const Answer going = runner->Exchange(protocol::kCommandStat);
  ExpectAnswer(going, c.checking);
  EXPECT_GT(IoOf(going), IoOf(resume)) << "the search did not go on after STRT";

  ExpectAnswer(runner->Exchange(protocol::kCommandKill), c.checking);
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), c.final);
  End(*runner, c.final);
  EXPECT_EQ(fs::exists(RunFile("ran")), c.step_runs);
  EXPECT_EQ(fs::exists(RunFile("BLOCK$.$$$")), c.step_runs);
}

const std::string kKilledThenEnded =
    " RC=8     ***** Task FileRC KILLED on user request *****\r\n"
    "\r\n***** Task ENDED as requested *****, Step RC=0  / Max RC=8\r\n";

INSTANTIATE_TEST_SUITE_P(Passes, LargeSearchTest,
                         ::testing::Values(
                             // Phase 1 answers: "WAIT" and no message; the step never starts.
                             LargeSearchCase{"BeforeTheStep",
                                             "F=big.dat S=ABSENT R=R8",
                                             {"WAIT", 258, 0, '+', 1, ""},
                                             {"RC <>", 0, 0, '-', 4, "-1" + kKilledThenEnded},
                                             false},
                             // Phase 3 answers: the step's outcome, no message yet.
                             LargeSearchCase{"AfterTheStep",
                                             "+<F=big.dat S=ABSENT R=R8",
                                             {"STEP OK", 0, 1, '+', 3, ""},
                                             {"STEP OK", 0, 0, '-', 4, "+1" + kKilledThenEnded},
                                             true}),
                         [](const ::testing::TestParamInfo<LargeSearchCase>& info) {
                           return info.param.name;
                         });

// --- The internal commands of the command block.

// A root runner that logs the test account on, with a private print server.
class InternalCommandsTest : public RunnerFileWorkTest {
 protected:
  void SetUp() override {
    if (const std::string why = LogonTestsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!cupsd_.ok()) GTEST_SKIP() << "no private print server: " << cupsd_.unavailable();
    ASSERT_TRUE(cupsd_.AddDummyQueue("Dummy1", "2nd floor", "Room 12"));
  }

  StepStartRecord LogonRecord(const std::string& command) const {
    StepStartRecord record = folders_.SampleRecord(command);
    record.user_name = kTestUser;
    record.domain = "$LOCALS$";
    SystemRandom random;
    const std::string block = CipherPassword(TestPassword(), "E", kDefaultCipherKey, random);
    EXPECT_EQ(block.size(), record.password_block.size());
    std::copy(block.begin(), block.end(), record.password_block.begin());
    return record;
  }

  // The scratch tree's root, whose name already holds "/vx".
  std::string ScratchRoot() const { return fs::path(folders_.registry_root()).parent_path(); }

  uid_t TestUserId() const { return ::getpwnam(kTestUser)->pw_uid; }

  uid_t OwnerOf(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  PrivateCupsd cupsd_;
};

TEST_F(InternalCommandsTest, CommandsWorkAsTheTaskUserBeforeTheStepRuns) {
  // "/vx" in a path is no switch, even where a command letter and what it
  // takes follow: "/vxs-" would read as /VxS with the delimiter "-".
  const std::string tools = ScratchRoot() + "/vxtools/";
  fs::create_directories(tools);
  ::chmod(tools.c_str(), 0755);
  WriteFile(tools + "vxs-report.sh",
            "#!/bin/sh\necho \"ran-as-$(id -un) $*\"\necho \"PLAIN=$PLAIN\"\n", 0755);
  WriteFile(RunFile("edit.txt"), "alpha ALPHA Beta", 0644);

  StepStartRecord record = LogonRecord(
      "/VxS;OUT$=hello;PLAIN=x\r\n"
      "/VxR alpha beta edit.txt\r\n"
      "/VxL Beta Gamma\r\n"
      "/VxP\r\n"
      "/VxJB2000\r\n" +
      tools + "vxs-report.sh arg");
  record.cs_time_delay = 200;  // the operator allows pictures
  record.buff_width = 400;     // no console line wraps
  auto runner = Launch(record, /*drop=*/false, {"CUPS_SERVER=" + cupsd_.socket_path()});
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});

  // The edit is saved at /VxP, the pending text of both replaces at once;
  // the step runs as the task user and sees the /VxS entry.
  const std::string console = ReadBytes(ConsoleFile());
  const std::string expected_head =
      "/VxS Delimiter Char=;\r\n"
      "/VxS SET OUT$=hello\r\n"
      "/Vx  Global parameter OUT$ written to " +
      RunFile("OUT$.$$$") +
      "\r\n"
      "/VxS SET PLAIN=x\r\n"
      "\r\n"
      "/VxR alpha beta edit.txt\r\n"
      "\r\n"
      "File edit.txt opened (16 bytes)\r\n"
      "Replace succesful (14 bytes)\r\n"
      "\r\n"
      "/VxL Beta Gamma\r\n"
      "Replace succesful (15 bytes)\r\n"
      "File edit.txt (15 bytes) saved\r\n"
      "\r\n"
      "\r\n" +
      RunFile("Printers.txt") +
      "Printing Off:\r\n"  // the console drops trailing blanks
      "Room 12/2nd floor: Dummy1\r\n"
      "\r\n"
      "\r\n"
      "***** New valid /VxJ value is: 2000 msec type is BMP *****\r\n"
      "\r\n"
      "ran-as-vxtest arg\r\n"
      "PLAIN=x\r\n";
  EXPECT_EQ(console.substr(0, expected_head.size()), expected_head) << console;

  const struct {
    const char* name;
    std::string bytes;
  } files[] = {{"OUT$.$$$", "\"hello\"\r\n"},
               {"edit.txt", "beta beta Gamma"},
               {"Printers.txt", "Printing Off: \r\nRoom 12/2nd floor: Dummy1\r\n"}};
  for (const auto& file : files) {
    EXPECT_EQ(ReadBytes(RunFile(file.name)), file.bytes) << file.name;
    EXPECT_EQ(OwnerOf(RunFile(file.name)), TestUserId()) << file.name;
  }
  // edit.txt was root's: the task user's copy replaced it. No temporary
  // file is left behind.
  for (const auto& entry : fs::directory_iterator(folders_.run_folder())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

}  // namespace
}  // namespace vx::testing
