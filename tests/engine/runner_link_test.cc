#include "engine/runner_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runner_slots.h"
#include "tests/support/fake_runner.h"
#include "tests/support/held_answers.h"

namespace vx::engine {
namespace {

using vx::testing::FakeLaunch;
using vx::testing::FakeRunnerPath;

using protocol::MakeCommand;
using protocol::RunnerPhase;
using std::chrono::milliseconds;
using vx::testing::HeldAnswers;

protocol::StepStartRecord Record(std::int32_t task_no, std::string command_text) {
  protocol::StepStartRecord record;
  record.user_name = "alice";
  record.task_name = "Backup";
  record.task_no = task_no;
  record.step_no = 1;
  record.command_text = std::move(command_text);
  return record;
}

// Deadlines for runners that are expected to answer: long enough for a
// loaded machine, never reached.
constexpr LinkDeadlines kPatient{milliseconds(20000), milliseconds(20000), milliseconds(20000)};
// Deadlines of which a test means to run out the short one.
constexpr LinkDeadlines kShortAnswer{milliseconds(200), milliseconds(20000), milliseconds(20000)};
constexpr LinkDeadlines kShortExit{milliseconds(20000), milliseconds(200), milliseconds(20000)};
constexpr LinkDeadlines kShortStart{milliseconds(20000), milliseconds(20000), milliseconds(500)};
// A short answer deadline, and an owed answer taken for a hang once it is
// as old as that deadline.
constexpr LinkDeadlines kShortHang{milliseconds(200), milliseconds(20000), milliseconds(20000), 3,
                                   milliseconds(200)};
// However a runner fails, the exchange that finds out returns before any
// of the long deadlines above could have run out: it waited on a short one.
constexpr milliseconds kFailureBound{10000};

int OpenFdCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// True when pid is no longer an unreaped child of this process.
bool IsReaped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

class RunnerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(PrepareServerProcess()); }
};

// One exchange of a scripted run and what it must give.
struct Exchange {
  std::string_view word;
  std::optional<LinkError> error;  // set: this failure instead of an answer
  RunnerPhase phase = RunnerPhase::kStepRunning;
  std::string_view status_text;
  std::string message;  // "{pid}" stands for the runner's process id
};

struct LinkCase {
  std::string_view name;
  std::string_view mode;
  LinkDeadlines deadlines;
  std::string command_text;
  std::optional<LinkError> start_error;
  std::vector<Exchange> exchanges;
  bool runner_killed_after_final = false;
};

// An exchange that must fail.
Exchange Fails(std::string_view word, LinkError error) {
  Exchange exchange;
  exchange.word = word;
  exchange.error = error;
  return exchange;
}

LinkResult<Answer> Exchange1(RunnerLink& link, std::string_view word) {
  return link.PipeExchange(MakeCommand(word));
}

