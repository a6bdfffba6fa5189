/*
 * Runs MonitorTick on real queue tables and slot bookkeeping, with the services around it played
 * by one fixture that implements their interfaces. A test fills the tables, scripts runner answers
 * by slot and command, runs one or more ticks, then checks the commands sent, the recorded events,
 * the table cells and the server log. Some of the fake services change the tables as well, so a
 * later stage of a tick meets the effect of an earlier one. Cases that share a test call Reset
 * between them, because claimed slots, scripts and events would otherwise carry over. The last
 * test uses real runner processes instead of scripted answers.
 */
#include "engine/monitor_tick.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/runner_process.h"
#include "engine/slot_links.h"
#include "engine/task_control.h"
#include "engine/usage_accounting.h"
#include "store/value_formats.h"
#include "store/vx_error.h"
#include "support/temp_settings_store.h"
#include "support/engine_log.h"
#include "support/sample_queue.h"

namespace vx::engine {
namespace {

using namespace std::chrono;
using protocol::RunnerPhase;
constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;
constexpr int kSlot = 1;

// A runner's status in the given phase.
Answer Status(RunnerPhase phase, std::int32_t step_rc = 0, std::string message = "",
              std::uint8_t started = 1) {
  // The started argument defaults to 1, a runner whose step is under way. Tests that pass 0 with
  // kPrepared expect neither usage nor diagnostics from the tick.
  Answer answer;
  answer.status.phase = phase;
  answer.status.step_rc = step_rc;
  answer.status.started = started;
  answer.status.message = std::move(message);
  return answer;
}

// A queue whose tasks are polled through scripted runner answers (a step
// that runs, unless a test scripts otherwise) and services that record, in one
// list, what the tick asked them to do. A later step is chosen by the real
// step selection and "started" by a fake start.
class MonitorTickTest : public ::testing::Test,
                        public RunnerLinks,
                        public RunWatch,
                        public RunningTaskEnd,
                        public RunFollowUp,
                        public TaskRemoval,
                        public QueueSave,
                        public QueueView,
                        public MonitorSettingsReader,
                        public Clock,
                        public RunReports,
                        public TaskStatusChange,
                        public RunRecords,
                        public TaskInfoFile,
                        public StepStarter,
                        public QueuedTaskControl {
 protected:
  MonitorTickTest() { Reset(); }

  // Answers are looked up by slot and command: a STAT to slot 1 takes the next entry of
  // script_["1:STAT"]. The key for END keeps the command's trailing space. An answer is used up
  // when given, and once the list is empty the runner reports a running step, so a test scripts
  // only the answers that differ from that.
  LinkResult<Answer> Exchange(int slot, const protocol::PipeCommand& command) override {
    const std::string sent = std::to_string(slot) + ":" + command.cmd;
    sent_.push_back(sent);
    std::deque<LinkResult<Answer>>& answers = script_[sent];
    if (answers.empty()) return Status(RunnerPhase::kStepRunning);
    LinkResult<Answer> answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // Goes through Exchange one command at a time, so the results keep the order of the commands and
  // sent_ shows a round in the order the tick built it.
  std::vector<LinkResult<Answer>> ExchangeAll(std::span<const SlotCommand> commands) override {
    std::vector<LinkResult<Answer>> results;
    for (const SlotCommand& command : commands) {
      results.push_back(Exchange(command.slot, command.command));
    }
    return results;
  }
  std::optional<LinkError> HowLost(int slot) override {
    const auto gone = gone_slots_.find(slot);
    if (gone == gone_slots_.end()) return std::nullopt;
    return gone->second;
  }
  void RecordStepUsage(std::string_view, std::int32_t step, bool final,
                       const protocol::PipeStatus&) override {
    Note("usage " + std::to_string(step) + (final ? " final" : ""));
  }
  void RequestDiagnostics(std::string_view, int slot, const LinkResult<Answer>& answer) override {
    Note(answer.ok() ? "diag"
                     : "diag @" + std::to_string(slot) + " error " +
                           std::to_string(static_cast<int>(answer.error())));
  }
  std::string CheckTaskLimits(std::string_view, int) override { return limit_text_; }
  bool WriteTaskInfoFile(std::string_view) override {
    Note("info");
    return true;
  }
  bool KillRunningTask(std::string_view) override {
    Note("kill");
    return true;
  }
  bool StopRunningTask(std::string_view) override {
    Note("stop");
    return true;
  }
  void AbandonRunner(std::string_view, int slot, LinkError error) override {
    Note("abandon @" + std::to_string(slot) + " error " + std::to_string(static_cast<int>(error)));
  }
  void WriteRunEvent(std::string_view, std::string_view event, std::string_view text,
                     std::int32_t step, int slot) override {
    Note("report " + std::to_string(step) + ":" + std::string(event) + ":" + std::string(text) +
         " @" + std::to_string(slot));
  }
  void CopySlotFileToReport(int slot, std::string_view) override {
    Note("copy @" + std::to_string(slot));
  }
  void CloseActiveReport(int slot) override { Note("close @" + std::to_string(slot)); }
  // Runs the real step selection on the test's tables. The services in next_step_ point back to
  // this fixture, so a start ends in StartStep below and its reports land in events_ among those
  // of the tick.
  VxResult<NextStepResult> RunLaterStep(std::string_view key, int slot) override {
    return RunNextStep(tables_, next_step_, false, key, slot);
  }
  // The new status goes into the table at once, and End is stamped from the fixed clock when the
  // normalized status is Complete. A run that completes in a tick therefore has an End equal to
  // Now(), which keeps its row from being removed in that same tick even when the allowed time in
  // the queue is zero.
  bool ChangeTaskStatus(std::string_view key, std::string_view from, std::string_view to) override {
    Note("status " + std::string(from) + " -> " + std::string(to));
    tables_.SetListValue(kTasks, key, "Status", std::string(to));
    if (NormalizeStatus(to) == kStatusComplete) {
      tables_.SetListValue(kTasks, key, "End", FormatDateTime(now_));
    }
    return true;
  }
  void MarkDependencyDone(std::string_view) override { Note("released"); }
  void AppendTaskLog(std::string_view) override { Note("task log"); }
  VxResult<std::string> CloneTaskEntry(std::string_view) override {
    Note("clone");
    return clone_result_;
  }
  // Deletes the row at once, so the tick's walk has to cope with a table that shrinks under it.
  void RemoveTask(std::string_view key) override {
    Note("remove");
    tables_.TaskTable().RemoveRow(key);
  }
  bool SaveQueueDatabase() override {
    Note("save");
    return true;
  }
  void LoadTree() override { Note("tree"); }
  MonitorSettings ReadMonitorSettings() const override { return settings_; }
  DateTime Now() const override { return now_; }
  // The attempt is noted before start_ok_ is looked at, so a refused start can be counted too.
  // Only a successful one touches the tables: starting step 2 gives CurStep "0002" and a running
  // StepStatus.
  bool StartStep(std::string_view key, int* slot, std::int32_t step, bool) override {
    Note("start step " + std::to_string(step) + " @" + std::to_string(*slot));
    if (!start_ok_) return false;
    tables_.SetListValue(kTasks, key, "CurStep", FormatZeroPadded(step, 4));
    tables_.SetListValue(kSteps, StepRowKey(key, step), "StepStatus", std::string(kStepRunning));
    return true;
  }
  bool CancelQueuedTask(std::string_view) override {
    Note("cancel");
    return true;
  }
  bool HoldQueuedTask(std::string_view) override { return false; }
  bool ResumeQueuedTask(std::string_view) override { return false; }

  // An empty queue, all slots free, nothing recorded.
  void Reset() {
    // Assigning in place keeps the reference to tables_ in ctx_ valid. settings_, limit_text_,
    // start_ok_, clone_result_, now_ and ctx_ with its diag_tick_count are left alone here, so a
    // test that changes one of them between cases has to set it for each case itself.
    tables_ = QueueTables(settings_store_.settings());
    tables_.DefineColumns();
    for (int slot = 1; slot <= kSlotCount; ++slot) {
      slots_.ReleaseTaskIndex(slot);
      slots_.cancel_state(slot) = CancelState{};
    }
    slots_.set_max_run_jobs(kSlotCount);
    events_.clear();
    sent_.clear();
    logged_.clear();
    script_.clear();
    gone_slots_.clear();
  }

  // Task number n with `steps` steps, running step cur_step in the slot
  // (JobRC 01, MaxRC 08, every step window 0..1, repeating).
  std::string RunningTask(int number, int steps, std::int32_t cur_step, int slot = kSlot,
                          std::string_view status = kStatusRunning) {
    testing::AddSampleTask(tables_, number, "T" + std::to_string(number), steps);
    const std::string key = testing::SampleTaskKey(number, "T" + std::to_string(number));
    tables_.SetListValue(kTasks, key, "Status", std::string(status));
    tables_.SetListValue(kTasks, key, "JobIndex", std::to_string(slot));
    tables_.SetListValue(kTasks, key, "CurStep", FormatZeroPadded(cur_step, 4));
    tables_.SetListValue(kTasks, key, "NIzv", "-1");
    // Steps before the current one count as done. With cur_step 3, steps 1 and 2 become complete
    // and step 3 running; later steps keep what AddSampleTask gave them.
    for (std::int32_t n = 1; n < cur_step; ++n) {
      tables_.SetListValue(kSteps, StepRowKey(key, n), "StepStatus", std::string(kStepComplete));
    }
    tables_.SetListValue(kSteps, StepRowKey(key, cur_step), "StepStatus",
                         std::string(kStepRunning));
    // The slot must be free, so using it twice without a Reset between fails here. The claim and
    // the JobIndex cell belong together: tests expect the end of a run to give up both.
    EXPECT_TRUE(slots_.ClaimTaskIndex(slot));
    return key;
  }
  // The runner of the slot reports its step finished, then gives its final
  // status to "END ".
  void ScriptStepEnd(int slot, std::int32_t step_rc, std::string message = "") {
    // One entry in each list serves one tick: STAT answers finished, which makes the tick send
    // "END ", and the kEnding answer to that carries the message. The STAT answer has no text, so
    // a report that shows the message must have taken it from the final status.
    const std::string prefix = std::to_string(slot) + ":";
    script_[prefix + "STAT"].push_back(Status(RunnerPhase::kFinished, step_rc));
    script_[prefix + "END "].push_back(Status(RunnerPhase::kEnding, step_rc, std::move(message)));
  }

  void Note(std::string event) { events_.push_back(std::move(event)); }
  int Count(std::string_view event) const {
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  std::string Task(const std::string& key, std::string_view column) const {
    return tables_.GetListValue(kTasks, key, column);
  }
  std::string Step(const std::string& key, std::int32_t step, std::string_view column) const {
    return tables_.GetListValue(kSteps, StepRowKey(key, step), column);
  }
  void SetTask(const std::string& key, std::string_view column, std::string value) {
    tables_.SetListValue(kTasks, key, column, std::move(value));
  }
  void SetStep(const std::string& key, std::int32_t step, std::string_view column,
               std::string value) {
    tables_.SetListValue(kSteps, StepRowKey(key, step), column, std::move(value));
  }

  vx::testing::TempSettingsStore settings_store_;
  // Building tables_ reads settings_store_, and members are initialised in declaration order, so
  // settings_store_ has to stay above it.
  QueueTables tables_{settings_store_.settings()};
  RunnerSlots slots_;
  DateTime now_ = local_days{year{2024} / 3 / 5} + hours{12};
  // A diag_c of 5000 is a cycle of one tick by DiagTicksOf, so diagnostics are due at each tick
  // unless a test changes it. With tiqh and tiqm at zero, a complete task may leave one second
  // after its End.
  MonitorSettings settings_{.diag_c = 5000, .tiqh = 0, .tiqm = 0};
  std::vector<std::string> logged_;
  testing::RecordingLog server_log_{logged_};
  // Apart from the log, each service is this object, so calls to different services end up in one
  // list and their order across services can be checked. A test replaces a single pointer here to
  // watch or break one service.
  MonitorContext ctx_{.tables = tables_,
                      .slots = slots_,
                      .clock = *this,
                      .run_end = {.reports = this, .status = this, .records = this, .info = this},
                      .services = {.links = this,
                                   .watch = this,
                                   .running = this,
                                   .follow_up = this,
                                   .removal = this,
                                   .save = this,
                                   .view = this,
                                   .settings = this,
                                   .log = &server_log_}};
  RunNextStepServices next_step_{.starter = this, .reports = this, .status = this, .queued = this};
  std::map<std::string, std::deque<LinkResult<Answer>>> script_;
  std::vector<std::string> events_, sent_;
  std::string limit_text_;
  bool start_ok_ = true;
  // What a clone gives: the next run's key, or why it could not be queued.
  VxResult<std::string> clone_result_ = std::string("000099-Next");
  std::map<int, LinkError> gone_slots_;  // slots whose runner has gone, and how
};

// One tick for each full 5000 of the cycle, rounded down: 4999 gives 0 and 15000 gives 3. A
// negative cycle gives 0. 163835000 / 5000 is exactly 32767; 163840000 would be 32768, so from
// there on the result is held at 32767, even for INT64_MAX.
TEST(DiagTicksOfTest, WholeMonitorTicksWithinTheSixteenBitCounter) {
  const std::pair<std::int64_t, std::int32_t> cases[] = {
      {5000, 1},          {4999, 0},          {0, 0},
      {-5000, 0},         {15000, 3},         {60000, 12},
      {163835000, 32767}, {163840000, 32767}, {INT64_MAX, 32767},
  };
  for (const auto& [diag_c, ticks] : cases) EXPECT_EQ(DiagTicksOf(diag_c), ticks) << diag_c;
}

// Each row ends one step of a three-step task and follows the outcome through. In these rows a
// JobRC of 99 or 0 stays; otherwise it takes the StepRC, so 01 with StepRC 5 becomes 05. A later
// step runs if its window admits that value: 5 fits 0..8 but not 0..1. Without one the run ends,
// dependants are released if JobRC is at most MaxRC (8 against 8 yes, 3 against 2 no), and the
// task is cloned unless JobRC is 0.
TEST_F(MonitorTickTest, StepEndDecidesReturnCodeNextStepAndRunEnd) {
  struct Case {
    const char* title;
    const char* job_rc;
    std::int32_t step_rc;
    std::int32_t cur_step;  // of three
    const char* max_rc;
    bool cancelling;
    const char* step2_max_rc;  // window 0..this
    // Expected:
    const char* new_job_rc;
    std::int32_t next_step;  // 0: none started
    std::string_view status;
    bool released;
    bool cloned;
    bool no_repeat_note;
  } const cases[] = {
      // clang-format off
      {"StepRC 0 ends the task and its repetition", "01", 0, 1, "08", false, "1",
       "00", 0, kStatusComplete, true, false, true},
      {"JobRC 99 stays", "99", 5, 1, "08", false, "1",
       "99", 0, kStatusComplete, false, true, false},
      {"JobRC 0 stays and the next step runs", "00", 5, 1, "08", false, "1",
       "00", 2, kStatusRunning, false, false, false},
      {"JobRC follows the runner into the next step", "01", 5, 1, "08", false, "8",
       "05", 2, kStatusRunning, false, false, false},
      {"no later step admits the new JobRC", "01", 5, 1, "08", false, "1",
       "05", 0, kStatusComplete, true, true, false},
      {"last step at MaxRC releases its dependants", "01", 8, 3, "08", false, "1",
       "08", 0, kStatusComplete, true, true, false},
      {"last step above MaxRC releases no dependant", "01", 3, 3, "02", false, "1",
       "03", 0, kStatusComplete, false, true, false},
      {"a cleanup step that ends", "99", 0, 3, "08", true, "1",
       "99", 0, kStatusCompleteCancelled, false, true, false},
      // clang-format on
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Reset();
    const std::string key = RunningTask(1, 3, c.cur_step, kSlot,
                                        c.cancelling ? kStatusRunningCancelling : kStatusRunning);
    SetTask(key, "JobRC", c.job_rc);
    SetTask(key, "MaxRC", c.max_rc);
    SetStep(key, 2, "MaxRC", c.step2_max_rc);
    slots_.cancel_state(kSlot).cancelling = c.cancelling;
    ScriptStepEnd(kSlot, c.step_rc, "runner text");

    EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
    EXPECT_EQ(sent_, (std::vector<std::string>{"1:STAT", "1:END "}));
    EXPECT_EQ(Step(key, c.cur_step, "StepStatus"), kStepComplete);
    EXPECT_EQ(Step(key, c.cur_step, "StepRC"), FormatZeroPadded(c.step_rc, 2));
    EXPECT_EQ(Task(key, "JobRC"), c.new_job_rc);
    EXPECT_EQ(Task(key, "Status"), c.status);
    const bool started = c.next_step != 0;
    EXPECT_EQ(Count("start step " + std::to_string(c.next_step) + " @1"), started ? 1 : 0);
    EXPECT_EQ(Task(key, "JobIndex"), started ? "1" : "");
    EXPECT_EQ(slots_.IsTaken(kSlot), started);
    EXPECT_EQ(Count("close @1"), started ? 0 : 1);
    EXPECT_EQ(Count("task log"), started ? 0 : 1);
    EXPECT_EQ(Count("released"), c.released ? 1 : 0);
    EXPECT_EQ(Count("clone"), c.cloned ? 1 : 0);
    EXPECT_EQ(
        Count("report 0:Data:\r\nTask will not be executed again because Task RC = 0.\r\n @1"),
        c.no_repeat_note ? 1 : 0);
    EXPECT_EQ(Count("save"), 1);
    // Completed in this tick, so not removed in it even with TIQ 0/0.
    EXPECT_TRUE(tables_.TaskTable().HasRow(key));
  }
}

// Fixes the full order for a run whose last step ends with 0. The step's usage and reports come
// first, then the status change and the run's own reports, and the active report is closed only
// after the last write and copy. The save follows these, so the stored queue holds the final
// state, and the tree is rebuilt last. No clone entry appears because a JobRC of 0 ends the
// repetition.
TEST_F(MonitorTickTest, StepEndWritesItsReportsThenTheRunEndInOrder) {
  const std::string key = RunningTask(1, 2, 2);
  ScriptStepEnd(kSlot, 0, "runner text");
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(events_,
            (std::vector<std::string>{
                "usage 2 final",
                "report 2:Data:runner text @1",
                "report 2:Complete: @1",
                "copy @1",
                "status Running -> Complete",
                "report 0:Complete: @1",
                "report 0:Data:\r\nTask will not be executed again because Task RC = 0.\r\n @1",
                "copy @1",
                "close @1",
                "released",
                "task log",
                "info",
                "save",
                "tree",
            }));
}

// Step 1 ends with 1, which step 2's window 0..1 admits, so a start is tried and refused. The run
// then ends as cancelled: step 2 and the job both get 99 and dependants stay unreleased. Between
// the two cases, RepCancel decides whether a next run is cloned.
TEST_F(MonitorTickTest, LaterStepThatCannotStartEndsTheRunCancelled) {
  for (const char* rep_cancel : {"0", "1"}) {
    SCOPED_TRACE(rep_cancel);
    Reset();
    const std::string key = RunningTask(1, 2, 1);
    SetTask(key, "RepCancel", rep_cancel);
    ScriptStepEnd(kSlot, 1);
    start_ok_ = false;

    EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
    EXPECT_EQ(Count("start step 2 @1"), 1);
    EXPECT_EQ(Step(key, 1, "StepStatus"), kStepComplete);
    EXPECT_EQ(Step(key, 2, "StepStatus"), kStepCompleteCancelled);
    EXPECT_EQ(Step(key, 2, "StepRC"), "99");
    EXPECT_EQ(Task(key, "JobRC"), "99");
    EXPECT_EQ(Task(key, "Status"), kStatusCompleteCancelled);
    EXPECT_EQ(Count("status Running -> Complete"), 0);
    EXPECT_EQ(Count("report 0:Data:\r\nStep 2 could not be started. @1"), 1);
    EXPECT_EQ(Task(key, "JobIndex"), "");
    EXPECT_FALSE(slots_.IsTaken(kSlot));
    EXPECT_EQ(Count("close @1"), 1);
    EXPECT_EQ(Count("task log"), 1);
    EXPECT_EQ(Count("released"), 0);
    EXPECT_EQ(Count("clone"), std::string_view(rep_cancel) == "1" ? 1 : 0);
    EXPECT_EQ(Count("save"), 1);
  }
}

// A run whose next run cannot be queued ends its series: the server log
// says so with the reason. A queued next run is not logged.
TEST_F(MonitorTickTest, RunWhoseNextRunCannotBeQueuedEndsItsSeriesInTheLog) {
  const std::string why = "its next run could not be queued: no task number could be stored";
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued" : "not queued");
    Reset();
    clone_result_ = queued ? VxResult<std::string>(std::string("000099-Next"))
                           : VxResult<std::string>(VxError(kErrDeviceIo, "CloneTaskEntry", why));
    const std::string key = RunningTask(1, 1, 1);
    // A non-zero return code is needed here: with 0 the repetition would end without a clone being
    // tried.
    ScriptStepEnd(kSlot, 5);
    EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
    EXPECT_EQ(Task(key, "Status"), kStatusComplete);
    EXPECT_EQ(Count("clone"), 1);
    const std::vector<std::string> series_end = {
        "Task (" + key + ") will not be executed again because " + why + "."};
    EXPECT_EQ(logged_, queued ? std::vector<std::string>{} : series_end);
  }
}

TEST_F(MonitorTickTest, LaterStepWhoseCellsCannotBeReadIsLoggedAndTheRunKept) {
  const std::string key = RunningTask(1, 2, 1);
  // The real step selection has to read MinRC as a number, so this cell makes it fail in the
  // middle of the visit, after the end of step 1 has already been written to the tables.
  SetStep(key, 2, "MinRC", "x");
  ScriptStepEnd(kSlot, 1);

  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Count("start step 2 @1"), 0);
  EXPECT_EQ(logged_, std::vector<std::string>{"Error occurred while checking tasks.\r\n\r\nTask (" +
                                              key + "): Type mismatch"});
  EXPECT_EQ(Step(key, 1, "StepStatus"), kStepComplete);
  EXPECT_EQ(Task(key, "Status"), kStatusRunning);
  EXPECT_EQ(Task(key, "JobIndex"), "1");
  EXPECT_EQ(Count("close @1"), 0);
  EXPECT_EQ(Count("save"), 1);  // the step's end is kept
}

// A timeout leaves the run alone, to be asked again. A broken, protocol or hung link at STAT
// abandons the runner and saves the queue, and so does a broken link at "END ". The numbers in the
// expected text are the LinkError values, 2 to 4. The abandoned step still reads as running
// afterwards, because AbandonRunner in this fixture only records the call.
TEST_F(MonitorTickTest, RunnerLinkFailures) {
  struct Case {
    const char* title;
    std::vector<LinkResult<Answer>> stat;
    std::vector<LinkResult<Answer>> end;
    std::vector<std::string> sent;
    const char* abandoned;  // "" for none
    bool saved;
    std::string_view step_status;
  } const cases[] = {
      {"STAT timeout: asked again next tick",
       {LinkError::kTimeout},
       {},
       {"1:STAT"},
       "",
       false,
       kStepRunning},
      {"STAT broken",
       {LinkError::kBroken},
       {},
       {"1:STAT"},
       "abandon @1 error 2",
       true,
       kStepRunning},
      {"STAT protocol",
       {LinkError::kProtocol},
       {},
       {"1:STAT"},
       "abandon @1 error 3",
       true,
       kStepRunning},
      {"STAT hung", {LinkError::kHung}, {}, {"1:STAT"}, "abandon @1 error 4", true, kStepRunning},
      {"END timeout: the late final answer comes with the next STAT",
       {Status(RunnerPhase::kFinished)},
       {LinkError::kTimeout},
       {"1:STAT", "1:END "},
       "",
       false,
       kStepRunning},
      {"END broken",
       {Status(RunnerPhase::kFinished)},
       {LinkError::kBroken},
       {"1:STAT", "1:END "},
       "abandon @1 error 2",
       true,
       kStepRunning},
      {"a late final answer needs no END",
       {Status(RunnerPhase::kEnding, 1)},
       {},
       {"1:STAT"},
       "",
       true,
       kStepComplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Reset();
    const std::string key = RunningTask(1, 1, 1);
    script_["1:STAT"].assign(c.stat.begin(), c.stat.end());
    script_["1:END "].assign(c.end.begin(), c.end.end());

    EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
    EXPECT_EQ(sent_, c.sent);
    const std::string abandoned(c.abandoned);
    EXPECT_EQ(Count(abandoned), abandoned.empty() ? 0 : 1);
    EXPECT_EQ(Count("save"), c.saved ? 1 : 0);
    EXPECT_EQ(Count("tree"), 1);
    EXPECT_EQ(Step(key, 1, "StepStatus"), c.step_status);
    EXPECT_EQ(Count("kill"), 0);
    EXPECT_TRUE(logged_.empty());
  }
}

// The first tick sees the step finished at STAT but gets no final status, so it leaves the step
// running and saves nothing. In the second tick the overdue final status arrives as the answer to
// STAT, and the step ends from it without another "END ".
TEST_F(MonitorTickTest, StepWhoseEndTimedOutEndsWithTheLateFinalAnswer) {
  const std::string key = RunningTask(1, 1, 1);
  script_["1:STAT"] = {Status(RunnerPhase::kFinished, 1),
                       Status(RunnerPhase::kEnding, 1, "runner text")};
  script_["1:END "] = {LinkError::kTimeout};
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Step(key, 1, "StepStatus"), kStepRunning);
  EXPECT_EQ(Count("save"), 0);

  events_.clear();
  sent_.clear();
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(sent_, std::vector<std::string>{"1:STAT"});
  EXPECT_EQ(Step(key, 1, "StepStatus"), kStepComplete);
  EXPECT_EQ(Count("report 1:Data:runner text @1"), 1);
  EXPECT_EQ(Task(key, "Status"), kStatusComplete);
  EXPECT_EQ(Count("abandon @1 error 2"), 0);
  EXPECT_EQ(Count("save"), 1);
}

// Held runs are not asked for their status, so a lost runner shows only through HowLost. The three
// slots cover a runner still there, a broken one and a hung one, and the two losses must keep
// their own error numbers.
TEST_F(MonitorTickTest, HeldTaskWhoseRunnerHasGoneIsAbandonedWithoutAnExchange) {
  const std::string alive = RunningTask(1, 1, 1, 1, kStatusRunningHold);
  const std::string gone = RunningTask(2, 1, 1, 2, kStatusRunningHold);
  const std::string hung = RunningTask(3, 1, 1, 3, kStatusRunningHold);
  gone_slots_[2] = LinkError::kBroken;
  // Given up as hung by a priority change or a diagnostics request.
  gone_slots_[3] = LinkError::kHung;
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Count("abandon @2 error 2"), 1);
  EXPECT_EQ(Count("abandon @3 error 4"), 1) << "a hung runner is not reported as dead";
  EXPECT_EQ(Count("abandon @1 error 2"), 0);
  EXPECT_EQ(Task(alive, "Status"), kStatusRunningHold);
  EXPECT_EQ(Count("save"), 1);
  EXPECT_EQ(Count("tree"), 1);
  EXPECT_TRUE(logged_.empty());
}

// DiagTicksOf turns the cycle into ticks: 15000 gives 3, hence diagnostics at 3, 6, 9 and 12; 7000
// rounds down to 1; 3000 gives 0 and still means every tick. The info file is written at least as
// often: at every tick for the cycles of up to 3 ticks here, and at ticks 6 and 12 for the 12-tick
// cycle.
TEST_F(MonitorTickTest, DiagnosticsAndInfoFileFollowTheDiagnosticCycle) {
  struct Case {
    std::int64_t diag_c;
    std::vector<int> diag_ticks;  // of ticks 1..12
    std::vector<int> info_ticks;
  };
  const std::vector<int> every = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Case cases[] = {
      {15000, {3, 6, 9, 12}, every},
      {7000, every, every},
      {3000, every, every},
      {60000, {12}, {6, 12}},
      {10000, {2, 4, 6, 8, 10, 12}, every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diag_c);
    Reset();
    // The counter lives in ctx_, which Reset leaves alone; without this line a case could start in
    // the middle of a cycle left by the one before.
    ctx_.diag_tick_count = 0;
    settings_.diag_c = c.diag_c;
    RunningTask(1, 1, 1);
    std::vector<int> diag, info;
    for (int tick = 1; tick <= 12; ++tick) {
      events_.clear();
      ASSERT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
      if (Count("diag") == 1) diag.push_back(tick);
      if (Count("info") == 1) info.push_back(tick);
      EXPECT_EQ(Count("usage 1"), 1);
      EXPECT_EQ(Count("save"), 0);
    }
    EXPECT_EQ(diag, c.diag_ticks);
    EXPECT_EQ(info, c.info_ticks);
  }
}

TEST_F(MonitorTickTest, DiagnosticsGoInTheSecondRoundAndTheirFailureIsToldAtTheVisit) {
  RunningTask(1, 1, 1);
  // Diagnostics are due in this first tick because the default cycle is one tick long. The answer
  // is collected in a round before the walk, yet told only when the row is visited.
  script_["1:DIAG"] = {LinkError::kBroken};
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(sent_, (std::vector<std::string>{"1:STAT", "1:DIAG"}));
  // In the visit's place: after the usage, before the info file.
  EXPECT_EQ(events_, (std::vector<std::string>{"usage 1", "diag @1 error 2", "info", "tree"}));
  EXPECT_EQ(Count("abandon @1 error 2"), 0) << "a failed DIAG ends no run";

  // A runner that has not started its step is asked for none.
  Reset();
  RunningTask(1, 1, 1);
  // The cycle is just as due as before, so the missing DIAG comes from started being 0 and not
  // from the counter.
  script_["1:STAT"].push_back(Status(RunnerPhase::kPrepared, 0, "", 0));
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(sent_, std::vector<std::string>{"1:STAT"});
}

TEST_F(MonitorTickTest, RunnerThatHasNotStartedTheStepIsNotAccounted) {
  RunningTask(1, 1, 1);
  script_["1:STAT"].push_back(Status(RunnerPhase::kPrepared, 0, "", 0));
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(events_, (std::vector<std::string>{"info", "tree"}));
}

TEST_F(MonitorTickTest, PassedLimitIsReportedThenKillsOrStopsACleanupStep) {
  for (const bool cancelling : {false, true}) {
    SCOPED_TRACE(cancelling);
    Reset();
    RunningTask(1, 1, 1, kSlot, cancelling ? kStatusRunningCancelling : kStatusRunning);
    slots_.cancel_state(kSlot).cancelling = cancelling;
    limit_text_ = "\r\nMaximum running time exceeded.";
    EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
    // The visit's usual notes (usage, diagnostics, info file) stand before these. The last four
    // entries are the limit's report and its action, then the save and the tree that close the
    // tick.
    const std::vector<std::string> tail(events_.end() - 4, events_.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "report 0:Data:\r\nMaximum running time exceeded. @1",
                        cancelling ? "stop" : "kill",
                        "save",
                        "tree",
                    }));
  }
}

