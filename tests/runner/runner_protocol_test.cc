// The runner end to end: a real VxJob on its pipes, with this test playing
// the server. Steps run without a logon as an unprivileged runner (nobody
// when the test runs as root), except where the logon itself is tested.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>

#include "runner/runner_harness.h"
#include "support/test_account.h"

namespace vx::testing {
namespace {

using protocol::StepStartRecord;

class RunnerProtocolTest : public ::testing::Test {
 protected:
  // The record of a step that runs command as the runner itself.
  StepStartRecord Record(const std::string& command) const {
    return folders_.SampleRecord(command);
  }

  std::string OutputFile() const { return folders_.run_folder() + "Step2.txt"; }
  std::string RunFile(const std::string& name) const { return folders_.run_folder() + name; }

  // A runner as nobody (or as the test's own user) that has taken the record.
  std::unique_ptr<RunnerProcess> Launch(const StepStartRecord& record, bool drop = true) {
    auto runner = std::make_unique<RunnerProcess>(
        drop, std::vector<std::string>{"PATH=/usr/bin:/bin",
                                       "VX_REGISTRY_ROOT=" + folders_.registry_root()});
    protocol::StepStartReply reply;
    const protocol::IoStatus started = runner->Start(record, &reply);
    EXPECT_TRUE(started.ok()) << "start exchange failed, code " << started.code;
    EXPECT_EQ(reply.reply_text, "Started ");
    EXPECT_EQ(reply.reply_code, 0);
    EXPECT_EQ(reply.proc_info, (std::array<std::int32_t, 4>{}));
    return runner;
  }

  // Ends the run with "END " and checks that the runner exits.
  void End(RunnerProcess& runner, Expected final) {
    final.phase = 5;
    ExpectAnswer(runner.Exchange(protocol::kCommandEnd), final);
    EXPECT_TRUE(runner.WaitExit());
  }

  // A step that writes its pid into "pid", then waits until the test writes
  // a line into the FIFO "go". prefix runs first.
  std::string WaitingStep(const std::string& prefix = "") {
    const std::string fifo = RunFile("go");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ::chmod(fifo.c_str(), 0666);
    return "/bin/sh -c \"" + prefix + "echo $$ > " + RunFile("pid.tmp") + "; mv " +
           RunFile("pid.tmp") + " " + RunFile("pid") + "; read line < " + fifo + "\"";
  }

  // The waiting step's pid, once it has written it.
  pid_t StepPid() {
    const std::string path = RunFile("pid");
    EXPECT_TRUE(Eventually([&] { return ::access(path.c_str(), F_OK) == 0; }));
    return static_cast<pid_t>(std::stol(ReadWholeFile(path)));
  }

  // Lets the waiting step end (once it waits on the FIFO).
  void ReleaseStep() {
    const std::string fifo = RunFile("go");
    int fd = -1;
    ASSERT_TRUE(Eventually([&] {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    }));
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }

  RunFolders folders_;
};

std::string KillLine(pid_t pid) {
  return "\r\n***** Task #" + std::to_string(pid) + " KILLED on user request *****\r\n";
}

// The nice value and the policy number of a process, as "<nice> <policy>".
std::string SchedulingOf(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  const std::vector<std::string> after{std::istream_iterator<std::string>(fields), {}};
  if (after.size() < 39) return "gone";
  return after[19 - 3] + " " + after[41 - 3];
}

TEST_F(RunnerProtocolTest, NormalStepAnswersWhileRunningAndLeavesItsConsoleFile) {
  auto runner = Launch(Record("/bin/sh -c \"echo hello from step; pwd\""));
  const Answer final = runner->StatUntilFinal(1);
  ExpectAnswer(final, {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});

  // The console file: the step's lines, then the step report.
  const std::string rule(80, '_');
  const std::string run_folder = folders_.run_folder().substr(0, folders_.run_folder().size() - 1);
  const std::string expected_pattern =
      "hello from step\r\n" + run_folder + "\r\n\r\n" + rule + "\r\n" +
      "tester/Nightly\\.7\\.2  JOB# [0-9]+\r\n"
      "Command=/bin/sh -c \"echo hello from step; pwd\"\r\n"
      "WorkDir=" +
      folders_.run_folder() + "\r\n" + rule + "\r\n" +
      "RC#[0-9]+=STEP OK /0\r\n\r\n"
      "Started [0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\r\n"
      "Ended   [0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\r\n"
      "IO      [0-9]+ \\| PeakMemory [0-9]+ \\| Processes [0-9]+\r\n"
      "Kernel [ 0-9]{3}h [ 0-9]{2}m [ 0-9]{2}s [ 0-9]{3}ms\r\n"
      "User   [ 0-9]{3}h [ 0-9]{2}m [ 0-9]{2}s [ 0-9]{3}ms\r\n\r\n\r\n";
  const std::string console = ReadWholeFile(OutputFile());
  EXPECT_TRUE(std::regex_match(console, std::regex(expected_pattern))) << console;
}

TEST_F(RunnerProtocolTest, StepThatEndsDuringAWaitIsStillReportedRunningOnce) {
  auto runner = Launch(Record(WaitingStep()));
  const pid_t step = StepPid();
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  // The runner has looked at the step after its answer and waits for the
  // next command when the step ends.
  ASSERT_TRUE(Eventually([&] { return BlockedInLongPoll(runner->pid()); }));
  ReleaseStep();
  ASSERT_TRUE(Eventually([&] { return ProcessEnded(step); }));
  // The end is noticed only after the next answered command.
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});
}

