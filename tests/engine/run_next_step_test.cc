/*
 * Checks which step of a queued task is chosen to run next, and what is reported, started or
 * cancelled on the way. The tests edit task and step cells in a QueueTables, make the call, then
 * compare its result, the call log and the cells left behind. Starts, reports, status changes and
 * cancels go into one log, so their order relative to each other is tested too. A second call
 * within a test continues from the cells the first one left, which is why some tests put CurStep,
 * Status or the log back in between.
 */
#include "engine/run_next_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/task_control.h"
#include "store/vx_error.h"
#include "support/temp_settings_store.h"
#include "support/sample_queue.h"

namespace vx::engine {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;

// A Ready task of three steps, each marked "Yes" with the window 0..1, and
// services that record what they were asked to do; a start succeeds unless
// start_ok says otherwise.
class RunNextStepTest : public ::testing::Test,
                        public StepStarter,
                        public RunReports,
                        public TaskStatusChange,
                        public QueuedTaskControl {
 protected:
  RunNextStepTest() {
    tables_.DefineColumns();
    testing::AddSampleTask(tables_, 7, "Build", 3);
    SetTask("Status", "Ready");
  }

  // Logs CurStep as it stands during the call, which a check after the run could not see: "step 2
  // ... CurStep 0001" means that CurStep still names the step before while step 2 is being
  // started.
  bool StartStep(std::string_view key, int* slot, std::int32_t step, bool first) override {
    calls_.push_back("start " + std::string(key) + " step " + std::to_string(step) + " @" +
                     std::to_string(*slot) + (first ? " first" : " later") + " CurStep " +
                     Task("CurStep"));
    return start_ok_;
  }
  // An empty text leaves nothing between the last colon and the slot, as in "report 0:Running:
  // @-1". The task key is not logged.
  void WriteRunEvent(std::string_view, std::string_view event, std::string_view text,
                     std::int32_t step, int slot) override {
    calls_.push_back("report " + std::to_string(step) + ":" + std::string(event) + ":" +
                     std::string(text) + " @" + std::to_string(slot));
  }
  void CopySlotFileToReport(int, std::string_view) override {}
  void CloseActiveReport(int) override {}
  // Writes the new status into the table as well as the log, so a test can read the outcome from
  // the Status cell. The from value is logged as given and not compared with the cell.
  bool ChangeTaskStatus(std::string_view, std::string_view from, std::string_view to) override {
    calls_.push_back("status " + std::string(from) + " -> " + std::string(to));
    SetTask("Status", std::string(to));
    return true;
  }
  bool CancelQueuedTask(std::string_view key) override {
    calls_.push_back("cancel " + std::string(key));
    return true;
  }
  // Hold and resume leave no trace in calls_, so a test would not notice a call to either.
  bool HoldQueuedTask(std::string_view) override { return false; }
  bool ResumeQueuedTask(std::string_view) override { return false; }

  void SetTask(std::string_view column, std::string value) {
    tables_.SetListValue(kTasks, key_, column, std::move(value));
  }
  std::string Task(std::string_view column) const {
    return tables_.GetListValue(kTasks, key_, column);
  }
  void SetStep(int step, std::string_view column, std::string value) {
    tables_.SetListValue(kSteps, key_ + "-Step" + std::to_string(step), column, std::move(value));
  }
  std::string Step(int step, std::string_view column) const {
    return tables_.GetListValue(kSteps, key_ + "-Step" + std::to_string(step), column);
  }
  // What RunNextStep did; a fault it gives back fails the test.
  NextStepResult Run(bool first, int slot) {
    const VxResult<NextStepResult> result = RunNextStep(tables_, services_, first, key_, slot);
    if (result.ok()) return result.value();
    // ADD_FAILURE does not stop the test, so a result must still be returned. Tests that expect a
    // fault call RunNextStep directly.
    ADD_FAILURE() << "fault: " << result.error().what();
    return NextStepResult::kNoStep;
  }

  const std::string key_ = testing::SampleTaskKey(7, "Build");
  // Must stay above tables_, which is built from its settings. Members are destroyed in reverse
  // order, so the store also outlives the tables.
  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables_{settings_store_.settings()};
  const RunNextStepServices services_{
      .starter = this, .reports = this, .status = this, .queued = this};
  std::vector<std::string> calls_;
  bool start_ok_ = true;
};

TEST_F(RunNextStepTest, NextExecutableStepIsTheFirstMarkedYesFromTheGivenStep) {
  struct Case {
    const char* title;
    std::vector<std::string> execute;  // steps 1..3
    std::int32_t from;
    std::int32_t expected;
  } const cases[] = {
      {"the first marked step", {"No", "Yes", "Yes"}, 1, 2},
      {"the step itself", {"No", "Yes", "Yes"}, 3, 3},
      {"past AllSteps", {"Yes", "Yes", "Yes"}, 4, 0},
      {"none marked", {"No", "", "yes"}, 1, 0},  // exactly "Yes" only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // All three cells are written for each case, so no mark is left over from the case before.
    for (int n = 1; n <= 3; ++n) SetStep(n, "Execute", c.execute[n - 1]);
    EXPECT_EQ(GetNextExecutableStep(tables_, key_, c.from), c.expected);
  }
}

TEST_F(RunNextStepTest, NextExecutableStepIsZeroOnAnyError) {
  for (int n = 1; n <= 3; ++n) SetStep(n, "Execute", "No");
  tables_.StepTable().RemoveRow(key_ + "-Step2");
  EXPECT_EQ(GetNextExecutableStep(tables_, key_, 1), 0);  // a missing step row
  // Step 3 is marked and the search begins at it, so a readable AllSteps would give 3. The 0
  // therefore comes from the count that is not a number.
  SetStep(3, "Execute", "Yes");
  SetTask("AllSteps", "three");
  EXPECT_EQ(GetNextExecutableStep(tables_, key_, 3), 0);
  EXPECT_EQ(GetNextExecutableStep(tables_, "000099-Missing", 1), 0);
}

TEST_F(RunNextStepTest, FirstRunStartsTheFirstStepThatMayRun) {
  // The slot 4 reaches only the start. Reports of a first run carry -1 instead, whereas those of a
  // later run carry the slot.
  EXPECT_EQ(Run(true, 4), NextStepResult::kStarted);
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "report 0:Running: @-1",
                        "start " + key_ + " step 1 @4 first CurStep 0000",
                    }));
}

