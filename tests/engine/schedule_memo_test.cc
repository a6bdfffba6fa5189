/*
 * Checks the memory that lets the schedule check of a waiting task be passed over while nothing
 * relevant has changed. The first tests ask a ScheduleMemo directly about edits, times, forgetting
 * and order. The later ones run two queues side by side through the same random edits and clock
 * steps, wiping the memory of one before each round. Tables, recorded calls and announcements must
 * agree after every round, so a wrongly skipped check shows up as a difference. The seeds are
 * fixed, so a failing round can be repeated.
 */
#include "engine/schedule_memo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/dispatch_tick.h"
#include "engine/task_control.h"
#include "support/temp_settings_store.h"
#include "support/engine_log.h"
#include "support/fake_engine_host.h"
#include "support/queue_database_fixture.h"
#include "support/sample_queue.h"

namespace vx::engine {
namespace {

using namespace std::chrono;

// 2024-03-<day> at the hour.
DateTime At(int day, int hour) { return local_days{year{2024} / 3 / day} + hours{hour}; }

// Four digits, 38 characters, then four digits and two letters, 48 in all. The well-formed rules
// in RunBoth keep this layout; the working-day rule fills the 38 with 31 blanks and the seven
// characters " XXXXX ".
const std::string kDaily = "0000" + std::string(38, ' ') + "0000ED";
// The same moment as At(6, 8), which the tests pass to Remember as the next run.
const std::string kNextRun = "2024-03-06 08:00:00";
const std::string kScheduled = "2024-03-05 08:00:00";

TEST(ScheduleMemoTest, QuietOnlyWhileEveryCellStaysAndTheNextRunHasNotPassed) {
  ScheduleMemo memo;
  const ScheduleCells left{kDaily, kNextRun, kScheduled, "-1"};
  // The time is the last moment at which the memo may answer quiet: 08:00:00 itself still counts,
  // 08:00:01 does not.
  memo.Remember("000001-A", left, At(6, 8));
  const std::string daily_edited = kDaily + " ";
  // Moves the "2" of the next run to the end of the rule. Joined together the two cells read as
  // before, so a memo that compared only the joined text would miss the edit.
  const std::string daily_longer = kDaily + kNextRun.substr(0, 1);
  const std::string next_run_shorter = kNextRun.substr(1);
  struct Case {
    const char* title;
    std::string_view key;
    ScheduleCells cells;
    DateTime now;
    bool quiet;
  } const cases[] = {
      {"as left, before the next run", "000001-A", left, At(5, 9), true},
      {"as left, at the next run", "000001-A", left, At(6, 8), true},
      {"a second after it", "000001-A", left, At(6, 8) + 1s, false},
      {"Repeat edited", "000001-A", {daily_edited, kNextRun, kScheduled, "-1"}, At(5, 9), false},
      {"CurRepeat edited", "000001-A", {kDaily, kScheduled, kScheduled, "-1"}, At(5, 9), false},
      {"SchTime edited", "000001-A", {kDaily, kNextRun, kNextRun, "-1"}, At(5, 9), false},
      {"NIzv edited", "000001-A", {kDaily, kNextRun, kScheduled, "0"}, At(5, 9), false},
      // The same text overall, split otherwise between two cells.
      {"text moved between cells",
       "000001-A",
       {daily_longer, next_run_shorter, kScheduled, "-1"},
       At(5, 9),
       false},
      {"another task", "000002-A", left, At(5, 9), false},
  };
  for (const Case& c : cases) EXPECT_EQ(memo.Quiet(c.key, c.cells, c.now), c.quiet) << c.title;
}

TEST(ScheduleMemoTest, ForgetsTasksForgottenOrLeftOutOfARound) {
  ScheduleMemo memo;
  const ScheduleCells cells{kDaily, kNextRun, kScheduled, "-1"};
  for (const char* key : {"000001-A", "000002-B", "000003-C"}) memo.Remember(key, cells, At(6, 8));
  memo.ForgetUnused();  // all three were remembered in this round
  EXPECT_EQ(memo.size(), 3u);

  // Asking counts as use, which is what keeps this entry through the next ForgetUnused.
  EXPECT_TRUE(memo.Quiet("000001-A", cells, At(5, 9)));
  memo.Forget("000002-B");
  // Asking about a forgotten task answers false and adds no entry, as the size of 1 below
  // confirms.
  EXPECT_FALSE(memo.Quiet("000002-B", cells, At(5, 9)));
  memo.ForgetUnused();  // C was not asked about
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_FALSE(memo.Quiet("000003-C", cells, At(5, 9)));
  EXPECT_TRUE(memo.Quiet("000001-A", cells, At(5, 9)));
}

TEST(ScheduleMemoTest, AnswersTasksAskedForInAnyOrder) {
  ScheduleMemo memo;
  std::vector<std::string> keys;
  for (int n = 1; n <= 40; ++n) keys.push_back(vx::testing::SampleTaskKey(n, "T"));
  // Each task gets its own key as its CurRepeat text, so an answer taken from another task's entry
  // would not match and would show.
  for (const std::string& key : keys) memo.Remember(key, {kDaily, key, kScheduled, "-1"}, At(6, 8));
  std::minstd_rand shuffle(7);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& key : keys) {
      EXPECT_TRUE(memo.Quiet(key, {kDaily, key, kScheduled, "-1"}, At(5, 9)));
      // A mismatch must leave the entry as it is: the same task is expected to be quiet again in
      // the next round.
      EXPECT_FALSE(memo.Quiet(key, {kDaily, kNextRun, kScheduled, "-1"}, At(5, 9)));
    }
    // Drops one task midway, after the first shuffle, so the later rounds run over an order with a
    // gap and the 40 entries end as 39.
    if (round == 1) {
      memo.Forget(keys.back());
      keys.pop_back();
    }
    // Every remaining key was asked about in this round, so nothing may be dropped here.
    memo.ForgetUnused();
    std::shuffle(keys.begin(), keys.end(), shuffle);
  }
  EXPECT_EQ(memo.size(), 39u);
}