TEST_F(RunnerProtocolTest, UnknownWordsAndPriorityCommandsKeepTheirCodes) {
  auto runner = Launch(Record(WaitingStep()));
  StepPid();
  ExpectAnswer(runner->Exchange("XYZW"), {"9", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandPriority, 41), {"9", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandGetPriority, 22), {"1", 258, 1, '+', 2, ""});
  ReleaseStep();
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});
}

TEST_F(RunnerProtocolTest, KillWhileTheStepRunsEndsItAndReportsTheKill) {
  auto runner = Launch(Record("/bin/sh -c \"echo $$ > " + RunFile("pid.tmp") + "; mv " +
                              RunFile("pid.tmp") + " " + RunFile("pid") + "; exec sleep 60\""));
  const pid_t step = StepPid();
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandKill, 3), {"999", 258, 1, '+', 2, ""});
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(step); }));
  // Every command in phase 4 gets the whole final record and message.
  const Expected final{"STEP OK", 0, 1, '+', 4, KillLine(step)};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  ExpectAnswer(runner->Exchange(protocol::kCommandKill), final);
  End(*runner, final);
  // A killed step's console is saved only at the cleanup: with the report.
  EXPECT_NE(ReadWholeFile(OutputFile()).find("RC#" + std::to_string(step) + "=STEP OK /0"),
            std::string::npos);
}

TEST_F(RunnerProtocolTest, EndWhileTheStepRunsWaitsForTheStepToEndByItself) {
  auto runner = Launch(Record(WaitingStep()));
  const pid_t step = StepPid();
  ExpectAnswer(runner->Exchange(protocol::kCommandEnd), {"998", 258, 1, '+', 2, ""});
  EXPECT_FALSE(ProcessEnded(step));
  ReleaseStep();
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});
}

TEST_F(RunnerProtocolTest, HoldsCountAndEachStopAndStartIsReportedInOrder) {
  auto runner = Launch(Record(WaitingStep()));
  const pid_t step = StepPid();
  ExpectAnswer(runner->Exchange(protocol::kCommandStop), {"0", 258, 1, '+', 2, ""});
  EXPECT_TRUE(Eventually([&] { return ProcessState(step) == 'T'; }));
  ExpectAnswer(runner->Exchange(protocol::kCommandStop), {"0", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  // Two STOPs need two STRTs; the continue is sent before the answer.
  ExpectAnswer(runner->Exchange(protocol::kCommandResume), {"0", 258, 1, '+', 2, ""});
  EXPECT_EQ(ProcessState(step), 'T');
  ExpectAnswer(runner->Exchange(protocol::kCommandResume), {"0", 258, 1, '+', 2, ""});
  EXPECT_TRUE(Eventually([&] { return ProcessState(step) != 'T'; }));
  // A STRT of a step that is not held changes nothing.
  ExpectAnswer(runner->Exchange(protocol::kCommandResume), {"0", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandStop), {"0", 258, 1, '+', 2, ""});
  EXPECT_TRUE(Eventually([&] { return ProcessState(step) == 'T'; }));
  ExpectAnswer(runner->Exchange(protocol::kCommandKill), {"999", 258, 1, '+', 2, ""});

  const std::string task = "\r\n***** Task #" + std::to_string(step);
  const std::string held = task + " HOLDED on user request *****\r\n";
  const std::string resumed = task + " RESUMED on user request *****\r\n";
  const std::string message = held + held + resumed + resumed + resumed + held + KillLine(step);
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"STEP OK", 0, 1, '+', 4, message});
  End(*runner, {"STEP OK", 0, 1, '+', 5, message});
}