// Three ways not to be polled: a held run, a Running task without a JobIndex, and a JobIndex with
// status Ready. The limit text is set so that a limit check on one of them would show up as a
// report.
TEST_F(MonitorTickTest, OnlyRunningTasksWithASlotArePolled) {
  const std::string held = RunningTask(1, 1, 1, 1, kStatusRunningHold);
  const std::string no_slot = RunningTask(2, 1, 1, 2);
  SetTask(no_slot, "JobIndex", "");
  const std::string ready = RunningTask(3, 1, 1, 3, kStatusReady);
  limit_text_ = "limit";
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(events_.empty());  // no info file, no limit, no tree rebuild
  EXPECT_EQ(Task(held, "Status"), kStatusRunningHold);
}

// The age since End must be more than the allowed time, not equal to it: with 1h, 3600 seconds
// stays and 3601 goes; with 1h 30m, 5400 stays. An allowance of -1h has already passed at age 0. A
// waiting status keeps the row however old its End is, and so does an empty End, which gives no
// age to compare.
TEST_F(MonitorTickTest, CompleteTaskIsRemovedOnceItsTimeInTheQueueHasPassed) {
  struct Case {
    std::int64_t tiqh, tiqm;
    std::string_view status;
    int ended_seconds_ago;  // -1: End empty
    bool removed;
  } const cases[] = {
      {0, 0, kStatusComplete, 0, false},  // not within its own End second
      {0, 0, kStatusComplete, 1, true},
      {1, 0, kStatusComplete, 3600, false},
      {1, 0, kStatusCompleteCancelled, 3601, true},
      {0, 30, kStatusCompleteUnfinished, 1801, true},
      {1, 30, kStatusComplete, 5400, false},
      {-1, 0, kStatusComplete, 0, true},
      {0, 0, kStatusWaiting, 100000, false},
      {0, 0, kStatusComplete, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.tiqh << "h " << c.tiqm << "m " << c.status << " " << c.ended_seconds_ago);
    Reset();
    settings_.tiqh = c.tiqh;
    settings_.tiqm = c.tiqm;
    testing::AddSampleTask(tables_, 1, "Done", 1);
    const std::string key = testing::SampleTaskKey(1, "Done");
    SetTask(key, "Status", std::string(c.status));
    SetTask(key, "End",
            c.ended_seconds_ago < 0 ? "" : FormatDateTime(now_ - seconds{c.ended_seconds_ago}));
    EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
    EXPECT_EQ(tables_.TaskTable().HasRow(key), !c.removed);
    EXPECT_EQ(Count("remove") + Count("tree"), c.removed ? 2 : 0);
    EXPECT_EQ(Count("save"), c.removed ? 1 : 0) << "a removal is saved at once";
  }
}

