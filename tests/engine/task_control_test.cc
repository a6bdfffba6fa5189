#include "engine/task_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/runner_process.h"
#include "store/value_formats.h"
#include "store/vx_error.h"
#include "support/engine_log.h"
#include "support/fake_runner.h"
#include "support/queue_database_fixture.h"

namespace vx::engine {
namespace {

using vx::testing::FakeRunnerPath;

// The stand-in runner: FAKE_VXJOB when set, else the one built beside the tests.
using namespace std::chrono;
using vx::testing::AddSampleTask;
using vx::testing::SampleTaskKey;

constexpr ListSelector kTasks = ListSelector::kTaskTable;
// Repetition rules: one run at the scheduled time, and one run an hour.
const std::string kSingleRunRule = "0000" + std::string(38, ' ') + "0000ED";
const std::string kHourlyRule = "0000" + std::string(38, ' ') + "0100ED";

// Counts the announcements of changed task rows.
class CountingWatcher final : public QueueWatcher {
 public:
  void QueueChanged(QueueChange what) override {
    if (what == QueueChange::kTaskRows) ++refreshes;
  }
  int refreshes = 0;
};

// The queue database fixture (temporary queue, tables, clock at 2024-03-05
// 08:00) with task control over it; every service records what it was asked.
class TaskControlTest : public vx::testing::QueueDatabaseTest,
                        public TaskInfoFile,
                        public RunReports,
                        public TaskFolderPreparation,
                        public RunFolderUpkeep,
                        public ThreadPause {
 protected:
  // The running cancel: records the runs it cancels and the lost runners it
  // is told of; an abandoned run ends cancelled.
  class RecordingRunningEnd final : public RunningTaskEnd {
   public:
    explicit RecordingRunningEnd(TaskControlTest& test) : test_(test) {}
    bool KillRunningTask(std::string_view key) override {
      killed.emplace_back(key);
      return true;
    }
    bool StopRunningTask(std::string_view) override { return false; }
    void AbandonRunner(std::string_view key, int slot, LinkError error) override {
      abandoned.push_back(std::string(key) + " @" + std::to_string(slot) + " error " +
                          std::to_string(static_cast<int>(error)));
      test_.Set(std::string(key), "Status", "Complete - Cancelled");
      test_.Set(std::string(key), "JobIndex", "");
    }
    std::vector<std::string> killed, abandoned;

   private:
    TaskControlTest& test_;
  };

  bool WriteTaskInfoFile(std::string_view key) override {
    info_writes.emplace_back(key);
    return true;
  }
  void WriteRunEvent(std::string_view key, std::string_view event, std::string_view, std::int32_t,
                     int) override {
    // The status the task had when its block was written.
    events.push_back(std::string(key) + " " + std::string(event) + " @" + Status(key));
  }
  void CopySlotFileToReport(int, std::string_view) override {}
  void CloseActiveReport(int) override {}
  bool PrepareTaskFolders(std::string_view key) override {
    folder_calls.push_back("prepare " + std::string(key));
    return true;
  }
  bool DeleteActiveMarker(std::string_view key) override {
    folder_calls.push_back("marker " + std::string(key) + " @" + Status(key));
    return true;
  }
  bool PruneRunFolders(std::string_view key) override {
    folder_calls.push_back("prune " + std::string(key));
    return true;
  }
  void Pause(milliseconds span) override { pauses.push_back(span); }

  std::string Status(std::string_view key) const {
    return tables_.GetListValue(kTasks, key, "Status");
  }
  std::string Get(const std::string& key, const char* column) const {
    return tables_.GetListValue(kTasks, key, column);
  }
  // Starts the stand-in runner of task 1's first step in the slot, in the
  // given mode ("" for its normal one); true when it answered its start.
  bool StartFakeRunner(int slot, const std::string& mode = "") {
    RunnerLaunch launch{FakeRunnerPath(), RunnerEnvironment()};
    if (!mode.empty()) launch.environment.push_back("FAKE_VXJOB_MODE=" + mode);
    protocol::StepStartRecord record;
    record.user_name = "alice";
    record.task_name = "Nightly";
    record.task_no = 1;
    record.step_no = 1;
    return slots_.link(slot).StartJobRunner(launch, record).ok();
  }
  void Set(const std::string& key, const char* column, std::string value) {
    tables_.SetListValue(kTasks, key, column, std::move(value));
  }
  // A task with two steps and the given status; its key.
  std::string Task(int number, const std::string& name, const std::string& status) {
    AddSampleTask(tables_, number, name, 2);
    const std::string key = SampleTaskKey(number, name);
    Set(key, "Status", status);
    return key;
  }
  // A cell as the saved queue database holds it; "" when it was never saved.
  std::string Saved(const std::string& key, const char* column) {
    if (!Exists("Jobs.dat")) return "";
    QueueTables loaded{folder_.server_settings()};
    loaded.DefineColumns();
    vx::testing::RecordingMessages messages;
    QueueDatabase db(loaded, messages, fs_, std::string(vx::testing::TempQueueFolder::kDataRel),
                     log_, clock_, random_);
    EXPECT_TRUE(db.LoadQueueDatabase());
    return loaded.GetListValue(kTasks, key, column);
  }

  CountingWatcher watcher_;
  RunnerSlots slots_;
  std::vector<std::string> info_writes, events, folder_calls, logged;
  vx::testing::RecordingLog server_log_{logged};
  NonWorkingDayCache calendar_{clock_, log_};
  TaskControlContext ctx_{.tables = tables_,
                          .database = db_,
                          .watcher = watcher_,
                          .slots = slots_,
                          .clock = clock_,
                          .calendar = calendar_,
                          .services = {.info = this,
                                       .reports = this,
                                       .preparation = this,
                                       .run_folders = this,
                                       .running = nullptr},
                          .log = server_log_,
                          .pause = *this};
  RecordingRunningEnd running_{*this};
  std::vector<milliseconds> pauses;
};

TEST_F(TaskControlTest, HoldAndResumeOfQueuedTasksAreSaved) {
  struct Case {
    const char* status;
    const char* held;
  } const cases[] = {
      {"Waiting", "Waiting - Hold"},
      {"Ready", "Ready - Hold"},
      {"Complete", "Complete - Hold"},
      {"Complete - Cancelled", "Complete - Cancelled - Hold"},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string key = Task(number++, "Nightly", c.status);
    ASSERT_TRUE(HoldQueuedTask(ctx_, key));
    EXPECT_EQ(Status(key), c.held);
    EXPECT_EQ(Saved(key, "Status"), c.held);
    // Held again: unchanged, still True.
    ASSERT_TRUE(HoldQueuedTask(ctx_, key));
    EXPECT_EQ(Status(key), c.held);
    ASSERT_TRUE(ResumeQueuedTask(ctx_, key));
    EXPECT_EQ(Status(key), c.status);
    EXPECT_EQ(Saved(key, "Status"), c.status);
  }
  // A held complete task still counts as complete.
  EXPECT_EQ(NormalizeStatus("Complete - Hold"), "Complete");
  EXPECT_EQ(watcher_.refreshes, 12);
  EXPECT_EQ(info_writes.size(), 12u);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(TaskControlTest, ResumeOfATaskNotHeldRefreshesButChangesNothing) {
  const std::string key = Task(1, "Nightly", "Waiting");
  EXPECT_FALSE(ResumeQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Waiting");
  EXPECT_EQ(watcher_.refreshes, 1);
  EXPECT_EQ(info_writes, std::vector<std::string>{key});
  EXPECT_FALSE(Exists("Jobs.dat"));

  // A missing task: False, and still the refresh and the info file.
  EXPECT_FALSE(HoldQueuedTask(ctx_, "000099-Gone"));
  EXPECT_FALSE(ResumeQueuedTask(ctx_, "000099-Gone"));
  EXPECT_EQ(watcher_.refreshes, 3);
  EXPECT_EQ(info_writes, (std::vector<std::string>{key, "000099-Gone", "000099-Gone"}));
  EXPECT_FALSE(Exists("Jobs.dat"));
}

TEST_F(TaskControlTest, CancelOfAQueuedTaskCompletesItAndSaves) {
  int number = 1;
  for (const char* status : {"Waiting", "Ready", "Waiting - Hold", "Ready - Hold"}) {
    SCOPED_TRACE(status);
    const std::string key = Task(number++, "Nightly", status);
    events.clear();
    info_writes.clear();
    clock_.Advance(minutes(1));
    ASSERT_TRUE(CancelQueuedTask(ctx_, key));
    EXPECT_EQ(Status(key), "Complete - Cancelled");
    EXPECT_EQ(Get(key, "End"), FormatDateTime(clock_.Now()));
    EXPECT_EQ(Get(key, "Start"), "");
    EXPECT_EQ(Get(key, "RepCancel"), "0");
    // The block is written before the status changes.
    EXPECT_EQ(events, std::vector<std::string>{key + " Complete - Cancelled @" + status});
    EXPECT_EQ(info_writes, std::vector<std::string>{key});
    EXPECT_EQ(Saved(key, "Status"), "Complete - Cancelled");
  }
  EXPECT_EQ(watcher_.refreshes, 4);
}

// A queued task whose schedule foresaw a further run ends its series with
// the cancel; the server log says so. A task not yet scheduled ("") or at the
// end of its schedule ("0") has no series to end, nor has a single-run
// task, whose run ahead is its only one. A rule that cannot be read leaves
// the schedule's word standing.
TEST_F(TaskControlTest, CancelOfAQueuedRepeatingTaskLogsTheEndOfItsSeries) {
  const std::string hourly = kHourlyRule;
  const std::string single = kSingleRunRule;
  struct Case {
    std::string repeat;
    const char* nizv;
    bool ends_series;
  } const cases[] = {
      {hourly, "-1", true},  {hourly, "True", true},  {hourly, "0", false}, {hourly, "", false},
      {single, "-1", false}, {single, "True", false}, {single, "0", false}, {"no rule", "-1", true},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeat + " " + c.nizv);
    const std::string key = Task(number++, "Nightly", "Waiting");
    Set(key, "Repeat", c.repeat);
    Set(key, "NIzv", c.nizv);
    logged.clear();
    ASSERT_TRUE(CancelQueuedTask(ctx_, key));
    const std::vector<std::string> expected = {
        "Task (" + key + ") will not be executed again because it was cancelled."};
    EXPECT_EQ(logged, c.ends_series ? expected : std::vector<std::string>{});
  }
}

// The cells as the schedule check leaves them, then the cancel: only a
// task whose rule repeats has a series to end, waiting or ready, held or
// not, whatever its RepCancel (the cancel of a queued task never queues
// another run).
TEST_F(TaskControlTest, CancelAfterTheScheduleCheckLogsASeriesEndOnlyForARepeatingRule) {
  struct Case {
    const char* title;
    std::string repeat;
    const char* sch_time;   // the clock stands at 2024-03-05 08:00
    const char* scheduled;  // the status the check leaves
    const char* rep_cancel;
    bool hold;
    bool ends_series;
  } const cases[] = {
      {"single run ahead", kSingleRunRule, "2024-03-05 09:00:00", "Waiting", "0", false, false},
      {"single run ahead, RepCancel 1", kSingleRunRule, "2024-03-05 09:00:00", "Waiting", "1",
       false, false},
      {"single run ahead, held", kSingleRunRule, "2024-03-05 09:00:00", "Waiting", "0", true,
       false},
      {"single run due", kSingleRunRule, "2024-03-05 07:55:00", "Ready", "0", false, false},
      {"hourly ahead", kHourlyRule, "2024-03-05 09:00:00", "Waiting", "0", false, true},
      {"hourly ahead, RepCancel 1", kHourlyRule, "2024-03-05 09:00:00", "Waiting", "1", false,
       true},
      {"hourly ahead, held", kHourlyRule, "2024-03-05 09:00:00", "Waiting", "0", true, true},
      {"hourly due", kHourlyRule, "2024-03-05 07:55:00", "Ready", "0", false, true},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string key = Task(number++, "Nightly", "Waiting");
    Set(key, "Repeat", c.repeat);
    Set(key, "SchTime", c.sch_time);
    Set(key, "RepCancel", c.rep_cancel);
    (void)ScheduleNextRun(ctx_, key);
    ASSERT_EQ(Status(key), c.scheduled);
    if (c.hold) ASSERT_TRUE(HoldQueuedTask(ctx_, key));
    logged.clear();
    ASSERT_TRUE(CancelQueuedTask(ctx_, key));
    EXPECT_EQ(Status(key), "Complete - Cancelled");
    const std::vector<std::string> expected = {
        "Task (" + key + ") will not be executed again because it was cancelled."};
    EXPECT_EQ(logged, c.ends_series ? expected : std::vector<std::string>{});
  }
}

TEST_F(TaskControlTest, CancelOfACompleteTaskDoesNothing) {
  int number = 1;
  for (const char* status :
       {"Complete", "Complete - Hold", "Complete - Unfinished", "Complete - Cancelled"}) {
    SCOPED_TRACE(status);
    const std::string key = Task(number++, "Nightly", status);
    EXPECT_FALSE(CancelQueuedTask(ctx_, key));
    EXPECT_EQ(Status(key), status);
    EXPECT_EQ(Get(key, "End"), "");
  }
  EXPECT_FALSE(CancelQueuedTask(ctx_, "000099-Gone"));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(info_writes.empty());
  EXPECT_FALSE(Exists("Jobs.dat"));
  EXPECT_EQ(watcher_.refreshes, 5);
}

TEST_F(TaskControlTest, CancelOfATaskWithARunnerGoesToTheRunningCancel) {
  const std::string key = Task(1, "Nightly", "Running");
  Set(key, "JobIndex", "3");
  // Without the running cancel nothing happens, but the queue is saved.
  EXPECT_FALSE(CancelQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running");
  EXPECT_EQ(Saved(key, "Status"), "Running");

  const std::vector<std::string>& killed = running_.killed;
  ctx_.services.running = &running_;
  EXPECT_TRUE(CancelQueuedTask(ctx_, key));
  EXPECT_EQ(killed, std::vector<std::string>{key});
  EXPECT_TRUE(events.empty());
}

TEST_F(TaskControlTest, ChangeTaskStatusStampsByGroup) {
  struct Case {
    const char* new_status;
    bool info, start, end;
  } const cases[] = {
      {"Running", true, true, false},   {"Ready", true, false, false},
      {"Waiting", true, false, false},  {"Complete - Cancelled", true, false, true},
      {"Removed", false, false, false},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_status);
    const std::string key = Task(number++, "Nightly", "Waiting - Hold");
    info_writes.clear();
    ASSERT_TRUE(ChangeTaskStatus(ctx_, key, "Waiting - Hold", c.new_status));
    EXPECT_EQ(Status(key), c.new_status);
    EXPECT_EQ(info_writes.size(), c.info ? 1u : 0u);
    EXPECT_EQ(Get(key, "Start"), c.start ? "2024-03-05 08:00:00" : "");
    EXPECT_EQ(Get(key, "End"), c.end ? "2024-03-05 08:00:00" : "");
  }
  // The same status again: nothing, not even the info file. The old status
  // is the caller's word, not the cell's.
  const std::string key = Task(9, "Nightly", "Ready");
  info_writes.clear();
  EXPECT_TRUE(ChangeTaskStatus(ctx_, key, "Running", "Running"));
  EXPECT_EQ(Status(key), "Ready");
  EXPECT_EQ(Get(key, "Start"), "");
  EXPECT_TRUE(info_writes.empty());

  EXPECT_FALSE(ChangeTaskStatus(ctx_, "000099-Gone", "Ready", "Running"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Error occurred while changing task's status(000099-Gone)!\n"))
      << logged[0];
}

TEST_F(TaskControlTest, CompletedTaskReleasesItsDependentsByName) {
  const std::string a = Task(1, "a", "Complete");
  const std::string b = Task(2, "B", "Waiting");
  const std::string c = Task(3, "C", "Waiting - Hold");
  const std::string other_a = Task(4, "A", "Waiting");
  const std::string done = Task(5, "D", "Complete");
  const std::string released = Task(6, "E", "Waiting");
  const std::string longer = Task(7, "F", "Waiting");
  Set(b, "Dependency", "a");
  Set(c, "Dependency", "A");
  Set(other_a, "Dependency", "A");
  Set(done, "Dependency", "a");
  Set(released, "Dependency", "$a");
  Set(longer, "Dependency", "ab");

  MarkDependencyDone(ctx_, a);
  EXPECT_EQ(Get(b, "Dependency"), "$a");
  EXPECT_EQ(Get(c, "Dependency"), "$A");
  EXPECT_EQ(Get(other_a, "Dependency"), "A");  // the same name never releases itself
  EXPECT_EQ(Get(done, "Dependency"), "a");
  EXPECT_EQ(Get(released, "Dependency"), "$a");
  EXPECT_EQ(Get(longer, "Dependency"), "ab");
  EXPECT_THROW(MarkDependencyDone(ctx_, "000099-Gone"), VxError);
}

TEST_F(TaskControlTest, ReleasedTaskBecomesReadyAtItsFirstDueTick) {
  const std::string a = Task(1, "a", "Complete");
  const std::string b = Task(2, "B", "Waiting");  // due 2024-03-05 08:00:00
  Set(b, "Dependency", "a");
  clock_.Set(local_days{year{2024} / 3 / 5} + hours{7});

  EXPECT_FALSE(CheckWaitingTask(ctx_, b));  // its dependency has not completed
  EXPECT_EQ(Get(b, "CurRepeat"), "0");
  MarkDependencyDone(ctx_, a);
  EXPECT_FALSE(CheckWaitingTask(ctx_, b));  // released, but not due yet
  EXPECT_EQ(Get(b, "Dependency"), "$a");
  EXPECT_EQ(Get(b, "NIzv"), "-1");

  clock_.Set(local_days{year{2024} / 3 / 5} + hours{8} + minutes{5});
  ASSERT_TRUE(CheckWaitingTask(ctx_, b));
  EXPECT_EQ(Status(b), "Ready");
  EXPECT_EQ(Get(b, "Dependency"), "a");
  EXPECT_EQ(Get(b, "NIzv"), "0");
  EXPECT_EQ(Get(b, "RepCnt"), "0");
  EXPECT_EQ(Get(b, "CurRepeat"), "1899-12-30 00:00:00");
  EXPECT_EQ(folder_calls, std::vector<std::string>{"prepare " + b});
  EXPECT_EQ(events, std::vector<std::string>{b + " Ready @Ready"});
  // The dispatch tick saves what it released, once per tick.
  EXPECT_EQ(Saved(b, "Status"), "") << "a release saved the queue by itself";

  // A held waiting task is not looked at.
  const std::string held = Task(3, "H", "Waiting - Hold");
  EXPECT_FALSE(CheckWaitingTask(ctx_, held));
  EXPECT_EQ(Status(held), "Waiting - Hold");
}

TEST_F(TaskControlTest, ScheduleWithoutFurtherRunCancelsTheTask) {
  const std::string key = Task(1, "Never", "Waiting");
  // Saturday and Sunday only, but only Mondays chosen: no day ever fits.
  Set(key, "Repeat", "0000" + std::string(31, ' ') + " X     " + "0000SS");
  EXPECT_FALSE(ScheduleNextRun(ctx_, key));
  EXPECT_EQ(Status(key), "Complete - Cancelled");
  EXPECT_EQ(Get(key, "NIzv"), "0");
  EXPECT_TRUE(logged.empty()) << "the series has run its course";
  EXPECT_EQ(events, std::vector<std::string>{key + " Complete - Cancelled @Waiting"});
  EXPECT_EQ(Saved(key, "Status"), "Complete - Cancelled");
}

TEST_F(TaskControlTest, DamagedScheduleIsReportedOnceAndStopsOnlyItsTask) {
  const std::string bad_rule = Task(1, "BadRule", "Waiting");
  const std::string bad_date = Task(2, "BadDate", "Waiting");
  const std::string good = Task(3, "Good", "Waiting");
  Set(bad_rule, "Repeat", "00x0");
  Set(bad_date, "SchTime", "2024-02-30 08:00:00");

  for (int tick = 0; tick < 3; ++tick) {
    for (const std::string& key : {bad_rule, bad_date, good}) CheckWaitingTask(ctx_, key);
  }
  EXPECT_EQ(Status(bad_rule), "Waiting");
  EXPECT_EQ(Get(bad_rule, "CurRepeat"), "0");
  EXPECT_EQ(Status(bad_date), "Waiting");
  EXPECT_EQ(Status(good), "Ready");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("Error occurred while scheduling the task (000001-BadRule)!\n"))
      << logged[0];
  EXPECT_TRUE(logged[1].starts_with("Error occurred while scheduling the task (000002-BadDate)!\n"))
      << logged[1];

  // Mended and damaged again: reported again.
  Set(bad_date, "SchTime", "2024-03-05 09:00:00");
  CheckWaitingTask(ctx_, bad_date);
  Set(bad_date, "SchTime", "garbage");
  CheckWaitingTask(ctx_, bad_date);
  EXPECT_EQ(logged.size(), 3u);
  // A missing row is the caller's error.
  EXPECT_THROW(ScheduleNextRun(ctx_, "000099-Gone"), VxError);
}

TEST_F(TaskControlTest, RemoveTaskDeletesItsStepsAndRow) {
  const std::string gone = Task(1, "Nightly", "Complete - Hold");
  const std::string kept = Task(2, "Other", "Waiting");
  // A step row of the task out of order, after the other task's rows.
  tables_.StepTable().AddRow(gone + "-Step3", "Step 0003");
  tables_.StepTable().SetCell(gone + "-Step3", "Parent", gone);

  ASSERT_TRUE(RemoveTask(ctx_, gone, true));
  EXPECT_FALSE(tables_.ItemExists(kTasks, gone));
  EXPECT_TRUE(tables_.ItemExists(kTasks, kept));
  const VxList& steps = tables_.StepTable();
  ASSERT_EQ(steps.RowCount(), 2);
  EXPECT_EQ(steps.RowKeyAt(1), kept + "-Step1");
  EXPECT_EQ(steps.RowKeyAt(2), kept + "-Step2");
  EXPECT_EQ(folder_calls,
            (std::vector<std::string>{"marker " + gone + " @Removed", "prune " + gone}));
  EXPECT_TRUE(info_writes.empty());

  folder_calls.clear();
  ASSERT_TRUE(RemoveTask(ctx_, kept, false));
  EXPECT_EQ(folder_calls, std::vector<std::string>{"marker " + kept + " @Removed"});
  EXPECT_EQ(steps.RowCount(), 0);

  EXPECT_FALSE(RemoveTask(ctx_, "000099-Gone", true));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with(
      "Error occurred while removing the task form the queue(000099-Gone)!\n"))
      << logged[0];
}

TEST_F(TaskControlTest, HoldAndResumeOfARunningTaskGoThroughItsRunner) {
  ASSERT_TRUE(StartFakeRunner(3));

  const std::string key = Task(1, "Nightly", "Running - Cancelling");
  Set(key, "JobIndex", "3");
  ASSERT_TRUE(HoldQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running - Hold");
  EXPECT_EQ(Saved(key, "Status"), "Running - Hold");
  // Held already: no second STOP, which would need a second STRT.
  ASSERT_TRUE(HoldQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running - Hold");
  ASSERT_TRUE(ResumeQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running");
  EXPECT_EQ(Saved(key, "Status"), "Running");
  EXPECT_EQ(pauses, std::vector<milliseconds>(2, kRunnerCommandSettle));
  // The runner counts its answers: STOP, STRT and this STAT.
  const LinkResult<Answer> stat = slots_.link(3).PipeExchange(protocol::MakeCommand("STAT"));
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat.value().status.user_time, 3);
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(slots_.link(3).has_runner());

  // A run being cancelled when it was held goes on cancelling.
  slots_.cancel_state(3).cancelling = true;
  ASSERT_TRUE(HoldQueuedTask(ctx_, key));
  ASSERT_TRUE(ResumeQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running - Cancelling");
}

TEST_F(TaskControlTest, StepThatCannotBeSuspendedIsNotMarkedHeld) {
  ASSERT_TRUE(StartFakeRunner(2, "cannot-suspend"));
  const std::string key = Task(1, "Nightly", "Running");
  Set(key, "JobIndex", "2");

  EXPECT_FALSE(HoldQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "Error occurred while trying to pause the task (000001-Nightly)!\n"
            "The job runner could not carry the command out (code 5).");
}

// A file check's poll holds the runner on STOP and lets it go on STRT; it
// answers them with its phase and "WAIT", which count as done.
TEST_F(TaskControlTest, RunnerInItsFileChecksIsHeldAndResumed) {
  ASSERT_TRUE(StartFakeRunner(2, "checking-files"));
  const std::string key = Task(1, "Nightly", "Running");
  Set(key, "JobIndex", "2");

  EXPECT_TRUE(HoldQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running - Hold");
  EXPECT_TRUE(ResumeQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running");
  EXPECT_TRUE(logged.empty()) << logged[0];
}

TEST_F(TaskControlTest, RunWhoseRunnerDiedEndsAtOnceOnStopOrStrt) {
  std::vector<std::string>& abandoned = running_.abandoned;
  ctx_.services.running = &running_;
  const std::string key = Task(1, "Nightly", "Running - Hold");
  using Command = bool (*)(TaskControlContext&, std::string_view);
  const struct {
    Command command;
    const char* status;  // a STOP goes only to a run not held yet
  } cases[] = {{&ResumeQueuedTask, "Running - Hold"}, {&HoldQueuedTask, "Running"}};
  for (const auto& [command, status] : cases) {
    abandoned.clear();
    Set(key, "Status", status);
    Set(key, "JobIndex", "2");
    ASSERT_TRUE(StartFakeRunner(2));
    const pid_t runner_pid = slots_.link(2).runner_pid();
    ASSERT_GT(runner_pid, 0) << "no runner: kill(-1) would end every process";
    ASSERT_EQ(::kill(runner_pid, SIGKILL), 0);

    EXPECT_FALSE(command(ctx_, key));
    EXPECT_EQ(abandoned, std::vector<std::string>{key + " @2 error 2"});
    EXPECT_EQ(Saved(key, "Status"), "Complete - Cancelled");
  }
}

TEST_F(TaskControlTest, RunnerThatDoesNotTakeTheCommandLeavesTheStatus) {
  const std::string key = Task(1, "Nightly", "Running");
  Set(key, "JobIndex", "4");  // a slot without a runner
  EXPECT_FALSE(HoldQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "Error occurred while trying to pause the task (000001-Nightly)!\n"
            "The job runner is gone.");

  Set(key, "Status", "Running - Hold");
  EXPECT_FALSE(ResumeQueuedTask(ctx_, key));
  EXPECT_EQ(Status(key), "Running - Hold");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1],
            "Error occurred while resuming task (000001-Nightly)!\n"
            "The job runner is gone.");

  Set(key, "Status", "Running");
  Set(key, "JobIndex", "x");  // not a slot number: False, nothing logged
  EXPECT_FALSE(HoldQueuedTask(ctx_, key));
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(Exists("Jobs.dat"));
}

}  // namespace
}  // namespace vx::engine