// A line that starts with the switch, with a letter or without one, is an
// internal command, never the program of the joined command line.
TEST_F(RunnerProtocolTest, LineStartingWithTheSwitchIsCarriedOutNotRun) {
  auto runner = Launch(Record("/VxJx\r\n/VxZ\r\n/Vx1\r\n/Vx\r\n/usr/bin/true"));
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});
  const std::string console = ReadWholeFile(OutputFile());
  EXPECT_EQ(console.rfind("\r\n***** Invalid /VxJ value: x *****\r\n", 0), 0u) << console;
  EXPECT_NE(console.find("Command=/usr/bin/true\r\n"), std::string::npos) << console;
}

TEST_F(RunnerProtocolTest, DiagWritesNumberedSnapshotsOfTheConsole) {
  auto runner = Launch(Record(WaitingStep("echo diag-marker; ")));
  StepPid();
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  // The answer carries the code of the command before the DIAG.
  ExpectAnswer(runner->Exchange(protocol::kCommandDiag, 1), {"1", 258, 1, '+', 2, ""});
  EXPECT_EQ(ReadWholeFile(RunFile("DIAG1.txt")), "diag-marker\r\n\r\n");
  ExpectAnswer(runner->Exchange(protocol::kCommandDiag, -1), {"1", 258, 1, '+', 2, ""});
  EXPECT_EQ(ReadWholeFile(RunFile("DIAG2.txt")), "diag-marker\r\n\r\n");
  ExpectAnswer(runner->Exchange(protocol::kCommandDiag, 7), {"1", 258, 1, '+', 2, ""});
  EXPECT_TRUE(std::filesystem::exists(RunFile("DIAG7.txt")));
  ReleaseStep();
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});
}

TEST_F(RunnerProtocolTest, DiagWithoutOutputFileWritesNothing) {
  StepStartRecord record = Record(WaitingStep());
  record.output_file = "";
  auto runner = Launch(record);
  StepPid();
  ExpectAnswer(runner->Exchange(protocol::kCommandDiag, 1), {"0", 258, 1, '+', 2, ""});
  EXPECT_FALSE(std::filesystem::exists(RunFile("DIAG1.txt")));
  ReleaseStep();
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});
}

// Runs that end before the step: the first answer is final, KILL changes
// nothing, and "END " gets the same record with phase 5.
struct EarlyEndCase {
  const char* name;
  std::string command;
  std::int32_t job_rc, max_rc, min_rc, step_max_rc;
  Expected final;
  const char* console_line;  // expected in the console file; nullptr: file empty
};

// Test listings show the case's name rather than its bytes.
void PrintTo(const EarlyEndCase& c, std::ostream* out) { *out << c.name; }

class EarlyEndTest : public RunnerProtocolTest,
                     public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(EarlyEndTest, FirstAnswerIsFinalAndKillChangesNothing) {
  const EarlyEndCase& c = GetParam();
  StepStartRecord record = Record(c.command);
  record.job_rc = c.job_rc;
  record.max_rc = c.max_rc;
  record.min_rc = c.min_rc;
  record.step_max_rc = c.step_max_rc;
  auto runner = Launch(record);
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), c.final);
  ExpectAnswer(runner->Exchange(protocol::kCommandKill, 5), c.final);
  End(*runner, c.final);
  const std::string console = ReadWholeFile(OutputFile());
  if (c.console_line == nullptr) {
    EXPECT_EQ(console, "");
    EXPECT_TRUE(std::filesystem::exists(OutputFile()));
  } else {
    EXPECT_NE(console.find(c.console_line), std::string::npos) << console;
  }
}

const std::string kNotExecuted =
    "***** Task Step NOT executed *****, Step RC=2  / Step Min=1 Max=1  / Max RC=8\r\n";