std::vector<LinkCase> LinkCases() {
  const std::string big(8193, 'x');
  return {
      {"normal run",
       "normal",
       kPatient,
       "run this",
       std::nullopt,
       {{"STAT", {}, RunnerPhase::kStepRunning, "1", ""},
        {"END ", {}, RunnerPhase::kStepRunning, "998", ""},
        {"STAT", {}, RunnerPhase::kFinished, "STEP OK", "run this"},
        {"END ", {}, RunnerPhase::kEnding, "STEP OK", "run this"},
        Fails("STAT", LinkError::kBroken)}},
      {"kill in phase 2",
       "normal",
       kPatient,
       "run this",
       std::nullopt,
       {{"KILL", {}, RunnerPhase::kStepRunning, "999", ""},
        {"END ",
         {},
         RunnerPhase::kEnding,
         "STEP OK",
         "***** Task #{pid} KILLED on user request *****\r\nrun this"}}},
      {"answers in single bytes",
       "split",
       kPatient,
       "split me",
       std::nullopt,
       {{"STAT", {}, RunnerPhase::kStepRunning, "1", ""},
        {"END ", {}, RunnerPhase::kStepRunning, "998", ""},
        {"END ", {}, RunnerPhase::kEnding, "STEP OK", "split me"}}},
      {"8193-byte texts arrive whole",
       "normal",
       kPatient,
       big,
       std::nullopt,
       {{"END ", {}, RunnerPhase::kStepRunning, "998", ""},
        {"END ", {}, RunnerPhase::kEnding, "STEP OK", big}}},
      {"exit in the middle of an answer",
       "exit-mid-answer",
       kPatient,
       "",
       std::nullopt,
       {{"STAT", {}, RunnerPhase::kStepRunning, "1", ""},
        Fails("STAT", LinkError::kBroken),
        Fails("STAT", LinkError::kBroken)}},
      {"message length of 2^31-1",
       "huge-textlen",
       kPatient,
       "",
       std::nullopt,
       {Fails("STAT", LinkError::kProtocol), Fails("STAT", LinkError::kBroken)}},
      {"message length of -1",
       "negative-textlen",
       kPatient,
       "",
       std::nullopt,
       {Fails("STAT", LinkError::kProtocol), Fails("STAT", LinkError::kBroken)}},
      {"runner that reads no command",
       "ignores-commands",
       kShortAnswer,
       "",
       std::nullopt,
       {Fails("STAT", LinkError::kTimeout), Fails("STAT", LinkError::kTimeout)}},
      {"runner that reads no command reaches the hard limit",
       "ignores-commands",
       kShortHang,
       "",
       std::nullopt,
       {Fails("STAT", LinkError::kTimeout), Fails("STAT", LinkError::kHung),
        Fails("STAT", LinkError::kHung)}},
      {"runner that reads nothing",
       "never-reads",
       kShortStart,
       std::string(256 * 1024, 'c'),
       LinkError::kTimeout,
       {Fails("STAT", LinkError::kBroken)}},
      {"runner that stays after its final answer",
       "stays-after-end",
       kShortExit,
       "done",
       std::nullopt,
       {{"END ", {}, RunnerPhase::kStepRunning, "998", ""},
        {"END ", {}, RunnerPhase::kEnding, "STEP OK", "done"}},
       true},
  };
}

TEST_F(RunnerLinkTest, ScriptedRunners) {
  for (const LinkCase& c : LinkCases()) {
    SCOPED_TRACE(c.name);
    const int fds_before = OpenFdCount();
    pid_t pid = -1;
    {
      RunnerLink link;
      link.set_deadlines(c.deadlines);
      const auto started = link.StartJobRunner(FakeLaunch(c.mode), Record(42, c.command_text));
      ASSERT_EQ(started.ok(), !c.start_error.has_value());
      if (!started.ok()) {
        EXPECT_EQ(started.error(), *c.start_error);
        EXPECT_FALSE(link.has_runner());
      } else {
        EXPECT_EQ(started.value().reply_text, "Started ");
        pid = link.runner_pid();
      }
      for (const Exchange& e : c.exchanges) {
        SCOPED_TRACE(e.word);
        const auto asked = std::chrono::steady_clock::now();
        const auto result = Exchange1(link, e.word);
        ASSERT_EQ(result.ok(), !e.error.has_value());
        if (!result.ok()) {
          EXPECT_LT(std::chrono::steady_clock::now() - asked, kFailureBound);
          EXPECT_EQ(result.error(), *e.error);
          if (*e.error != LinkError::kTimeout) {
            EXPECT_FALSE(link.has_runner());
          }
          continue;
        }
        const protocol::PipeStatus& status = result.value().status;
        std::string message = e.message;
        if (const auto at = message.find("{pid}"); at != std::string::npos) {
          message.replace(at, 5, std::to_string(pid));
        }
        EXPECT_EQ(status.phase, e.phase);
        EXPECT_EQ(status.status_text.substr(0, e.status_text.size()), e.status_text);
        EXPECT_EQ(status.message, message);
        EXPECT_EQ(status.step_rc, 42);
        EXPECT_EQ(status.started, 1);
        if (e.phase == RunnerPhase::kEnding) {
          EXPECT_EQ(result.value().runner_killed, c.runner_killed_after_final);
          EXPECT_FALSE(link.has_runner());
        }
      }
    }
    if (pid > 0) {
      EXPECT_TRUE(IsReaped(pid));
    }
    EXPECT_EQ(OpenFdCount(), fds_before);
  }
}

