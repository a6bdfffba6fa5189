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
// A deadline that the test means to run out, given only to runners that do
// not answer: one that answers is never raced against it.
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
  RunnerSlots slots(kPatient);
  std::vector<pid_t> stopped;
  for (int slot = 1; slot <= kRunners; ++slot) {
    Start(slots, slot, "normal");
    if (slot % 3 == 0) {
      slots.link(slot).set_deadlines(kShortAnswer);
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

// A round that goes on without late answers: the runners that answer are
// served, a stopped one is left owing without its answer deadline being
// waited out, asked nothing while it owes, and read in step once it answers.
TEST_F(RunnerLinkSetTest, RoundGoesOnWithoutAStoppedRunner) {
  constexpr int kRunners = 4;
  constexpr int kStopped = 3;
  // The round's wait is the one the stopped runner runs out; the others'
  // is never reached, so they are not raced against it. Nothing else is
  // ever reached either.
  const LinkDeadlines patient{.answer = std::chrono::minutes(10),
                              .runner_exit = milliseconds(20000),
                              .start = milliseconds(20000),
                              .timeouts_until_hung = 3,
                              .hung_answer = std::chrono::minutes(10),
                              .round_answer = std::chrono::minutes(10)};
  LinkDeadlines short_round = patient;
  short_round.round_answer = milliseconds(2000);
  RunnerSlots slots(patient);
  for (int slot = 1; slot <= kRunners; ++slot) Start(slots, slot, "normal");
  slots.link(kStopped).set_deadlines(short_round);
  const pid_t stopped = slots.link(kStopped).runner_pid();
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  const auto round = [&slots] {
    RunnerLinkSet set(AnswerWait::kRound);
    for (int slot = 1; slot <= kRunners; ++slot) set.Add(slots.link(slot), MakeCommand("STAT"));
    return set.ExchangeAll();
  };

  for (int asked = 1; asked <= 2; ++asked) {
    SCOPED_TRACE(asked);
    const std::vector<LinkResult<Answer>> results = round();
    for (int slot = 1; slot <= kRunners; ++slot) {
      SCOPED_TRACE(slot);
      const LinkResult<Answer>& result = results[slot - 1];
      if (slot == kStopped) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), LinkError::kTimeout);
        EXPECT_EQ(slots.link(slot).outstanding_answers(), 1);
        EXPECT_EQ(slots.link(slot).timeouts_in_a_row(), 0) << "the answer deadline was waited out";
        EXPECT_TRUE(slots.link(slot).has_runner());
      } else {
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value().status.step_rc, slot);
        EXPECT_EQ(result.value().status.user_time, asked);
      }
    }
  }

  // Going on, it answers the one STAT it was sent, which answers the STAT
  // asked once it is in; the next round asks it anew.
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  LinkResult<Answer> owed = LinkError::kTimeout;
  for (int attempt = 0; attempt < 400 && !owed.ok(); ++attempt) {
    owed = round()[kStopped - 1];
    if (!owed.ok()) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(owed.ok());
  EXPECT_EQ(owed.value().status.user_time, 1) << "the answer to the first command";
  EXPECT_EQ(slots.link(kStopped).outstanding_answers(), 0);
  const LinkResult<Answer> next = round()[kStopped - 1];
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().status.user_time, 2) << "the answer to the second command";
}