TEST_F(MonitorTickTest, WalkVisitsEveryRowOnceWhileRowsAreRemovedAndClonesPlacedBeforeThem) {
  // The table is sorted by task name. Every clone sorts before every task,
  // so placing it moves all the rows; and it is a running task of its own
  // slot, so a walk that met it would poll it.
  std::vector<std::string> clones;
  // Takes the place of the fixture's RunRecords for this test. Task logs are passed on to the
  // fixture, while a clone really adds a row, and does so during the walk, from inside the end of
  // a run.
  struct Cloner final : RunRecords {
    Cloner(RunRecords& records_in, std::function<void()> clone_in)
        : records(records_in), clone(std::move(clone_in)) {}
    void AppendTaskLog(std::string_view key) override { records.AppendTaskLog(key); }
    VxResult<std::string> CloneTaskEntry(std::string_view) override {
      clone();
      return std::string("next");
    }
    RunRecords& records;
    std::function<void()> clone;
  } cloner(*this, [this, &clones] {
    // Names run A100, A101 in the order of cloning, so a new row lands before the T rows and after
    // earlier clones.
    const int number = 100 + static_cast<int>(clones.size());
    const std::string name = "A" + std::to_string(number);
    testing::AddSampleTask(tables_, number, name, 1);
    clones.push_back(testing::SampleTaskKey(number, name));
    SetTask(clones.back(), "Status", std::string(kStatusRunning));
    // No other row uses slot 9, so a poll of a clone would show up as "9:STAT" in sent_.
    SetTask(clones.back(), "JobIndex", "9");
  });
  ctx_.run_end.records = &cloner;
  auto complete_task = [this](int number, int ended_seconds_ago) {
    const std::string name = "T" + std::to_string(number);
    testing::AddSampleTask(tables_, number, name, 1);
    const std::string key = testing::SampleTaskKey(number, name);
    SetTask(key, "Status", std::string(kStatusComplete));
    SetTask(key, "End", FormatDateTime(now_ - seconds{ended_seconds_ago}));
    return key;
  };
  // T1 .. T9 in table order; T9, the first row visited, is removed, and the
  // runs of T5 and T8 end, each with a clone.
  const std::string t1 = complete_task(1, 1);
  RunningTask(2, 1, 1, 1);
  const std::string t3 = complete_task(3, 0);  // within its End second: stays
  const std::string t4 = complete_task(4, 1);
  const std::string t5 = RunningTask(5, 1, 1, 2);
  testing::AddSampleTask(tables_, 6, "T6", 1);  // waiting
  const std::string t7 = complete_task(7, 1);
  const std::string t8 = RunningTask(8, 1, 1, 3);
  const std::string t9 = complete_task(9, 1);
  ScriptStepEnd(2, 1);
  ScriptStepEnd(3, 1);

  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  // Every polled runner is asked before the walk, STAT first, then "END "
  // to the finished ones and DIAG to the running one.
  EXPECT_EQ(sent_,
            (std::vector<std::string>{"3:STAT", "2:STAT", "1:STAT", "3:END ", "2:END ", "1:DIAG"}));
  // T1, T4, T7 and T9 are past their time. A walk that lost its place when rows moved would miss
  // one of them, or visit some row twice.
  EXPECT_EQ(Count("remove"), 4);
  EXPECT_EQ(Count("save"), 1) << "one save for the whole tick";
  for (const std::string& removed : {t1, t4, t7, t9}) {
    EXPECT_FALSE(tables_.TaskTable().HasRow(removed)) << removed;
  }
  EXPECT_TRUE(tables_.TaskTable().HasRow(t3));
  EXPECT_EQ(Task(t5, "Status"), kStatusComplete);  // ended in this tick: stays
  EXPECT_EQ(Task(t8, "Status"), kStatusComplete);
  ASSERT_EQ(clones.size(), 2u);
  // Rows count from 1. T8 is visited before T5, so its clone is A100 and stands first.
  EXPECT_EQ(tables_.TaskTable().RowKeyAt(1), clones[0]);
  EXPECT_EQ(tables_.TaskTable().RowKeyAt(2), clones[1]);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(MonitorTickTest, DamagedRowIsLoggedOnceAndOtherRowsGoOn) {
  const std::string healthy = RunningTask(1, 1, 1);
  const std::string damaged = RunningTask(2, 1, 1, 2);  // the last row: visited first
  SetTask(damaged, "JobIndex", "x");
  const auto tick = [this] {
    sent_.clear();
    EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
    EXPECT_EQ(sent_, (std::vector<std::string>{"1:STAT", "1:DIAG"}));
  };
  tick();
  tick();
  // Two ticks, one entry: ctx_.row_faults remembers a row's fault, and the same fault is not
  // logged again while it lasts.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].rfind("Error occurred while checking tasks.\r\n\r\n", 0), 0u);
  EXPECT_NE(logged_[0].find(damaged), std::string::npos);

  SetTask(damaged, "JobIndex", "31");  // a new fault is logged
  tick();
  EXPECT_EQ(logged_.size(), 2u);

  SetTask(damaged, "JobIndex", "");  // no longer polled: recovered
  tick();
  // A row seen without a fault loses its entry, which is why the same "x" is logged once more
  // afterwards.
  EXPECT_TRUE(ctx_.row_faults.empty());
  SetTask(damaged, "JobIndex", "x");  // the old fault again is news again
  tick();
  EXPECT_EQ(logged_.size(), 3u);

  SetTask(healthy, "Status", "Complete");
  // The age of a complete task is worked out from End, so text that is no date makes the row a
  // fault. The damaged row still has its already logged "x" and adds nothing, so the count goes
  // from 3 to 4.
  SetTask(healthy, "End", "not a date");
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);  // an unreadable End is a fault too
  EXPECT_EQ(logged_.size(), 4u);
  // The rows are taken straight out of the table, not through the tick, so their entries can only
  // go if the tick drops those of rows it no longer finds.
  tables_.TaskTable().RemoveRow(damaged);
  tables_.TaskTable().RemoveRow(healthy);
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_TRUE(ctx_.row_faults.empty());  // gone rows are forgotten
}