INSTANTIATE_TEST_SUITE_P(
    Paths, EarlyEndTest,
    ::testing::Values(
        EarlyEndCase{"MaxRcZero",
                     "/bin/true",
                     0,
                     0,
                     0,
                     0,
                     {"RC = 0", 0, 0, '-', 4, "** ERROR - Maximum Return Code = 0 **"},
                     nullptr},
        EarlyEndCase{"MaxRcZeroInAbendMode",
                     "/bin/true",
                     3,
                     0,
                     0,
                     0,
                     {"RC = 0", 0, 3, '-', 4,
                      "***** WARNING - ABEND MODE, Task RC= 3 *****\r\n\r\n"
                      "** ERROR - Maximum Return Code = 0 **"},
                     nullptr},
        EarlyEndCase{
            "RuleSkipsStep", "/bin/true", 2, 8, 1, 1, {"RC <>", 0, 2, '+', 4, kNotExecuted}, ""},
        EarlyEndCase{"RuleEndsTask",
                     "/bin/true",
                     0,
                     8,
                     0,
                     8,
                     {"RC <>", 0, 0, '-', 4,
                      "\r\n***** Task ENDED as requested *****, Step RC=0  / Max RC=8\r\n"},
                     ""},
        EarlyEndCase{"AbendModeSkipsStepButKeepsTaskRc",
                     "/bin/true",
                     9,
                     8,
                     1,
                     1,
                     {"RC <>", 0, 9, '+', 4,
                      "***** WARNING - ABEND MODE, Task RC= 9 *****\r\n\r\n"
                      "***** Task Step NOT executed *****, Step RC=1  / Step Min=1 Max=1"
                      "  / Max RC=8\r\n"},
                     ""},
        EarlyEndCase{"EmptyCommandRaisesRcOneToTwo",
                     "  \r\n   ",
                     1,
                     8,
                     1,
                     8,
                     {"Null CMD", 0, 2, '+', 4, ""},
                     "***** No command to execute - current RC=1 new RC=2 *****\r\n"},
        EarlyEndCase{"EmptyCommandWinsOverTheRule",
                     "",
                     3,
                     8,
                     1,
                     1,
                     {"Null CMD", 0, 3, '+', 4,
                      "***** Task Step NOT executed *****, Step RC=3  / Step Min=1 Max=1"
                      "  / Max RC=8\r\n"},
                     "***** No command to execute current RC=3 *****\r\n"},
        EarlyEndCase{"MissingProgram",
                     "/nonexistent/program arg",
                     1,
                     8,
                     1,
                     8,
                     {"STEP=?", 0, 99, '+', 4,
                      "\r\n***** Error - Command  \"/nonexistent/program arg\"  STEP=?   RC=2 "
                      "*****\r\n\r\n"},
                     "***** Error - Command  \"/nonexistent/program arg\"  STEP=?   RC=2 *****"},
        EarlyEndCase{"ProgramNotExecutable",
                     "/etc/passwd",
                     1,
                     8,
                     1,
                     8,
                     {"STEP=?", 0, 99, '+', 4,
                      "\r\n***** Error - Command  \"/etc/passwd\"  STEP=?   RC=5 *****\r\n\r\n"},
                     "RC=5 *****"}),
    [](const ::testing::TestParamInfo<EarlyEndCase>& info) { return info.param.name; });

TEST_F(RunnerProtocolTest, MissingWorkingDirectoryFailsTheStartWith267) {
  StepStartRecord record = Record("/bin/true");
  record.work_dir = "/nonexistent/folder";
  auto runner = Launch(record);
  const Expected final{
      "STEP=?", 0, 99,
      '+',      4, "\r\n***** Error - Command  \"/bin/true\"  STEP=?   RC=267 *****\r\n\r\n"};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  End(*runner, final);
}

TEST_F(RunnerProtocolTest, RootRunnerWithoutDomainRefusesAsFailedLogon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a root runner must refuse";
  auto runner = Launch(Record("/usr/bin/id"), /*drop=*/false);
  const Expected final{"LOGON ?", 0, 99, '+', 4, "\r\n***** INVALID LOGON  RC=99 *****\r\n\r\n"};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  // No step was started, so the runner never took a scheduling stronger
  // than the server's that could keep the server from its answers.
  EXPECT_EQ(SchedulingOf(runner->pid()), SchedulingOf(::getpid()));
  End(*runner, final);
  EXPECT_NE(ReadWholeFile(OutputFile()).find("***** INVALID LOGON  RC=99 *****"),
            std::string::npos);
}