TEST_F(RunnerLinkTest, MissingRunnerLeavesNothingBehind) {
  const int fds_before = OpenFdCount();
  RunnerLink link;
  RunnerLaunch missing{"/nonexistent/folder/VxJob", RunnerEnvironment()};
  EXPECT_FALSE(link.CreateRunnerProcess(missing));
  EXPECT_EQ(OpenFdCount(), fds_before);
  const auto started = link.StartJobRunner(missing, Record(1, "x"));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), LinkError::kNotStarted);
  EXPECT_FALSE(link.has_runner());
  EXPECT_EQ(OpenFdCount(), fds_before);
  EXPECT_EQ(Exchange1(link, "STAT").error(), LinkError::kBroken);
}

// Calls PipeExchange until it gives something other than kTimeout; with the
// late answer still awaited each call returns at once without writing.
LinkResult<Answer> ExchangeUntilAnswered(RunnerLink& link) {
  for (int attempt = 0;; ++attempt) {
    auto result = Exchange1(link, "STAT");
    if (result.ok() || result.error() != LinkError::kTimeout || attempt == 300) return result;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

TEST_F(RunnerLinkTest, LateAnswerIsDroppedAndTheLinkStaysInStep) {
  const HeldAnswers held("late");
  RunnerLink link;
  link.set_deadlines(kShortAnswer);
  ASSERT_TRUE(link.StartJobRunner(FakeLaunch("late", {held.Environment()}), Record(5, "")).ok());
  const auto first = Exchange1(link, "STAT");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), LinkError::kTimeout);
  EXPECT_EQ(link.outstanding_answers(), 1);
  // Still awaited: nothing is written, the caller is told again.
  const auto second = Exchange1(link, "STAT");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), LinkError::kTimeout);
  EXPECT_EQ(link.outstanding_answers(), 1);

  held.Release();
  const auto resynced = ExchangeUntilAnswered(link);
  ASSERT_TRUE(resynced.ok());
  // The runner's second command: the second call above wrote nothing, and
  // the late answer to the first went to no one.
  EXPECT_EQ(resynced.value().status.user_time, 2);
  EXPECT_EQ(link.outstanding_answers(), 0);
  EXPECT_EQ(Exchange1(link, "STAT").value().status.user_time, 3);
}

TEST_F(RunnerLinkTest, RunnerThatIsAlwaysLateIsKilledAfterThreeTimeoutsInARow) {
  const HeldAnswers held("slow");
  RunnerLink link;
  link.set_deadlines(kShortAnswer);
  ASSERT_TRUE(link.StartJobRunner(FakeLaunch("slow", {held.Environment()}), Record(6, "")).ok());
  const pid_t pid = link.runner_pid();
  // Each answer comes once its command has timed out; it is dropped when the
  // next command is sent, which times out again. The third such timeout
  // gives the runner up.
  std::vector<LinkError> errors;
  for (int exchange = 0; exchange < 4; ++exchange) {
    const auto result = Exchange1(link, "STAT");
    ASSERT_FALSE(result.ok()) << "an answer in time from a runner that is always late";
    errors.push_back(result.error());
    if (result.error() != LinkError::kTimeout) break;
    held.Release();
    ASSERT_TRUE(held.AwaitWritten());
  }
  EXPECT_EQ(errors,
            (std::vector<LinkError>{LinkError::kTimeout, LinkError::kTimeout, LinkError::kHung}));
  EXPECT_FALSE(link.has_runner());
  EXPECT_TRUE(IsReaped(pid));
}

TEST_F(RunnerLinkTest, AnswersStayWithTheirSlot) {
  const HeldAnswers held("lagging");
  RunnerSlots slots(kShortAnswer);
  RunnerLink& prompt = slots.link(1);
  RunnerLink& lagging = slots.link(2);
  prompt.set_deadlines(kPatient);
  ASSERT_TRUE(prompt.StartJobRunner(FakeLaunch("normal"), Record(11, "")).ok());
  ASSERT_TRUE(
      lagging.StartJobRunner(FakeLaunch("late", {held.Environment()}), Record(22, "")).ok());
  const std::vector<pid_t> pids = slots.RunnerPids();
  EXPECT_EQ(std::set<pid_t>(pids.begin(), pids.end()),
            (std::set<pid_t>{prompt.runner_pid(), lagging.runner_pid()}));

  EXPECT_EQ(Exchange1(lagging, "STAT").error(), LinkError::kTimeout);
  const auto from_prompt = Exchange1(prompt, "STAT");
  ASSERT_TRUE(from_prompt.ok());
  EXPECT_EQ(from_prompt.value().status.step_rc, 11);
  EXPECT_EQ(from_prompt.value().status.user_time, 1);

  held.Release();
  const auto from_lagging = ExchangeUntilAnswered(lagging);
  ASSERT_TRUE(from_lagging.ok());
  EXPECT_EQ(from_lagging.value().status.step_rc, 22);
  EXPECT_EQ(from_lagging.value().status.user_time, 2);
  EXPECT_EQ(Exchange1(prompt, "STAT").value().status.user_time, 2);
}