// Records the announcements of changed task rows.
class RecordingWatcher final : public QueueWatcher {
 public:
  explicit RecordingWatcher(std::vector<std::string>& record) : record_(record) {}
  void QueueChanged(QueueChange what) override {
    // Other kinds of change are ignored. The line goes into the same list as the service calls, so
    // the comparison also covers the order between the two.
    if (what == QueueChange::kTaskRows) record_.emplace_back("refresh");
  }

 private:
  std::vector<std::string>& record_;
};

// A queue of its own (tables, database, watcher, slots, task control and
// dispatch) sharing the test's clock and data folder, whose services and
// watcher record what they are asked.
struct Queue final : RunReports, TaskFolderPreparation, ThreadPause, RunStarter {
  // The contexts hold pointers to this object and to its members, so a Queue has to stay where it
  // was built.
  explicit Queue(FakeClock& clock)
      : server_log(clock),
        db(tables, messages, closed_fs, "", server_log, clock, random),
        host(clock),
        calendar(clock, server_log),
        control{.tables = tables,
                .database = db,
                .watcher = watcher,
                .slots = slots,
                .clock = clock,
                .calendar = calendar,
                .services = {.reports = this, .preparation = this},
                .log = log,
                .pause = *this} {
    tables.DefineColumns();
    slots.set_max_run_jobs(2);
  }