TEST_F(MonitorTickTest, TickArrivingDuringATickIsSkippedAndATickFaultIsLogged) {
  RunningTask(1, 1, 1);
  ScriptStepEnd(kSlot, 0);
  std::vector<TickOutcome> nested;
  // Starts a second tick from inside the save, which the first tick calls while it is still
  // running.
  struct NestedTick final : QueueSave {
    NestedTick(MonitorContext& ctx_in, std::vector<TickOutcome>& nested_in)
        : ctx(ctx_in), nested(nested_in) {}
    bool SaveQueueDatabase() override {
      nested.push_back(MonitorTick(ctx));
      return true;
    }
    MonitorContext& ctx;
    std::vector<TickOutcome>& nested;
  } nested_tick(ctx_, nested);
  ctx_.services.save = &nested_tick;
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(nested, std::vector<TickOutcome>{TickOutcome::kSkipped});
  EXPECT_FALSE(ctx_.in_tick);

  // The first task is complete and gives the next tick nothing to poll, and a tick that polls
  // nothing rebuilds no tree. This second running task is what brings the tick to LoadTree.
  RunningTask(2, 1, 1, 2);
  // Throws outside the visit of a row, so the log entry names no task and the tick as a whole is
  // reported as failed.
  struct FailingView final : QueueView {
    void LoadTree() override { throw VxError(kErrDeviceIo, "LoadTree", "Device I/O error"); }
  } failing_view;
  ctx_.services.view = &failing_view;
  EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kFailed);
  EXPECT_EQ(logged_, std::vector<std::string>{
                         "Error occurred while checking tasks.\r\n\r\nDevice I/O error"});
  // The flag is cleared on the failing path as well; left set, it would turn later ticks into
  // kSkipped.
  EXPECT_FALSE(ctx_.in_tick);
}

