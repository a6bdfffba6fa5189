/*
 * Ends running tasks by cancel, stop or loss of the runner, and checks what each end leaves in the
 * queue tables, the slot, the report and the server log. The fixture is itself the set of run-end
 * services: the code under test calls back into it, and it counts or records the calls or fails on
 * request. The usual order is MakeRunningTask, StartRunner, Context, then one call that ends the
 * run. Looping tests also need that end to free the slot, because StartRunner claims it again in
 * the next pass.
 */
#include "engine/running_cancel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/task_control.h"
#include "store/vx_error.h"
#include "support/temp_settings_store.h"
#include "support/engine_log.h"
#include "support/fake_runner.h"
#include "support/held_answers.h"
#include "support/sample_queue.h"

namespace vx::engine {
namespace {

using vx::testing::FakeLaunch;

using std::chrono::milliseconds;
constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;
// Has to agree with the JobIndex "1" that MakeRunningTask writes, since the task row and the
// claimed slot are tied together only by this number.
constexpr int kSlot = 1;

// The run-end services record what they were asked to do.
class RunningCancelTest : public ::testing::Test,
                          public RunReports,
                          public TaskStatusChange,
                          public RunRecords,
                          public RunFollowUp,
                          public TaskInfoFile {
 protected:
  void SetUp() override {
    MakeRunningTask("0");
    // These two weights shape a cancel's allowance: [3] is added to the task's Units to give the
    // unit limit, and [4] is the number of seconds from the clock's time to the deadline.
    ponder_[3] = 2.5;
    ponder_[4] = 60;
    slots_.set_max_run_jobs(2);
  }

  // A fresh queue whose one task runs step 1 of `steps` in slot 1.
  void MakeRunningTask(std::string rep_cancel, int steps = 1) {
    // Assigning fresh tables drops all rows of an earlier pass, so a test can call this in a loop.
    // The scripted answers (next_step_, clone_result_, failing_event_, status_change_fails_) are
    // not reset here and carry over unless the test sets them again.
    tables_ = QueueTables(settings_store_.settings());
    tables_.DefineColumns();
    testing::AddSampleTask(tables_, 42, "Nightly", steps);
    Set("Status", "Running");
    Set("JobIndex", "1");
    Set("CurStep", "0001");
    Set("Units", "000000010");
    Set("NIzv", "-1");
    Set("RepCancel", std::move(rep_cancel));
    closed_ = dependents_released_ = task_log_lines_ = clones_ = 0;
    events_.clear();
    log_.clear();
    // The cancel state outlives a run's end, and a leftover cancelling flag would make the next
    // KillRunningTask refuse the task.
    slots_.cancel_state(kSlot) = CancelState{};
  }

  void Set(std::string_view column, std::string value) {
    tables_.SetListValue(kTasks, key_, column, value);
  }
  std::string Task(std::string_view column) { return tables_.GetListValue(kTasks, key_, column); }
  // Step rows are keyed by the task key plus a suffix, so step 2 is found under key_ + "-Step2".
  std::string Step(std::string_view column, int step = 1) {
    return tables_.GetListValue(kSteps, key_ + "-Step" + std::to_string(step), column);
  }

  // A fake runner in slot 1; its final message is final_text.
  void StartRunner(std::string_view mode, const LinkDeadlines& deadlines = {},
                   std::vector<std::string> environment = {}, std::string final_text = "") {
    // Fails if the run before it did not give the slot back. A fatal assertion in a helper leaves
    // only the helper, so the test body would still go on.
    ASSERT_TRUE(slots_.ClaimTaskIndex(kSlot));
    slots_.link(kSlot).set_deadlines(deadlines);
    protocol::StepStartRecord record;
    record.user_name = "alice";
    record.task_name = "Nightly";
    record.task_no = 42;
    record.step_no = 1;
    // The command text carries final_text to the fake runner, which sends it back as its last
    // message; it then shows up as a "0:Data:" report event.
    record.command_text = std::move(final_text);
    RunnerLaunch launch = FakeLaunch(mode);
    // Added to the entries that FakeLaunch already chose for the mode, which stay in place.
    for (std::string& entry : environment) launch.environment.push_back(std::move(entry));
    ASSERT_TRUE(slots_.link(kSlot).StartJobRunner(launch, record).ok());
  }

  // Each service pointer leads back to this fixture, so calls made during a run's end land in the
  // overrides below, and server log lines land in log_.
  RunningCancelContext Context() {
    return {.tables = tables_,
            .slots = slots_,
            .ponder = ponder_,
            .clock = clock_,
            .run_end = {.reports = this, .status = this, .records = this, .info = this},
            .follow_up = this,
            .log = &server_log_};
  }

  void WriteRunEvent(std::string_view, std::string_view event, std::string_view text,
                     std::int32_t step, int) override {
    const std::string entry =
        std::to_string(step) + ":" + std::string(event) + ":" + std::string(text);
    // The throw comes before the entry is recorded, so a failing event leaves no trace in events_.
    // The empty default matches nothing, because an entry holds at least its two colons.
    if (entry == failing_event_) {
      throw VxError(kErrDeviceIo, "WriteTaskReport", "Device I/O error");
    }
    events_.push_back(entry);
  }
  void CopySlotFileToReport(int, std::string_view) override {}
  void CloseActiveReport(int) override { ++closed_; }
  // Accepts any change of status without looking at the old one; the tests check only the status
  // that remains.
  bool ChangeTaskStatus(std::string_view, std::string_view, std::string_view to) override {
    if (status_change_fails_) throw VxError(kErrDeviceIo, "ChangeTaskStatus", "Device I/O error");
    Set("Status", std::string(to));
    return true;
  }
  VxResult<NextStepResult> RunLaterStep(std::string_view, int) override { return next_step_(); }
  void MarkDependencyDone(std::string_view) override { ++dependents_released_; }
  void AppendTaskLog(std::string_view) override { ++task_log_lines_; }
  // Counts the attempt, not the success: clones_ is 1 even when clone_result_ holds an error.
  VxResult<std::string> CloneTaskEntry(std::string_view) override {
    ++clones_;
    return clone_result_;
  }
  bool WriteTaskInfoFile(std::string_view) override { return true; }

  // How often the server log says that the task's series ends, and why.
  long SeriesEnds(const std::string& why) const {
    // Compares whole lines, so a different reason, or extra text around it, counts as zero.
    return std::count(log_.begin(), log_.end(),
                      "Task (" + key_ + ") will not be executed again because " + why + ".");
  }

  // The shared end state of a cancelled or lost run with return code 99, its report closed and its
  // log line written exactly once. A stop keeps the old JobRC and a cancel at RC 00 keeps 00, so
  // their tests check the cells themselves.
  void ExpectCancelledRunEnded() {
    EXPECT_EQ(Task("Status"), kStatusCompleteCancelled);
    EXPECT_EQ(Task("JobIndex"), "");
    EXPECT_EQ(Task("JobRC"), "99");
    EXPECT_EQ(Step("StepStatus"), kStepCompleteCancelled);
    EXPECT_EQ(Step("StepRC"), "99");
    EXPECT_FALSE(slots_.IsTaken(kSlot));
    EXPECT_FALSE(slots_.link(kSlot).has_runner());
    EXPECT_EQ(closed_, 1);
    EXPECT_EQ(task_log_lines_, 1);
  }

  std::string key_ = testing::SampleTaskKey(42, "Nightly");
  // Members are built in the order of their declaration: the store has to precede the tables that
  // read its settings, and log_ the recorder that refers to it.
  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables_{settings_store_.settings()};
  RunnerSlots slots_;
  PonderWeights ponder_{};
  std::vector<std::string> log_;
  testing::RecordingLog server_log_{log_};
  // Stands still unless a test moves it, so deadlines can be compared for equality.
  FakeClock clock_{kZeroDate};
  std::vector<std::string> events_;
  int closed_ = 0;
  int dependents_released_ = 0;
  int task_log_lines_ = 0;
  int clones_ = 0;
  // What a clone gives: the next run's key, or why it could not be queued.
  VxResult<std::string> clone_result_ = std::string("000043-Nightly");
  // The step selection of a cleanup step.
  std::function<NextStepResult()> next_step_ = [] { return NextStepResult::kNoStep; };
  // The report event ("step:event:text") whose writing fails.
  std::string failing_event_;
  bool status_change_fails_ = false;
};

TEST_F(RunningCancelTest, CancelAnsweredByRunnerEndsLastStepAndSetsAllowance) {
  StartRunner("normal");
  RunningCancelContext ctx = Context();
  ASSERT_TRUE(KillRunningTask(ctx, key_)) << (log_.empty() ? "" : log_[0]);
  ExpectCancelledRunEnded();
  // Still readable although the slot has been released by now.
  const CancelState& cancel = slots_.cancel_state(kSlot);
  EXPECT_TRUE(cancel.cancelling);
  EXPECT_EQ(cancel.unit_limit, 12);  // 10 + 2.5 rounded half to even
  EXPECT_EQ(cancel.deadline, kZeroDate + std::chrono::seconds(60));
  EXPECT_EQ(dependents_released_, 0);  // JobRC 99 is above MaxRC 08
  EXPECT_EQ(clones_, 1);               // a cancel repeats the task whatever RepCancel says
  ASSERT_GE(events_.size(), 4u);
  // The check starts at index 1 because the runner's own final message comes first; the
  // late-answer test below looks at that entry.
  EXPECT_EQ(events_[1], "0:Data:\r\nCancelling...");
  EXPECT_EQ(events_[2], "1:Complete - Cancelled:");
  EXPECT_EQ(events_[3], "0:Data:\r\nSearching for cleanup steps...");
}

// A cancel repeats a task whose Task RC is above 0; at RC 0 the series ends,
// and the server log says so beside the report.
TEST_F(RunningCancelTest, CancelAtTaskRcZeroEndsTheSeries) {
  // RepCancel "1" makes the result telling: even a task that asks to be repeated is not cloned
  // when it is cancelled at RC 00. That code also stays 00, where the 01 of the test above became
  // 99.
  MakeRunningTask("1");
  Set("JobRC", "00");
  StartRunner("normal");
  RunningCancelContext ctx = Context();
  ASSERT_TRUE(KillRunningTask(ctx, key_));
  EXPECT_EQ(Task("JobRC"), "00");
  EXPECT_EQ(clones_, 0);
  EXPECT_EQ(dependents_released_, 1);
  EXPECT_EQ(SeriesEnds("it was cancelled with Task RC = 0"), 1);
}

TEST_F(RunningCancelTest, CancelLeavesHeldOrCancellingTaskAlone) {
  RunningCancelContext ctx = Context();
  Set("Status", "Running - Hold");
  EXPECT_FALSE(KillRunningTask(ctx, key_));
  Set("Status", "Running");
  // Stands for a cancel already under way, so the second refusal comes from the slot's state and
  // not from the task's status.
  slots_.cancel_state(kSlot).cancelling = true;
  EXPECT_FALSE(KillRunningTask(ctx, key_));
  EXPECT_EQ(Task("Status"), "Running");
}

TEST_F(RunningCancelTest, RunnerIgnoringKillIsKilledAndRunEndsAbandoned) {
  // A lost runner ends the run with 99 whatever JobRC was, an end the task
  // with 0 included.
  for (const char* job_rc : {"01", "00"}) {
    SCOPED_TRACE(job_rc);
    MakeRunningTask("0");
    Set("JobRC", job_rc);
    log_.clear();
    StartRunner("ignores-commands",
                LinkDeadlines{milliseconds(200), milliseconds(200), milliseconds(10000)});
    RunningCancelContext ctx = Context();
    // The call still succeeds, since the run did end, but by the rules for a lost runner:
    // RepCancel "0" now prevents the clone, and a JobRC of 00 gives way to 99. A cancel that the
    // runner answers does neither.
    ASSERT_TRUE(KillRunningTask(ctx, key_));
    ExpectCancelledRunEnded();
    EXPECT_EQ(dependents_released_, 0);
    EXPECT_EQ(clones_, 0);  // RepCancel "0"
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_[0].find("slot 1"), std::string::npos);
  }
}

// The shutdown's stop meets a runner that answers nothing: the deadlines
// bound the wait, the runner is killed and the run ends all the same.
TEST_F(RunningCancelTest, ShutdownStopOfARunnerIgnoringKillEndsTheRunWithinTheDeadlines) {
  MakeRunningTask("0");
  StartRunner("ignores-commands",
              LinkDeadlines{milliseconds(200), milliseconds(200), milliseconds(10000)});
  // Taken before the stop, because afterwards the link has no runner to ask.
  const pid_t runner = slots_.link(kSlot).runner_pid();
  RunningCancelContext ctx = Context();
  (void)StopRunningTask(ctx, key_);
  EXPECT_EQ(Task("Status"), kStatusCompleteCancelled);
  EXPECT_EQ(Task("JobIndex"), "");
  EXPECT_FALSE(slots_.IsTaken(kSlot));
  EXPECT_FALSE(slots_.link(kSlot).has_runner());
  // Signal 0 delivers nothing and only tests whether the process exists. An ended child that
  // nobody has waited for would still be found, so this also proves that the runner was reaped.
  EXPECT_NE(::kill(runner, 0), 0) << "the runner still lives";
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_[0].find("slot 1"), std::string::npos) << log_[0];
}