  // Keeps the key and the event but leaves out text and step, so those two are not compared.
  void WriteRunEvent(std::string_view key, std::string_view event, std::string_view, std::int32_t,
                     int) override {
    record.push_back("event " + std::string(key) + " " + std::string(event));
  }
  void CopySlotFileToReport(int, std::string_view) override {}
  void CloseActiveReport(int) override {}
  bool PrepareTaskFolders(std::string_view key) override {
    record.push_back("prepare " + std::string(key));
    return true;
  }
  // Returns at once, so the rounds take no real waiting time.
  void Pause(std::chrono::milliseconds) override {}
  // Plays a start without a process: it claims the slot and marks the row as running. The task
  // then stays that way until RunBoth ends it.
  VxResult<bool> RunFirstStep(std::string_view key, int slot) override {
    record.push_back("start " + std::string(key));
    slots.ClaimTaskIndex(slot);
    tables.SetListValue(ListSelector::kTaskTable, key, "Status", std::string(kStatusRunning));
    tables.SetListValue(ListSelector::kTaskTable, key, "JobIndex", std::to_string(slot));
    return true;
  }
  void LaunchPreparedStarts() override {}

  // Declared first because the log and the watcher refer to it. For the same reason control
  // follows what it points to, and dispatch follows control.
  std::vector<std::string> record;
  vx::testing::RecordingLog log{record};
  RecordingWatcher watcher{record};
  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables{settings_store_.settings()};
  vx::testing::RecordingMessages messages;
  QueueFs closed_fs;  // nothing here saves the queue
  ServerLogWriter server_log;
  SystemRandom random;
  QueueDatabase db;
  vx::testing::FakeEngineHost host;
  RunnerSlots slots;
  NonWorkingDayCache calendar;
  TaskControlContext control;
  DispatchContext dispatch{.host = host, .control = control, .starter = this, .log = &log};
};

class RememberedChecksTest : public vx::testing::QueueDatabaseTest {
 protected:
  // The task table cells a random edit writes, with the texts it picks from.
  struct Edit {
    const char* column;
    std::vector<std::string> texts;
  };