// The server's links over real runners, of which some are stopped: each tick
// asks all of them in one round and serves the others in the tick. A stopped
// runner is left owing its answer without its answer deadline being waited
// out, is asked nothing while it owes, and is given up as hung once its
// answer has been owed too long.
TEST_F(MonitorTickTest, StoppedRunnersAreLeftOwingAndTheOthersAreServed) {
  ASSERT_TRUE(PrepareServerProcess());
  const char* fake = std::getenv("FAKE_VXJOB");
  const RunnerLaunch launch{fake != nullptr ? fake : FAKE_VXJOB_PATH, RunnerEnvironment()};
  // The round's wait is the one the stopped runners run out; the runners
  // that answer meet it on a loaded machine. The answer deadline and the
  // hung rule are never reached unless the tick waited for the stopped ones.
  LinkDeadlines deadlines{.answer = minutes(10),
                          .runner_exit = milliseconds(20000),
                          .start = milliseconds(20000),
                          .timeouts_until_hung = 3,
                          .hung_answer = minutes(10),
                          .round_answer = milliseconds(2000)};
  const std::set<int> stopped = {5, 15, 25};
  // One task for each slot fills them all, so a STAT round has kSlotCount entries. The deadlines
  // are in place before the runner starts.
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    RunningTask(slot, 1, 1, slot);
    RunnerLink& link = slots_.link(slot);
    link.set_deadlines(deadlines);
    protocol::StepStartRecord record;
    record.task_no = slot;
    ASSERT_TRUE(link.StartJobRunner(launch, record).ok()) << slot;
    // SIGSTOP freezes the process without ending it: its end of the link stays open, so the runner
    // is silent and not broken.
    if (stopped.count(slot) != 0) ASSERT_EQ(kill(link.runner_pid(), SIGSTOP), 0);
  }
  // The server's links, with the size of every round noted.
  struct CountedLinks final : RunnerLinks {
    explicit CountedLinks(RunnerSlots& slots) : links(slots) {}
    LinkResult<Answer> Exchange(int slot, const protocol::PipeCommand& command) override {
      // A single exchange counts as a round of one, so asking a runner on its own would show up as
      // an extra entry in rounds.
      rounds.push_back(1);
      return links.Exchange(slot, command);
    }
    std::vector<LinkResult<Answer>> ExchangeAll(std::span<const SlotCommand> commands) override {
      rounds.push_back(static_cast<int>(commands.size()));
      return links.ExchangeAll(commands);
    }
    std::optional<LinkError> HowLost(int slot) override { return links.HowLost(slot); }
    SlotLinks links;
    std::vector<int> rounds;
  } links(slots_);
  ctx_.services.links = &links;

  // What a tick does, row by row from the last to the first: a running step
  // is accounted, asked for diagnostics and has its info file written; a
  // runner given up is abandoned as hung.
  std::vector<int> walk;  // the slots in the order the walk visits their rows
  // Read from the table, because rows are sorted by task name and that need not be slot order: as
  // text, T10 comes before T2.
  for (int row = tables_.TaskTable().RowCount(); row >= 1; --row) {
    walk.push_back(std::stoi(Task(std::string(tables_.TaskTable().RowKeyAt(row)), "JobIndex")));
  }
  const auto expected_tick = [&](bool abandoned) {
    std::vector<std::string> events;
    for (const int slot : walk) {
      if (stopped.count(slot) == 0) {
        events.insert(events.end(), {"usage 1", "diag", "info"});
      } else if (abandoned) {
        events.push_back("abandon @" + std::to_string(slot) + " error " +
                         std::to_string(static_cast<int>(LinkError::kHung)));
      }
    }
    if (abandoned) events.push_back("save");
    events.push_back("tree");
    return events;
  };
  const auto tick = [&](bool abandoned) {
    events_.clear();
    links.rounds.clear();
    EXPECT_EQ(MonitorTick(ctx_), TickOutcome::kRan);
    // One round of STAT for all runners, one of DIAG for those that answered.
    EXPECT_EQ(links.rounds, (std::vector<int>{kSlotCount, kSlotCount - 3}));
    EXPECT_EQ(events_, expected_tick(abandoned));
  };

  tick(false);
  for (const int slot : stopped) {
    SCOPED_TRACE(slot);
    const RunnerLink& link = slots_.link(slot);
    // One STAT was sent and is still unanswered. The count of timeouts stays at 0, because a round
    // that ends without the answer is not a missed answer deadline.
    EXPECT_EQ(link.outstanding_answers(), 1);
    EXPECT_EQ(link.timeouts_in_a_row(), 0) << "the tick waited out the answer deadline";
    EXPECT_TRUE(link.has_runner());
  }
  // Still owed, and not for long: the tick goes on without them again.
  tick(false);
  for (const int slot : stopped) EXPECT_TRUE(slots_.link(slot).has_runner()) << slot;

  // An answer owed this long makes the runner hung: it is ended.
  deadlines.hung_answer = milliseconds(0);
  // With an allowance of zero, whatever time has passed since the first unanswered STAT is too
  // long, so the next tick gives up the three stopped runners.
  for (const int slot : stopped) slots_.link(slot).set_deadlines(deadlines);
  tick(true);
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    // AbandonRunner only notes the call in this fixture, so it is the link itself that has let the
    // hung runner go. Runners that answered keep theirs.
    EXPECT_EQ(slots_.link(slot).has_runner(), stopped.count(slot) == 0) << slot;
  }
  EXPECT_TRUE(logged_.empty());
}

}  // namespace
}  // namespace vx::engine