// The state letter of /proc/<pid>/stat; '?' when it cannot be read.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The second field is the program name in parentheses, which may itself hold blanks or
  // parentheses, so the last ')' is the reliable mark. In "12 (a) b) Z 1" the state Z stands two
  // characters after it.
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST_F(RunningCancelTest, KillMetByALateFinalAnswerTakesItAndSendsNoEnd) {
  // Keeps the fake runner's final answer back until Release, so the order of timeout and answer
  // does not depend on the machine's speed.
  const vx::testing::HeldAnswers held("final");
  StartRunner("late", LinkDeadlines{milliseconds(5000), milliseconds(5000), milliseconds(10000)},
              {held.Environment(), "FAKE_VXJOB_HELD_ANSWER=2"}, "runner text");
  RunnerLink& link = slots_.link(kSlot);
  const pid_t runner = link.runner_pid();
  // The step ends; the "END " that asks for its final answer times out, and
  // the answer arrives after that: the runner has ended.
  ASSERT_TRUE(link.PipeExchange(protocol::MakeCommand(protocol::kCommandEnd)).ok());
  // Shortened only now: the start and the first exchange had ample time, while the held answer is
  // sure to miss 50 ms.
  link.set_deadlines(LinkDeadlines{milliseconds(50), milliseconds(5000), milliseconds(10000)});
  ASSERT_EQ(link.PipeExchange(protocol::MakeCommand(protocol::kCommandEnd)).error(),
            LinkError::kTimeout);
  held.Release();
  // Waits up to 10 seconds (1000 times 10 ms) for the zombie state: the runner has exited, but its
  // parent, this process, has not yet collected it. The kill below therefore meets a finished
  // runner whose answer is still unread.
  for (int i = 0; i < 1000 && ProcessState(runner) != 'Z'; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(ProcessState(runner), 'Z');

  RunningCancelContext ctx = Context();
  ASSERT_TRUE(KillRunningTask(ctx, key_));
  ExpectCancelledRunEnded();
  EXPECT_TRUE(log_.empty()) << log_[0];  // no lost runner
  EXPECT_EQ(events_.at(0), "0:Data:runner text");
  // Repeated despite RepCancel "0", so this counts as an answered cancel and not as a lost runner.
  EXPECT_EQ(clones_, 1);
}

TEST_F(RunningCancelTest, CleanupStepThatCannotStartEndsTheRunAsAFailedStart) {
  for (const char* rep_cancel : {"1", "0"}) {
    SCOPED_TRACE(rep_cancel);
    MakeRunningTask(rep_cancel, 2);
    StartRunner("normal");
    next_step_ = [this] {
      Set("CurStep", "0002");  // as the step selection leaves it
      return NextStepResult::kStartFailed;
    };
    RunningCancelContext ctx = Context();
    ASSERT_TRUE(KillRunningTask(ctx, key_));
    ExpectCancelledRunEnded();
    // ExpectCancelledRunEnded looks at step 1 only; the step that failed to start has to be closed
    // in the same way.
    EXPECT_EQ(Step("StepStatus", 2), kStepCompleteCancelled);
    EXPECT_EQ(Step("StepRC", 2), "99");
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "0:Data:\r\nStep 2 could not be started."),
              1);
    EXPECT_EQ(dependents_released_, 0);
    EXPECT_EQ(clones_, std::string_view(rep_cancel) == "1" ? 1 : 0);
    // Either the task is cloned or the log says that its series ends, never both: one clone
    // expects 0 lines, no clone expects 1.
    EXPECT_EQ(SeriesEnds("a step of its run could not be started"), 1 - clones_);
  }
}