// An owed answer goes only where it belongs: a late answer to another word
// is dropped and the STAT asked then gets its own; a late final answer
// still ends the run.
TEST_F(RunnerLinkSetTest, OwedAnswerIsReadOnlyAsTheAnswerToItsCommand) {
  struct Case {
    const char* first;  // left owing
    const char* mode;
    RunnerPhase phase;           // of the answer to the STAT that follows
    std::int64_t commands_seen;  // by the runner at that answer
  } const cases[] = {
      {"STAT", "late", RunnerPhase::kStepRunning, 1},
      {"DIAG", "late", RunnerPhase::kStepRunning, 2},
      {"END ", "probe", RunnerPhase::kEnding, 1},
  };
  const LinkDeadlines deadlines{.answer = std::chrono::minutes(10),
                                .runner_exit = milliseconds(20000),
                                .start = milliseconds(20000),
                                .timeouts_until_hung = 3,
                                .hung_answer = std::chrono::minutes(10),
                                .round_answer = milliseconds(0)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const HeldAnswers held("owed");
    RunnerSlots slots(deadlines);
    Start(slots, 1, c.mode, {held.Environment(), "FAKE_VXJOB_HELD_ANSWER=1"});
    RunnerLink& link = slots.link(1);
    if (std::string_view(c.mode) == "probe") {
      // The probe runner holds no answer: it is stopped instead.
      ASSERT_EQ(kill(link.runner_pid(), SIGSTOP), 0);
    }
    const auto ask = [&link](const char* word) {
      RunnerLinkSet set(AnswerWait::kRound);
      set.Add(link, MakeCommand(word));
      return set.ExchangeAll()[0];
    };
    const LinkResult<Answer> first = ask(c.first);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), LinkError::kTimeout);
    EXPECT_EQ(link.outstanding_answers(), 1);

    if (std::string_view(c.mode) == "probe") {
      ASSERT_EQ(kill(link.runner_pid(), SIGCONT), 0);
    } else {
      held.Release();
      ASSERT_TRUE(held.AwaitWritten());
    }
    LinkResult<Answer> status = LinkError::kTimeout;
    for (int attempt = 0; attempt < 400 && !status.ok(); ++attempt) {
      status = ask("STAT");
      if (!status.ok()) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value().status.phase, c.phase);
    if (c.phase != RunnerPhase::kEnding) {
      EXPECT_EQ(status.value().status.user_time, c.commands_seen);
      EXPECT_EQ(status.value().status.status_text.substr(0, 1), "1") << "a STAT's own code";
    } else {
      EXPECT_FALSE(link.has_runner()) << "the final answer ended the link";
    }
  }
}

// A runner left owing is still judged by its answer deadline: a deadline
// that runs out while the answer is owed is a timeout, and three in a row
// give it up as hung, as they do when each is waited out.
TEST_F(RunnerLinkSetTest, OwedAnswersPastTheirDeadlineCountTowardTheHungRule) {
  const HeldAnswers held("always_owed");
  const LinkDeadlines deadlines{.answer = milliseconds(1000),
                                .runner_exit = milliseconds(20000),
                                .start = milliseconds(20000),
                                .timeouts_until_hung = 3,
                                .hung_answer = std::chrono::minutes(10),
                                .round_answer = milliseconds(0)};
  RunnerSlots slots(deadlines);
  Start(slots, 1, "slow", {held.Environment()});
  RunnerLink& link = slots.link(1);
  const pid_t pid = link.runner_pid();
  const auto ask = [&link] {
    RunnerLinkSet set(AnswerWait::kRound);
    set.Add(link, MakeCommand("STAT"));
    return set.ExchangeAll()[0];
  };
  std::vector<LinkError> counted;  // the result of each round that counted a timeout
  for (int missed = 1; missed <= 3; ++missed) {
    SCOPED_TRACE(missed);
    // The round goes on at once and the answer is owed; rounds while the
    // deadline has not run out change nothing.
    LinkResult<Answer> result = ask();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(link.timeouts_in_a_row(), missed - 1);
    for (int attempt = 0; attempt < 400 && link.timeouts_in_a_row() < missed && link.has_runner();
         ++attempt) {
      std::this_thread::sleep_for(milliseconds(50));
      result = ask();
      ASSERT_FALSE(result.ok());
    }
    counted.push_back(result.error());
    if (!link.has_runner()) break;
    // The late answer comes; it is dropped at the next command, which is
    // owed again.
    held.Release();
    ASSERT_TRUE(held.AwaitWritten());
  }
  EXPECT_EQ(counted,
            (std::vector<LinkError>{LinkError::kTimeout, LinkError::kTimeout, LinkError::kHung}));
  EXPECT_FALSE(link.has_runner());
  EXPECT_EQ(link.HowLost(), LinkError::kHung);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped by the link";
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