// Signals 32 and 33 in a /proc signal mask.
constexpr unsigned long long kGlibcInternalSignals = (1ull << 31) | (1ull << 32);

TEST_F(RunnerLinkTest, RunnerGetsOnlyItsPipesAndAMinimalEnvironment) {
  setenv("VX_REGISTRY_ROOT", "/tmp/vx-link-test-root", 1);
  setenv("DISPLAY", ":7", 1);
  setenv("XAUTHORITY", "/tmp/vx-link-test-xauth", 1);
  unsetenv("CUPS_SERVER");
  setenv("VX_LINK_TEST_PRIVATE", "must not pass", 1);
  // A descriptor without close-on-exec and a blocked signal in the server
  // must not reach the runner.
  const int leaky = open("/dev/null", O_RDONLY);
  sigset_t usr1;
  sigset_t saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &saved);

  RunnerLink link;
  link.set_deadlines(kPatient);
  const bool started = link.StartJobRunner(FakeLaunch("probe"), Record(3, "")).ok();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(leaky);
  unsetenv("VX_LINK_TEST_PRIVATE");
  ASSERT_TRUE(started);
  const auto answer = Exchange1(link, "STAT");
  ASSERT_TRUE(answer.ok());

  std::istringstream report(answer.value().status.message);
  std::vector<std::string> lines;
  std::set<std::string> environment;
  for (std::string line; std::getline(report, line);) {
    if (line.starts_with("env=")) {
      environment.insert(line.substr(4));
    } else {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "fds=0,1,2");
  EXPECT_EQ(lines[1], "fd2=/dev/null");
  EXPECT_EQ(lines[2], "leader=1");
  // glibc's posix_spawn leaves its own two internal signals (32 and 33)
  // ignored in every child; nothing that the server ignores reaches the runner.
  ASSERT_TRUE(lines[3].starts_with("SigIgn="));
  EXPECT_EQ(std::stoull(lines[3].substr(7), nullptr, 16) & ~kGlibcInternalSignals, 0u);
  EXPECT_EQ(lines[4], "SigBlk=0000000000000000");
  EXPECT_EQ(environment, (std::set<std::string>{
                             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                             "VX_REGISTRY_ROOT=/tmp/vx-link-test-root",
                             "DISPLAY=:7",
                             "XAUTHORITY=/tmp/vx-link-test-xauth",
                             "FAKE_VXJOB_MODE=probe",
                         }));
}

TEST_F(RunnerLinkTest, StartingAgainEndsThePreviousRunner) {
  RunnerLink link;
  link.set_deadlines(kPatient);
  ASSERT_TRUE(link.StartJobRunner(FakeLaunch("ignores-commands"), Record(1, "")).ok());
  const pid_t first = link.runner_pid();
  ASSERT_TRUE(link.StartJobRunner(FakeLaunch("normal"), Record(2, "")).ok());
  EXPECT_NE(link.runner_pid(), first);
  EXPECT_TRUE(IsReaped(first));
  EXPECT_EQ(Exchange1(link, "STAT").value().status.step_rc, 2);
}

