#include "engine/runner_link_set.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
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

protocol::StepStartRecord Record(std::int32_t task_no) {
  protocol::StepStartRecord record;
  record.user_name = "alice";
  record.task_name = "Backup";
  record.task_no = task_no;
  record.step_no = 1;
  record.command_text = "run " + std::to_string(task_no);
  return record;
}

// Answers in time on a loaded machine; never reached by a runner that answers.
constexpr LinkDeadlines kPatient{milliseconds(20000), milliseconds(20000), milliseconds(20000)};
// A deadline that the test means to run out for runners that do not answer,
// and that the runners that do answer meet on a loaded machine.
constexpr LinkDeadlines kShortAnswer{milliseconds(2000), milliseconds(20000), milliseconds(20000)};

class RunnerLinkSetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(PrepareServerProcess()); }

  // Starts the runner of the slot; its StepRC answers carry the slot.
  void Start(RunnerSlots& slots, int slot, std::string_view mode,
             std::vector<std::string> extra = {}) {
    ASSERT_TRUE(
        slots.link(slot).StartJobRunner(FakeLaunch(mode, std::move(extra)), Record(slot)).ok());
  }
};

// A held answer that only another runner's command releases comes in time
// only when that command was sent before the first answer was awaited.
TEST_F(RunnerLinkSetTest, EveryCommandIsSentBeforeAnyAnswerIsAwaited) {
  const HeldAnswers held("set_order");
  RunnerSlots slots(kPatient);
  Start(slots, 1, "late", {held.Environment()});
  Start(slots, 2, "normal", {held.ReleasedByCommand()});
  RunnerLinkSet set;
  set.Add(slots.link(1), MakeCommand("STAT"));
  set.Add(slots.link(2), MakeCommand("STAT"));
  const std::vector<LinkResult<Answer>> results = set.ExchangeAll();
  ASSERT_EQ(results.size(), 2u);
  for (int slot = 1; slot <= 2; ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(results[slot - 1].ok());
    EXPECT_EQ(results[slot - 1].value().status.step_rc, slot) << "each answer to its own slot";
  }
  EXPECT_EQ(set.size(), 0);
}

// A link added twice is asked twice, one command after the other: the
// second command is sent once the first is answered.
TEST_F(RunnerLinkSetTest, LinkAddedTwiceIsAskedInTurn) {
  RunnerSlots slots(kPatient);
  Start(slots, 1, "normal");
  Start(slots, 2, "normal");
  RunnerLinkSet set;
  set.Add(slots.link(1), MakeCommand("STAT"));
  set.Add(slots.link(2), MakeCommand("STAT"));
  set.Add(slots.link(1), MakeCommand("STAT"));
  const std::vector<LinkResult<Answer>> results = set.ExchangeAll();
  ASSERT_EQ(results.size(), 3u);
  const std::pair<int, std::int64_t> expected[] = {{1, 1}, {2, 1}, {1, 2}};  // slot, commands
  for (std::size_t n = 0; n < results.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(results[n].ok());
    EXPECT_EQ(results[n].value().status.step_rc, expected[n].first);
    EXPECT_EQ(results[n].value().status.user_time, expected[n].second);
  }
}

// Stopped runners give kTimeout and owe their answer, as PipeExchange would;
// the others answer in the same round, a final answer with its runner ended.
TEST_F(RunnerLinkSetTest, StoppedRunnersTimeOutWhileTheOthersAnswer) {
  constexpr int kRunners = 8;
  RunnerSlots slots(kShortAnswer);
  std::vector<pid_t> stopped;
  for (int slot = 1; slot <= kRunners; ++slot) {
    Start(slots, slot, "normal");
    if (slot % 3 == 0) {
      stopped.push_back(slots.link(slot).runner_pid());
      ASSERT_EQ(kill(stopped.back(), SIGSTOP), 0);
    }
  }
  RunnerLinkSet set;
  for (int slot = 1; slot <= kRunners; ++slot) {
    set.Add(slots.link(slot), MakeCommand(slot == 1 ? "END " : "STAT"));
  }
  const std::vector<LinkResult<Answer>> results = set.ExchangeAll();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kRunners));
  for (int slot = 1; slot <= kRunners; ++slot) {
    SCOPED_TRACE(slot);
    const LinkResult<Answer>& result = results[slot - 1];
    RunnerLink& link = slots.link(slot);
    if (slot % 3 == 0) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), LinkError::kTimeout);
      EXPECT_EQ(link.outstanding_answers(), 1);
      EXPECT_TRUE(link.has_runner());
      continue;
    }
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().status.step_rc, slot);
    if (slot == 1) {
      // "END " of a running step: the runner answers and goes on.
      EXPECT_EQ(result.value().status.status_text.substr(0, 3), "998");
    } else {
      EXPECT_EQ(result.value().status.phase, RunnerPhase::kStepRunning);
    }
  }
  // The owed answers arrive once the runners go on; the next round drops
  // them and the runners answer the new command.
  for (const pid_t pid : stopped) ASSERT_EQ(kill(pid, SIGCONT), 0);
  for (int slot = 3; slot <= kRunners; slot += 3) {
    SCOPED_TRACE(slot);
    slots.link(slot).set_deadlines(kPatient);
    LinkResult<Answer> again = LinkError::kTimeout;
    for (int attempt = 0; attempt < 100 && !again.ok(); ++attempt) {
      RunnerLinkSet retry;
      retry.Add(slots.link(slot), MakeCommand("STAT"));
      again = retry.ExchangeAll()[0];
      // While the late answer is on its way the round returns at once.
      if (!again.ok()) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().status.user_time, 2) << "the late first answer went to no one";
  }
}

// A final answer in a round is taken with the runner's end, which all the
// runners of the round await together.
TEST_F(RunnerLinkSetTest, FinalAnswersEndTheirRunners) {
  constexpr int kRunners = 4;
  RunnerSlots slots(kPatient);
  std::vector<pid_t> pids;
  for (int slot = 1; slot <= kRunners; ++slot) {
    Start(slots, slot, "probe");
    pids.push_back(slots.link(slot).runner_pid());
  }
  RunnerLinkSet set;
  for (int slot = 1; slot <= kRunners; ++slot) set.Add(slots.link(slot), MakeCommand("END "));
  const std::vector<LinkResult<Answer>> results = set.ExchangeAll();
  for (int slot = 1; slot <= kRunners; ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(results[slot - 1].ok());
    EXPECT_EQ(results[slot - 1].value().status.phase, RunnerPhase::kEnding);
    EXPECT_FALSE(results[slot - 1].value().runner_killed);
    EXPECT_FALSE(slots.link(slot).has_runner());
    EXPECT_EQ(waitpid(pids[slot - 1], nullptr, WNOHANG), -1) << "reaped by the link";
  }
}

}  // namespace
}  // namespace vx::engine