TEST_F(RunNextStepTest, StepsNotMarkedOrOutsideTheirWindowAreSkipped) {
  // Step 1 is not marked; step 2's window 1..1 admits JobRC 1.
  SetStep(1, "Execute", "No");
  SetStep(2, "MinRC", "1");
  SetStep(2, "MaxRC", "1");
  SetTask("JobRC", "01");
  EXPECT_EQ(Run(true, 2), NextStepResult::kStarted);
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "report 0:Running: @-1",
                        "report 1:Skipped: @-1",
                        "start " + key_ + " step 2 @2 first CurStep 0001",
                    }));
  // Only the skipped step gets a new status here; step 2 stays pending although its start was
  // accepted.
  EXPECT_EQ(Step(1, "StepStatus"), kStepSkipped);
  EXPECT_EQ(Step(2, "StepStatus"), kStepPending);

  // The same task with JobRC 2: step 2's window no longer admits it.
  calls_.clear();
  // Without this reset the search would not begin at step 1 again. Now steps 1 and 2 are both
  // passed over, which moves CurStep to 0002 before step 3 starts.
  SetTask("CurStep", "0000");
  SetTask("JobRC", "02");
  // Widens step 3's window to 0..5 so that it admits JobRC 2; its sample window 0..1 would refuse
  // it too and nothing would start.
  SetStep(3, "MaxRC", "5");
  EXPECT_EQ(Run(true, 2), NextStepResult::kStarted);
  EXPECT_EQ(calls_.back(), "start " + key_ + " step 3 @2 first CurStep 0002");
}

