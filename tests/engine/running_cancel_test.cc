#include "engine/running_cancel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/task_control.h"
#include "support/sample_queue.h"

namespace vx::engine {
namespace {

using std::chrono::milliseconds;
constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;
constexpr int kSlot = 1;

RunnerLaunch FakeLaunch(std::string_view mode) {
  const char* path = std::getenv("FAKE_VXJOB");
  RunnerLaunch launch{path != nullptr ? path : FAKE_VXJOB_PATH, RunnerEnvironment()};
  launch.environment.push_back("FAKE_VXJOB_MODE=" + std::string(mode));
  return launch;
}

class RunningCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeRunningTask("0");
    ponder_[3] = 2.5;
    ponder_[4] = 60;
    slots_.set_max_run_jobs(2);
  }

  // A fresh queue whose one task runs its only step in slot 1.
  void MakeRunningTask(std::string rep_cancel) {
    tables_ = QueueTables();
    tables_.DefineColumns();
    testing::AddSampleTask(tables_, 42, "Nightly", 1);
    Set("Status", "Running");
    Set("JobIndex", "1");
    Set("CurStep", "0001");
    Set("Units", "000000010");
    Set("NIzv", "-1");
    Set("RepCancel", std::move(rep_cancel));
    closed_ = dependents_released_ = task_log_lines_ = clones_ = 0;
  }

  void Set(std::string_view column, std::string value) {
    tables_.SetListValue(kTasks, key_, column, value);
  }
  std::string Task(std::string_view column) { return tables_.GetListValue(kTasks, key_, column); }
  std::string Step(std::string_view column) {
    return tables_.GetListValue(kSteps, key_ + "-Step1", column);
  }

  void StartRunner(std::string_view mode, const LinkDeadlines& deadlines = {}) {
    ASSERT_TRUE(slots_.ClaimTaskIndex(kSlot));
    slots_.link(kSlot).set_deadlines(deadlines);
    protocol::StepStartRecord record;
    record.user_name = "alice";
    record.task_name = "Nightly";
    record.task_no = 42;
    record.step_no = 1;
    ASSERT_TRUE(slots_.link(kSlot).StartJobRunner(FakeLaunch(mode), record).ok());
  }

  RunningCancelContext Context() {
    RunningCancelContext ctx{tables_, slots_, ponder_, [] { return kZeroDate; },
                             [this](std::string_view m) { log_.emplace_back(m); }, {}};
    RunningCancelHooks& h = ctx.hooks;
    h.write_report = [this](std::string_view, std::string_view event, std::string_view text,
                            std::int32_t step, int) {
      events_.push_back(std::to_string(step) + ":" + std::string(event) + ":" + std::string(text));
    };
    h.copy_slot_file_to_report = [](int, std::string_view) {};
    h.close_active_report = [this](int) { ++closed_; };
    h.change_task_status = [this](std::string_view, std::string_view, std::string_view to) {
      Set("Status", std::string(to));
      return true;
    };
    h.run_next_step = [](std::string_view, int) { return false; };
    h.mark_dependency_done = [this](std::string_view) { ++dependents_released_; };
    h.append_task_log = [this](std::string_view) { ++task_log_lines_; };
    h.clone_task_entry = [this](std::string_view) { ++clones_; };
    h.write_task_info_file = [](std::string_view) {};
    return ctx;
  }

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
  QueueTables tables_;
  RunnerSlots slots_;
  PonderWeights ponder_{};
  std::vector<std::string> log_;
  std::vector<std::string> events_;
  int closed_ = 0;
  int dependents_released_ = 0;
  int task_log_lines_ = 0;
  int clones_ = 0;
};

TEST_F(RunningCancelTest, CancelAnsweredByRunnerEndsLastStepAndSetsAllowance) {
  StartRunner("normal");
  RunningCancelContext ctx = Context();
  ASSERT_TRUE(KillRunningTask(ctx, key_)) << (log_.empty() ? "" : log_[0]);
  ExpectCancelledRunEnded();
  const CancelState& cancel = slots_.cancel_state(kSlot);
  EXPECT_TRUE(cancel.cancelling);
  EXPECT_EQ(cancel.unit_limit, 12);  // 10 + 2.5 rounded half to even
  EXPECT_EQ(cancel.deadline, kZeroDate + std::chrono::seconds(60));
  EXPECT_EQ(dependents_released_, 0);  // JobRC 99 is above MaxRC 08
  EXPECT_EQ(clones_, 1);               // a cancel repeats the task whatever RepCancel says
  ASSERT_GE(events_.size(), 4u);
  EXPECT_EQ(events_[1], "0:Data:\r\nCancelling...");
  EXPECT_EQ(events_[2], "1:Complete - Cancelled:");
  EXPECT_EQ(events_[3], "0:Data:\r\nSearching for cleanup steps...");
}

TEST_F(RunningCancelTest, CancelLeavesHeldOrCancellingTaskAlone) {
  RunningCancelContext ctx = Context();
  Set("Status", "Running - Hold");
  EXPECT_FALSE(KillRunningTask(ctx, key_));
  Set("Status", "Running");
  slots_.cancel_state(kSlot).cancelling = true;
  EXPECT_FALSE(KillRunningTask(ctx, key_));
  EXPECT_EQ(Task("Status"), "Running");
}

TEST_F(RunningCancelTest, RunnerIgnoringKillIsKilledAndRunEndsAbandoned) {
  StartRunner("ignores-commands", LinkDeadlines{milliseconds(200), milliseconds(200), milliseconds(10000)});
  RunningCancelContext ctx = Context();
  ASSERT_TRUE(KillRunningTask(ctx, key_));
  ExpectCancelledRunEnded();
  EXPECT_EQ(dependents_released_, 0);
  EXPECT_EQ(clones_, 0);  // RepCancel "0"
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_[0].find("slot 1"), std::string::npos);
}

TEST_F(RunningCancelTest, StopEndsRunWithoutRcChangeAndClonesOnlyWithRepCancel) {
  for (const std::string rep_cancel : {"1", "0"}) {
    MakeRunningTask(rep_cancel);
    StartRunner("normal");
    RunningCancelContext ctx = Context();
    ASSERT_TRUE(StopRunningTask(ctx, key_));
    EXPECT_EQ(Task("Status"), kStatusCompleteCancelled);
    EXPECT_EQ(Task("JobRC"), "01");
    EXPECT_EQ(Step("StepStatus"), kStepCompleteCancelled);
    EXPECT_FALSE(slots_.IsTaken(kSlot));
    EXPECT_FALSE(slots_.link(kSlot).has_runner());
    EXPECT_EQ(dependents_released_, 0);
    EXPECT_EQ(clones_, rep_cancel == "1" ? 1 : 0) << rep_cancel;
  }
}

TEST_F(RunningCancelTest, RunnerKilledMidStepIsAbandoned) {
  struct Case { std::string rep_cancel; int clones; };
  for (const Case& c : {Case{"1", 1}, Case{"0", 0}}) {
    MakeRunningTask(c.rep_cancel);
    StartRunner("normal");
    ASSERT_EQ(::kill(slots_.link(kSlot).runner_pid(), SIGKILL), 0);
    RunningCancelContext ctx = Context();
    ASSERT_TRUE(AbandonRunner(ctx, kSlot, LinkError::kBroken));
    ExpectCancelledRunEnded();
    EXPECT_EQ(dependents_released_, 0);
    EXPECT_EQ(clones_, c.clones) << c.rep_cancel;
  }
}

}  // namespace
}  // namespace vx::engine