// A root runner whose task has no account it may use (the logon failed, or
// the run ended before it) writes the console file itself, in a run folder
// that only the task's account may write.
TEST_F(RunnerProtocolTest, RunWithoutAUsableAccountStillLeavesItsConsoleFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a root runner";
  ::chmod(folders_.run_folder().c_str(), 0755);  // root's: not the runner's stand-in's
  const struct {
    const char* name;
    std::int32_t job_rc, max_rc;
    Expected final;
    std::string console;
  } cases[] = {
      {"failed logon",
       1,
       8,
       {"LOGON ?", 0, 99, '+', 4, "\r\n***** INVALID LOGON  RC=99 *****\r\n\r\n"},
       "***** INVALID LOGON  RC=99 *****\r\n\r\n\r\n"},  // its line, CR LF, cursor row
      {"MaxRC 0", 0, 0, {"RC = 0", 0, 0, '-', 4, "** ERROR - Maximum Return Code = 0 **"}, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(OutputFile());
    StepStartRecord record = Record("/usr/bin/id");
    record.job_rc = c.job_rc;
    record.max_rc = c.max_rc;
    auto runner = Launch(record, /*drop=*/false);
    ExpectAnswer(runner->Exchange(protocol::kCommandStat), c.final);
    End(*runner, c.final);
    EXPECT_TRUE(std::filesystem::exists(OutputFile())) << c.name;
    EXPECT_EQ(ReadWholeFile(OutputFile()), c.console) << c.name;
  }
}

// What the runner writes itself takes the console file's name over from
// whatever held it (an earlier run's file, a link, a second name of another
// file) without writing through it, and it reaches the run folder without
// following a link.
TEST_F(RunnerProtocolTest, ConsoleFileWrittenByTheRunnerTakesTheNameOverAndFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a root runner";
  ::chmod(folders_.run_folder().c_str(), 0755);
  const Expected final{"LOGON ?", 0, 99, '+', 4, "\r\n***** INVALID LOGON  RC=99 *****\r\n\r\n"};
  const std::string console = "***** INVALID LOGON  RC=99 *****\r\n\r\n\r\n";
  const std::string outside = folders_.user_folder() + "outside.txt";
  const auto run_folder_names = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folders_.run_folder())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const struct {
    const char* name;
    std::function<int()> plant;
  } cases[] = {
      {"an earlier run's file",
       [&] {
         std::ofstream(OutputFile(), std::ios::binary) << "earlier text";
         return 0;
       }},
      {"a link to a file outside",
       [&] { return ::symlink(outside.c_str(), OutputFile().c_str()); }},
      {"a second name of a file outside",
       [&] { return ::link(outside.c_str(), OutputFile().c_str()); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(OutputFile());
    std::ofstream(outside, std::ios::binary) << "outside text";
    ASSERT_EQ(c.plant(), 0) << c.name;
    auto runner = Launch(Record("/usr/bin/id"), /*drop=*/false);
    ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
    End(*runner, final);
    struct stat st {};
    ASSERT_EQ(::lstat(OutputFile().c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(ReadWholeFile(OutputFile()), console) << c.name;
    EXPECT_EQ(ReadWholeFile(outside), "outside text") << c.name;
    EXPECT_EQ(run_folder_names(), std::vector<std::string>{"Step2.txt"}) << c.name;
  }

  // A folder holds the name: it stays as it was, and nothing is left beside it.
  std::filesystem::remove(OutputFile());
  std::filesystem::create_directory(OutputFile());
  auto blocked = Launch(Record("/usr/bin/id"), /*drop=*/false);
  ExpectAnswer(blocked->Exchange(protocol::kCommandStat), final);
  End(*blocked, final);
  EXPECT_TRUE(std::filesystem::is_empty(OutputFile()));
  EXPECT_EQ(run_folder_names(), std::vector<std::string>{"Step2.txt"});

  // The task-name folder is a link to the real one.
  std::filesystem::remove(OutputFile());
  const std::string link = folders_.user_folder() + "Linked";
  std::filesystem::create_directory_symlink(folders_.user_folder() + "Nightly", link);
  StepStartRecord record = Record("/usr/bin/id");
  record.task_name = "Linked";
  record.output_file = link + "/000042/Step2.txt";
  auto linked = Launch(record, /*drop=*/false);
  ExpectAnswer(linked->Exchange(protocol::kCommandStat), final);
  End(*linked, final);
  EXPECT_FALSE(std::filesystem::exists(OutputFile()));
}

// The server disappearing: the runner ends its step and exits, and leaves no
// process behind.
TEST_F(RunnerProtocolTest, ServerGoneWhileTheStepRunsEndsStepAndRunner) {
  auto runner = Launch(Record(WaitingStep()));
  const pid_t step = StepPid();
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  runner->CloseCommandPipe();
  EXPECT_TRUE(runner->WaitExit());
  EXPECT_TRUE(runner->AnswerPipeAtEnd());  // nothing unasked was written
  EXPECT_TRUE(ProcessEnded(step));
}

TEST_F(RunnerProtocolTest, SigtermStandsForTheServersDeath) {
  auto runner = Launch(Record(WaitingStep()));
  const pid_t step = StepPid();
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  ASSERT_EQ(::kill(runner->pid(), SIGTERM), 0);
  EXPECT_TRUE(runner->WaitExit());
  EXPECT_TRUE(ProcessEnded(step));
  // The console file is still saved at the cleanup.
  EXPECT_NE(ReadWholeFile(OutputFile()).find("RC#" + std::to_string(step) + "=STEP OK /0"),
            std::string::npos);
}

TEST_F(RunnerProtocolTest, NoStandardInputEndsTheRunnerWritingNothing) {
  int answers[2];
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  const std::string path = RunnerBinary();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(answers[1], 1);
    ::close(0);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(answers[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char byte;
  EXPECT_EQ(::read(answers[0], &byte, 1), 0);
  ::close(answers[0]);
}

TEST_F(RunnerProtocolTest, RecordWithoutConsoleSizeGetsTheDefaultWidth) {
  StepStartRecord record = Record("/bin/true");
  record.buff_width = 0;
  record.buff_height = -1;
  auto runner = Launch(record);
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});
  EXPECT_EQ(ReadWholeFile(OutputFile()).rfind("\r\n" + std::string(80, '_') + "\r\n", 0), 0u);
}

TEST_F(RunnerProtocolTest, ServerGoneWithBothPipesEndsStepAndRunner) {
  auto runner = Launch(Record(WaitingStep()));
  const pid_t step = StepPid();
  runner->CloseAnswerPipe();
  runner->CloseCommandPipe();
  EXPECT_TRUE(runner->WaitExit());
  EXPECT_TRUE(ProcessEnded(step));
}

TEST_F(RunnerProtocolTest, ServerGoneAfterEndInPhaseTwoEndsTheWaitedStep) {
  auto runner = Launch(Record(WaitingStep()));
  const pid_t step = StepPid();
  ExpectAnswer(runner->Exchange(protocol::kCommandEnd), {"998", 258, 1, '+', 2, ""});
  runner->CloseCommandPipe();
  EXPECT_TRUE(runner->WaitExit());
  EXPECT_TRUE(ProcessEnded(step));
}

TEST_F(RunnerProtocolTest, ServerGoneInPhaseFourEndsTheRunner) {
  StepStartRecord record = Record("/bin/true");
  record.job_rc = 2;
  record.step_max_rc = 1;
  auto runner = Launch(record);
  runner->CloseCommandPipe();
  EXPECT_TRUE(runner->WaitExit());
  EXPECT_TRUE(runner->AnswerPipeAtEnd());
}

TEST_F(RunnerProtocolTest, ServerGoneBeforeTheStartRecordEndsTheRunnerSilently) {
  RunnerProcess runner(true, {"PATH=/usr/bin:/bin"});
  runner.CloseCommandPipe();
  EXPECT_TRUE(runner.WaitExit());
  EXPECT_TRUE(runner.AnswerPipeAtEnd());
}

TEST_F(RunnerProtocolTest, ServerGoneBeforeTheStepStartsStartsNoStep) {
  RunnerProcess runner(true,
                       {"PATH=/usr/bin:/bin", "VX_REGISTRY_ROOT=" + folders_.registry_root()});
  // The pipe is closed before the runner can have reached the step's start.
  ASSERT_TRUE(runner.SendStart(Record("/usr/bin/touch " + RunFile("marker"))).ok());
  runner.CloseCommandPipe();
  protocol::StepStartReply reply;
  ASSERT_TRUE(runner.ReadStartReply(&reply).ok());
  EXPECT_EQ(reply.reply_text, "Started ");
  EXPECT_TRUE(runner.WaitExit());
  EXPECT_TRUE(runner.AnswerPipeAtEnd());
  EXPECT_FALSE(std::filesystem::exists(RunFile("marker")));
  // No step, so no step report on the console.
  EXPECT_EQ(ReadWholeFile(OutputFile()).find("=STEP OK"), std::string::npos);
}

TEST_F(RunnerProtocolTest, ConsoleFileInAMissingFolderGivesFileFailed) {
  StepStartRecord record = Record("/bin/true");
  record.output_file = RunFile("missing/Step2.txt");
  auto runner = Launch(record);
  ExpectAnswer(runner->StatUntilFinal(1), {"FILE ?", 0, 1, '+', 4, ""});
  End(*runner, {"FILE ?", 0, 1, '+', 5, ""});
}

TEST_F(RunnerProtocolTest, ConsoleThatCannotBeOpenedEndsTheRunBeforeTheStep) {
  // No terminal is that wide.
  StepStartRecord record = Record("/usr/bin/touch " + RunFile("marker"));
  record.buff_width = 32767;
  auto runner = Launch(record);
  const Expected final{"CONSOLE?", 0, 0, '+', 4, "** Unable to open console **"};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  ExpectAnswer(runner->Exchange(protocol::kCommandKill), final);
  End(*runner, final);
  EXPECT_FALSE(std::filesystem::exists(RunFile("marker")));
}

TEST_F(RunnerProtocolTest, AbendModeStepRunsAndTheCommonEndRaisesItsRcToTheTaskRc) {
  // The task arrived with RC 9 above its maximum of 8; this step's window
  // admits 9, so it runs (with the current RC 1), and its final RC is 9.
  StepStartRecord record = Record("/bin/true");
  record.job_rc = 9;
  record.max_rc = 8;
  record.min_rc = 9;
  record.step_max_rc = 99;
  auto runner = Launch(record);
  const std::string warning = "***** WARNING - ABEND MODE, Task RC= 9 *****\r\n\r\n";
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 9, '+', 4, warning});
  End(*runner, {"STEP OK", 0, 9, '+', 5, warning});
  EXPECT_NE(ReadWholeFile(OutputFile()).find("=STEP OK /0"), std::string::npos);
}

// The processes whose command line is exactly the words given.
std::vector<pid_t> ProcessesRunning(const std::vector<std::string>& words) {
  std::string wanted;
  for (const std::string& word : words) wanted += word + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ReadWholeFile("/proc/" + name + "/cmdline") == wanted && !ProcessEnded(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

TEST_F(RunnerProtocolTest, KillEndsAlsoTheProcessesThatLeftTheStepsSession) {
  // One child in a session of its own, one in the step's.
  auto runner = Launch(Record(WaitingStep("setsid sleep 3011 & sleep 3013 & ")));
  const pid_t step = StepPid();
  ASSERT_TRUE(Eventually([] {
    return ProcessesRunning({"sleep", "3011"}).size() == 1 &&
           ProcessesRunning({"sleep", "3013"}).size() == 1;
  }));
  ExpectAnswer(runner->Exchange(protocol::kCommandKill), {"999", 258, 1, '+', 2, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 4, KillLine(step)});
  EXPECT_TRUE(Eventually([] {
    return ProcessesRunning({"sleep", "3011"}).empty() &&
           ProcessesRunning({"sleep", "3013"}).empty();
  }));
}

// The logon as the test account that the test set-up creates.
class RunnerLogonTest : public RunnerProtocolTest {
 protected:
  static constexpr const char* kAccount = "vxtest";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the logon needs a root runner";
    if (const std::string why = vx::testing::LogonTestsUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  // The account's password; its trailing blank counts.
  static const std::string& Password() { return vx::testing::TestPassword(); }

  StepStartRecord LogonRecord(const std::string& command, const std::string& password) const {
    return WithLogon(Record(command), kAccount, password);
  }
};

TEST_F(RunnerLogonTest, StepRunsAsTheTaskUserInItsWorkingDirectory) {
  auto runner = Launch(LogonRecord("/bin/sh -c \"id -un; pwd\"", Password()), /*drop=*/false);
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
  End(*runner, {"STEP OK", 0, 1, '+', 5, ""});
  const std::string run_folder = folders_.run_folder().substr(0, folders_.run_folder().size() - 1);
  const std::string console = ReadWholeFile(OutputFile());
  EXPECT_EQ(console.rfind(std::string(kAccount) + "\r\n" + run_folder + "\r\n", 0), 0u) << console;
  // The console file was written with the user's identity, not root's.
  struct stat st {};
  ASSERT_EQ(::stat(OutputFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam(kAccount)->pw_uid);
}

TEST_F(RunnerLogonTest, WrongPasswordGivesTheFailedLogonStatus) {
  // The right password without its trailing blank is a wrong one.
  auto runner = Launch(LogonRecord("/usr/bin/id", Password().substr(0, Password().size() - 1)),
                       /*drop=*/false);
  const Expected final{"LOGON ?", 0, 99, '+', 4, "\r\n***** INVALID LOGON  RC=99 *****\r\n\r\n"};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  End(*runner, final);
  EXPECT_NE(ReadWholeFile(OutputFile()).find("***** INVALID LOGON  RC=99 *****"),
            std::string::npos);
  // A task that failed its logon has no right to the account it names: its
  // console file is written by the runner itself, never as that account.
  struct stat st {};
  ASSERT_EQ(::stat(OutputFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// pam_wrapper's library (Debian's libpam-wrapper), or "" when it is missing.
std::string PamWrapperLibrary() {
  std::error_code error;
  for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", error)) {
    const std::filesystem::path library = dir.path() / "libpam_wrapper.so";
    if (std::filesystem::exists(library, error)) return library;
  }
  return "";
}

TEST_F(RunnerLogonTest, SessionThatCannotBeOpenedGivesProfileFailed) {
  const std::string pam_wrapper = PamWrapperLibrary();
  if (pam_wrapper.empty()) GTEST_SKIP() << "no libpam_wrapper.so (scripts/install-deps.sh)";
  // A service stack of the test's own, through pam_wrapper: the account
  // passes, its session fails.
  const std::string services = RunFile("pam.d");
  std::filesystem::create_directories(services);
  std::ofstream(services + "/velmora") << "auth required pam_permit.so\n"
                                          "account required pam_permit.so\n"
                                          "session required pam_deny.so\n";
  std::ofstream(services + "/other") << "auth required pam_deny.so\n";  // PAM's fallback
  std::string asan_options = "verify_asan_link_order=0";                // pam_wrapper is preloaded
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
  auto runner = std::make_unique<RunnerProcess>(
      false,
      std::vector<std::string>{"PATH=/usr/bin:/bin", "VX_REGISTRY_ROOT=" + folders_.registry_root(),
                               "LD_PRELOAD=" + pam_wrapper, "PAM_WRAPPER=1",
                               "PAM_WRAPPER_SERVICE_DIR=" + services,
                               // Deep binding does not go with the sanitizers;
                               // pam_wrapper reads this name for its own switch.
                               "UID_WRAPPER_DISABLE_DEEPBIND=1", "ASAN_OPTIONS=" + asan_options});
  protocol::StepStartReply reply;
  const StepStartRecord record = LogonRecord("/usr/bin/touch " + RunFile("marker"), "any");
  ASSERT_TRUE(runner->Start(record, &reply).ok());
  const std::string line =
      "***** Error - Command  \"/usr/bin/touch " + RunFile("marker") + "\"  PROFILE? RC=5 *****";
  const Expected final{"PROFILE?", 0, 99, '+', 4, "\r\n" + line + "\r\n\r\n"};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  End(*runner, final);
  EXPECT_FALSE(std::filesystem::exists(RunFile("marker")));
  // The console wraps the long line; its end is on the last row.
  EXPECT_NE(ReadWholeFile(OutputFile()).find("marker\"  PROFILE? RC=5 *****"), std::string::npos);
}

// A root runner, so that it may give stronger nice values than the user could.
TEST_F(RunnerLogonTest, PriorityCommandsReachEveryProcessOfTheStep) {
  StepStartRecord record =
      LogonRecord(WaitingStep("sleep 300 & echo $! > " + RunFile("child.tmp") + "; mv " +
                              RunFile("child.tmp") + " " + RunFile("child") + "; "),
                  Password());
  record.cpu_priority = 22;
  auto runner = Launch(record, /*drop=*/false);
  const pid_t step = StepPid();
  ASSERT_TRUE(Eventually([&] { return ::access(RunFile("child").c_str(), F_OK) == 0; }));
  const pid_t child = static_cast<pid_t>(std::stol(ReadWholeFile(RunFile("child"))));
  EXPECT_EQ(SchedulingOf(step), "1 0");
  EXPECT_EQ(SchedulingOf(child), "1 0");
  // The runner stays above every code its step can be given.
  EXPECT_EQ(SchedulingOf(runner->pid()), "-20 0");

  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  const struct {
    std::int32_t code;
    const char* scheduling;  // SCHED_OTHER is 0, SCHED_IDLE 5
  } steps[] = {{41, "-12 0"}, {3, "14 5"}, {57, "-19 0"}, {13, "7 0"}};
  for (const auto& c : steps) {
    ExpectAnswer(runner->Exchange(protocol::kCommandPriority, c.code), {"1", 258, 1, '+', 2, ""});
    EXPECT_EQ(SchedulingOf(step), c.scheduling) << "code " << c.code;
    EXPECT_EQ(SchedulingOf(child), c.scheduling) << "code " << c.code;
  }
  ExpectAnswer(runner->Exchange(protocol::kCommandGetPriority, 0), {"1", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandKill), {"999", 258, 1, '+', 2, ""});
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(step) && ProcessEnded(child); }));
  const Expected final{"STEP OK", 0, 1, '+', 4, KillLine(step)};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  End(*runner, final);
}

}  // namespace
}  // namespace vx::testing