TEST_F(RunNextStepTest, FirstRunWithoutAnyStepToRunCompletesTheTask) {
  for (int n = 1; n <= 3; ++n) SetStep(n, "Execute", "No");
  EXPECT_EQ(Run(true, 1), NextStepResult::kNoStep);
  // The status change comes last, after the Complete report, and its from value is still Ready:
  // reporting Running did not change the Status cell.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "report 0:Running: @-1",
                        "report 1:Skipped: @-1",
                        "report 2:Skipped: @-1",
                        "report 3:Skipped: @-1",
                        "report 0:Data:There were no steps to execute. @-1",
                        "report 0:Complete: @-1",
                        "status Ready -> Complete",
                    }));
  // CurStep moves along with each skipped step, so it ends on the last one although none ran.
  EXPECT_EQ(Task("CurStep"), "0003");
  EXPECT_EQ(Task("Status"), kStatusComplete);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Step(n, "StepStatus"), kStepSkipped) << n;
}

TEST_F(RunNextStepTest, LaterStepGoesIntoTheActiveReportAndNoStepLeftEndsNothing) {
  SetTask("Status", "Running");
  // The search goes on after CurStep, so step 1 is neither looked at nor reported again.
  SetTask("CurStep", "0001");
  SetTask("JobRC", "05");  // outside the window 0..1 of steps 2 and 3
  EXPECT_EQ(Run(false, 6), NextStepResult::kNoStep);
  // The caller ends the run: no completion here.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "report 2:Skipped: @6",
                        "report 3:Skipped: @6",
                    }));
  EXPECT_EQ(Task("CurStep"), "0003");
  EXPECT_EQ(Task("Status"), kStatusRunning);
}

TEST_F(RunNextStepTest, StartFailureCancelsAFirstRunAndNamesTheStepOfALaterOne) {
  start_ok_ = false;
  EXPECT_EQ(Run(true, 1), NextStepResult::kStartFailed);
  EXPECT_EQ(calls_.back(), "cancel " + key_);
  // A first run that fails to start leaves CurStep where it was, unlike the later run below.
  EXPECT_EQ(Task("CurStep"), "0000");

  calls_.clear();
  SetTask("Status", "Running");
  SetTask("CurStep", "0001");
  SetStep(2, "Execute", "No");
  EXPECT_EQ(Run(false, 1), NextStepResult::kStartFailed);
  // The whole log is compared, which also proves that a failed later start cancels nothing.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "report 2:Skipped: @1",
                        "start " + key_ + " step 3 @1 later CurStep 0002",
                    }));
  // CurStep was still 0002 during the start, so it is moved on to 0003 after the start has failed.
  EXPECT_EQ(Task("CurStep"), "0003");  // the step that could not be started
}

TEST_F(RunNextStepTest, UnreadableCellIsGivenBackAndNothingStarts) {
  SetTask("JobRC", "x1");
  const VxResult<NextStepResult> job_rc = RunNextStep(tables_, services_, true, key_, 1);
  ASSERT_FALSE(job_rc.ok());
  EXPECT_EQ(job_rc.error().number(), kErrTypeMismatch);
  // JobRC is made readable again so that the second fault can only come from MinRC. An empty MinRC
  // is a type mismatch, not a 0.
  SetTask("JobRC", "01");
  SetStep(1, "MinRC", "");
  const VxResult<NextStepResult> min_rc = RunNextStep(tables_, services_, true, key_, 1);
  ASSERT_FALSE(min_rc.ok());
  EXPECT_EQ(min_rc.error().number(), kErrTypeMismatch);
  // rfind with position 0 matches only at the beginning of the entry, so this is a test for the
  // prefix. Other entries, such as reports, are allowed.
  for (const std::string& call : calls_) EXPECT_EQ(call.rfind("start ", 0), std::string::npos);
}

}  // namespace
}  // namespace vx::engine