  // Runs ticks (or rounds of checks) over two queues built alike and edited
  // alike: one keeps its memory of schedule checks, the other forgets it
  // before every round. Every round must leave both alike.
  void RunBoth(const std::function<void(Queue&)>& run_round) {
    // Both queues read the one clock of the fixture, so a clock step reaches them together.
    Queue remembering(clock_);
    Queue forgetting(clock_);
    const std::vector<std::string> rules = {
        kDaily,                                                // once
        "0000" + std::string(38, ' ') + "0100ED",              // hourly
        "0000" + std::string(38, ' ') + "0020ED",              // every 20 minutes
        "0003" + std::string(38, ' ') + "0045ED",              // three runs, 45 minutes apart
        "0000" + std::string(31, ' ') + " XXXXX " + "0000WD",  // working days
        "0000" + std::string(38, ' ') + "0000SS",              // once, on a weekend day
        "00x0",                                                // damaged
    };
    // Texts that appear twice are picked more often: two of three Status edits write "Waiting",
    // and half of the Dependency edits clear the cell.
    const std::vector<Edit> edits = {
        {"SchTime",
         {"2024-03-05 07:00:00", "2024-03-05 09:30:00", "2024-03-05 12:00:00",
          "2024-03-06 08:00:00", "1979-06-01 08:00:00", "garbage",
          // The weekend day after it lies in a year that no date text holds.
          "9999-12-31 08:00:00"}},
        {"CurRepeat", {"0", "2024-03-05 10:00:00", "2024-03-06 08:00:00"}},
        {"Repeat", rules},
        {"NIzv", {"", "0", "-1"}},
        {"Status", {"Waiting", "Waiting", "Waiting - Hold"}},
        {"Dependency", {"", "", "T1", "$T2"}},
    };
    std::vector<std::string> keys;
    for (Queue* queue : {&remembering, &forgetting}) {
      for (int n = 1; n <= 12; ++n) {
        vx::testing::AddSampleTask(queue->tables, n, "T" + std::to_string(n), 1);
        const std::string key = vx::testing::SampleTaskKey(n, "T" + std::to_string(n));
        // The remainder runs from 0 to 5, so the twelve tasks use each of the first six rules
        // twice. The damaged rule at index 6 comes in only through an edit.
        queue->tables.SetListValue(ListSelector::kTaskTable, key, "Repeat", rules[n % 6]);
        queue->tables.SetListValue(ListSelector::kTaskTable, key, "Queue Priority", "000001");
        if (queue == &remembering) keys.push_back(key);
      }
    }
    std::minstd_rand random(20240305);
    // Gives an index from 0 to count - 1, so count must not be 0.
    const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Steps of 0, 15, 30 or 45 minutes. A step of 0 checks the tasks again at an unchanged time;
      // at 22.5 minutes on average, 300 rounds cover nearly five days, enough to pass many next
      // runs.
      clock_.Advance(minutes{static_cast<int>(pick(4)) * 15});
      // Zero to two edits a round. Key, column and text are drawn before the inner loop, so both
      // queues receive the same edit.
      for (int n = static_cast<int>(pick(3)); n > 0; --n) {
        const std::string& key = keys[pick(keys.size())];
        const Edit& edit = edits[pick(edits.size())];
        const std::string& text = edit.texts[pick(edit.texts.size())];
        for (Queue* queue : {&remembering, &forgetting}) {
          queue->tables.SetListValue(ListSelector::kTaskTable, key, edit.column, text);
        }
      }
      // A running task sometimes ends, and so releases the tasks waiting for it.
      if (pick(3) == 0) {
        for (Queue* queue : {&remembering, &forgetting}) {
          for (const std::string& key : keys) {
            const std::string slot =
                queue->tables.GetListValue(ListSelector::kTaskTable, key, "JobIndex");
            // A filled JobIndex marks a task that holds a slot, whatever an edit has written to
            // its Status. The break below ends at most one such task in each queue.
            if (slot.empty()) continue;
            queue->slots.ReleaseTaskIndex(std::stoi(slot));
            queue->tables.SetListValue(ListSelector::kTaskTable, key, "JobIndex", "");
            queue->tables.SetListValue(ListSelector::kTaskTable, key, "Status", "Complete");
            MarkDependencyDone(queue->control, key);
            break;
          }
        }
      }
      // With an empty memory no check can be passed over, which makes this queue the yardstick for
      // the other.
      forgetting.control.schedule_memo = ScheduleMemo();
      run_round(remembering);
      run_round(forgetting);
      // A fatal assertion, because once the queues differ the later rounds would only report
      // consequences of that first difference.
      ASSERT_EQ(vx::testing::Rows(remembering.tables.TaskTable()),
                vx::testing::Rows(forgetting.tables.TaskTable()));
      ASSERT_EQ(remembering.record, forgetting.record);
      ASSERT_EQ(remembering.host.announcements, forgetting.host.announcements);
    }
    // The comparison meant something: tasks were released, started and
    // rescheduled, and checks were passed over.
    const auto count = [&](std::string_view head) {
      return std::count_if(remembering.record.begin(), remembering.record.end(),
                           [&](const std::string& line) { return line.starts_with(head); });
    };
    EXPECT_GT(count("event"), 10);
    EXPECT_GT(count("refresh"), 10);
    // Without entries in the memory both queues would have worked alike, and their agreement would
    // prove nothing.
    EXPECT_GT(remembering.control.schedule_memo.size(), 0u);
  }
};

TEST_F(RememberedChecksTest, DispatchTicksActAsIfNothingWereRemembered) {
  RunBoth([](Queue& queue) { EXPECT_EQ(DispatchTick(queue.dispatch), TickOutcome::kRan); });
}

TEST_F(RememberedChecksTest, WaitingTaskChecksActAsIfNothingWereRemembered) {
  RunBoth([](Queue& queue) {
    const VxList& tasks = queue.tables.TaskTable();
    for (int n = 1; n <= tasks.RowCount(); ++n) {
      const std::string key(tasks.RowKeyAt(n));
      // Records the answer for each task, so the two queues must agree on which tasks are ready
      // and not just on the changed cells.
      queue.record.push_back(key + (CheckWaitingTask(queue.control, key) ? " ready" : " -"));
    }
    // Closes the round by hand, since this test calls the checks directly and no tick runs.
    queue.control.schedule_memo.ForgetUnused();
  });
}

}  // namespace
}  // namespace vx::engine