TEST_F(RunningCancelTest, RunWhoseEndFailsHalfwayGivesItsSlotBack) {
  enum class End { kKill, kStop, kAbandon };
  struct Case {
    const char* title;
    End end;
    const char* failing_event;
    bool status_change_fails;
    const char* cur_step;
  } const cases[] = {
      {"kill: a report fails", End::kKill, "1:Complete - Cancelled:", false, "0001"},
      {"stop: a report fails", End::kStop, "1:Complete - Cancelled:", false, "0001"},
      {"stop: CurStep unreadable", End::kStop, "", false, "x"},
      {"abandon: the status change fails", End::kAbandon, "", true, "0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    MakeRunningTask("1");
    // An "x" in place of the step number makes the stop fail on the task row itself, without any
    // service throwing.
    Set("CurStep", c.cur_step);
    log_.clear();
    StartRunner("normal");
    failing_event_ = c.failing_event;
    status_change_fails_ = c.status_change_fails;
    RunningCancelContext ctx = Context();
    // Starts as true so that the false expected below can only come from the call.
    bool ended = true;
    switch (c.end) {
      case End::kKill:
        ended = KillRunningTask(ctx, key_);
        break;
      case End::kStop:
        ended = StopRunningTask(ctx, key_);
        break;
      case End::kAbandon:
        ended = AbandonRunner(ctx, key_, kSlot, LinkError::kBroken);
        break;
    }
    // False reports the failure, yet the slot, the runner, the task row and the report must all be
    // cleaned up.
    EXPECT_FALSE(ended);
    EXPECT_FALSE(log_.empty());
    EXPECT_FALSE(slots_.IsTaken(kSlot));
    EXPECT_FALSE(slots_.link(kSlot).has_runner());
    EXPECT_EQ(Task("JobIndex"), "");
    // While the flag is set ChangeTaskStatus throws before it writes, so in the abandon case this
    // status has to reach the table without that service.
    EXPECT_EQ(Task("Status"), kStatusCompleteCancelled);
    EXPECT_EQ(closed_, 1);
  }
}

TEST_F(RunningCancelTest, StopEndsRunWithoutRcChangeAndClonesOnlyWithRepCancel) {
  for (const std::string rep_cancel : {"1", "0"}) {
    MakeRunningTask(rep_cancel);
    StartRunner("normal");
    RunningCancelContext ctx = Context();
    ASSERT_TRUE(StopRunningTask(ctx, key_));
    EXPECT_EQ(Task("Status"), kStatusCompleteCancelled);
    // The value the sample task began with: a stop leaves the task's return code as it was.
    EXPECT_EQ(Task("JobRC"), "01");
    EXPECT_EQ(Step("StepStatus"), kStepCompleteCancelled);
    EXPECT_FALSE(slots_.IsTaken(kSlot));
    EXPECT_FALSE(slots_.link(kSlot).has_runner());
    EXPECT_EQ(dependents_released_, 0);
    EXPECT_EQ(clones_, rep_cancel == "1" ? 1 : 0) << rep_cancel;
    EXPECT_EQ(SeriesEnds("it was stopped"), 1 - clones_) << rep_cancel;
  }
}

// Every end of a run that queues the task's next run logs the end of the
// series, with the reason, when that run cannot be queued.
TEST_F(RunningCancelTest, RunEndWhoseNextRunCannotBeQueuedEndsTheSeriesInTheLog) {
  // Serves both as the text of the clone's error and as the expected reason, so the error's
  // message must reach the log line unaltered.
  const std::string why = "its next run could not be queued: Key is not unique in collection";
  struct Case {
    const char* title;
    int steps;
    NextStepResult cleanup;
    std::function<bool(RunningCancelContext&)> end;
  };
  const Case cases[] = {
      {"cancel", 1, NextStepResult::kNoStep,
       [this](RunningCancelContext& ctx) { return KillRunningTask(ctx, key_); }},
      {"cancel whose cleanup step cannot start", 2, NextStepResult::kStartFailed,
       [this](RunningCancelContext& ctx) { return KillRunningTask(ctx, key_); }},
      {"stop", 1, NextStepResult::kNoStep,
       [this](RunningCancelContext& ctx) { return StopRunningTask(ctx, key_); }},
      {"lost runner", 1, NextStepResult::kNoStep,
       [this](RunningCancelContext& ctx) {
         return AbandonRunner(ctx, key_, kSlot, LinkError::kBroken);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    MakeRunningTask("1", c.steps);
    StartRunner("normal");
    clone_result_ = VxError(kErrKeyNotUnique, "CloneTaskEntry", why);
    // Captures c by value because next_step_ belongs to the fixture and outlives this loop.
    next_step_ = [this, c] {
      if (c.cleanup == NextStepResult::kStartFailed) Set("CurStep", "0002");
      return c.cleanup;
    };
    RunningCancelContext ctx = Context();
    // The run's end succeeds although the next run could not be queued; the failure shows only in
    // the log.
    ASSERT_TRUE(c.end(ctx));
    EXPECT_EQ(Task("Status"), kStatusCompleteCancelled);
    EXPECT_EQ(clones_, 1);
    EXPECT_EQ(SeriesEnds(why), 1);
  }
}

TEST_F(RunningCancelTest, LostRunnerIsReportedAsHungOrDead) {
  struct Case {
    LinkError error;
    std::string_view text;
  } const cases[] = {
      {LinkError::kBroken, "The runner of slot 1 ended before its step was finished."},
      {LinkError::kHung, "The runner of slot 1 did not answer within its deadline and was ended."},
      {LinkError::kTimeout,
       "The runner of slot 1 did not answer within its deadline and was ended."},
      {LinkError::kProtocol,
       "The runner of slot 1 sent an answer the protocol does not allow and was ended."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A series that goes on: the run's end logs nothing beside the loss.
    MakeRunningTask("1");
    log_.clear();
    StartRunner("normal");
    RunningCancelContext ctx = Context();
    ASSERT_TRUE(AbandonRunner(ctx, key_, kSlot, c.error));
    // The same sentence goes to two places: the report gets it after a line break, the server log
    // after the task's key.
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "0:Data:\r\n" + std::string(c.text)), 1);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "Task (" + key_ + "): " + std::string(c.text));
  }
}

TEST_F(RunningCancelTest, RunnerKilledMidStepIsAbandoned) {
  struct Case {
    std::string rep_cancel;
    int clones;
  };
  for (const Case& c : {Case{"1", 1}, Case{"0", 0}}) {
    MakeRunningTask(c.rep_cancel);
    StartRunner("normal");
    // Here the process really dies before AbandonRunner is called, whereas the other abandon tests
    // only claim a loss while the runner lives.
    const pid_t runner_pid = slots_.link(kSlot).runner_pid();
    ASSERT_GT(runner_pid, 0) << "no runner: kill(-1) would end every process";
    ASSERT_EQ(::kill(runner_pid, SIGKILL), 0);
    RunningCancelContext ctx = Context();
    ASSERT_TRUE(AbandonRunner(ctx, key_, kSlot, LinkError::kBroken));
    ExpectCancelledRunEnded();
    EXPECT_EQ(dependents_released_, 0);
    EXPECT_EQ(clones_, c.clones) << c.rep_cancel;
    EXPECT_EQ(SeriesEnds("its runner was lost"), 1 - c.clones) << c.rep_cancel;
  }
}

}  // namespace
}  // namespace vx::engine