TEST_F(RunnerLinkTest, OrphanedStepProcessesAreKilledAndReaped) {
  RunnerSlots slots(kPatient);
  RunnerLink& link = slots.link(1);
  ASSERT_TRUE(link.StartJobRunner(FakeLaunch("orphan"), Record(9, "")).ok());
  const auto stat = Exchange1(link, "STAT");
  ASSERT_TRUE(stat.ok());
  const pid_t orphan = static_cast<pid_t>(stat.value().status.kernel_time);
  ASSERT_GT(orphan, 0);
  // Known runners are left alone.
  EXPECT_EQ(ReapOrphans(slots.RunnerPids()), 0);
  EXPECT_TRUE(Exchange1(link, "STAT").ok());

  ASSERT_TRUE(Exchange1(link, "END ").ok());
  const auto final_answer = Exchange1(link, "END ");
  ASSERT_TRUE(final_answer.ok());
  ASSERT_EQ(final_answer.value().status.phase, RunnerPhase::kEnding);
  // The runner is gone; its leftover process has come to this process.
  ASSERT_EQ(kill(orphan, 0), 0);
  EXPECT_EQ(ReapOrphans(slots.RunnerPids()), 1);
  EXPECT_TRUE(IsReaped(orphan));
}

// A runner deaf to a closed input (stopped), whose step has left the
// runner's group: out of reach of a signal to that group.
struct StoppedRunner {
  pid_t runner = -1;
  pid_t step = -1;
  int step_fd = -1;  // a pidfd held on the step
};

void StartStoppedRunner(RunnerLink& link, StoppedRunner* started) {
  ASSERT_TRUE(link.StartJobRunner(FakeLaunch("orphan"), Record(9, "")).ok());
  const auto stat = Exchange1(link, "STAT");
  ASSERT_TRUE(stat.ok());
  const pid_t step = static_cast<pid_t>(stat.value().status.kernel_time);
  ASSERT_GT(step, 0);
  started->step = step;
  started->step_fd = static_cast<int>(syscall(SYS_pidfd_open, step, 0));
  ASSERT_GE(started->step_fd, 0);
  started->runner = link.runner_pid();
  ASSERT_GT(started->runner, 0) << "no runner: kill(-1) would stop every process";
  for (int tries = 0; tries < 10000 && getpgid(step) == started->runner; ++tries) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(getpgid(step), step);
  ASSERT_EQ(kill(started->runner, SIGSTOP), 0);
}

// The runner is reaped and its step has ended; the step, which came to
// this process (a subreaper), is reaped too.
void ExpectEndedWithItsStep(const StoppedRunner& ended) {
  EXPECT_TRUE(IsReaped(ended.runner));
  pollfd step_end{ended.step_fd, POLLIN, 0};
  EXPECT_EQ(poll(&step_end, 1, 10000), 1) << "the step outlived its runner";
  syscall(SYS_pidfd_send_signal, ended.step_fd, SIGKILL, nullptr, 0);
  waitpid(ended.step, nullptr, 0);
  close(ended.step_fd);
}

TEST_F(RunnerLinkTest, ClosingTheSlotEndsAStoppedRunnerWithItsStepInAnotherGroup) {
  RunnerSlots slots(kPatient);
  StoppedRunner started;
  ASSERT_NO_FATAL_FAILURE(StartStoppedRunner(slots.link(1), &started));
  slots.link(1).CloseSlot();
  ExpectEndedWithItsStep(started);
}

// Closing many slots at once ends every runner with its step and removes
// its note; a slot that holds no runner is passed over.
TEST_F(RunnerLinkTest, ClosingSlotsTogetherEndsEveryRunnerWithItsStep) {
  constexpr int kRunners = 3;
  const std::string runtime =
      ::testing::TempDir() + "close_slots_" + std::to_string(getpid()) + "/";
  std::filesystem::remove_all(runtime);
  std::filesystem::create_directories(runtime);
  RunnerSlots slots(kPatient, runtime);
  StoppedRunner started[kRunners];
  std::vector<RunnerLink*> links = {&slots.link(kRunners + 1)};  // holds no runner
  for (int n = 0; n < kRunners; ++n) {
    ASSERT_NO_FATAL_FAILURE(StartStoppedRunner(slots.link(n + 1), &started[n]));
    links.push_back(&slots.link(n + 1));
  }
  ASSERT_EQ(slots.records().List().size(), static_cast<std::size_t>(kRunners));
  CloseSlots(links);
  for (int n = 0; n < kRunners; ++n) {
    SCOPED_TRACE(n + 1);
    EXPECT_FALSE(slots.link(n + 1).has_runner());
    ExpectEndedWithItsStep(started[n]);
  }
  EXPECT_TRUE(slots.records().List().empty()) << "every note removed with its runner";
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace vx::engine
