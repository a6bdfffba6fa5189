/*
 * Checks one pass of the queue dispatcher, DispatchTick, against real in-memory tables, a
 * temporary queue folder and a clock the tests set by hand. A test fills the task table, scripts
 * what a start does through the starter, runs one or more ticks and then reads back cells,
 * recorded starts, log lines and announcements. The expectations fix the order inside a tick:
 * priorities age first, Ready tasks are then tried from the highest priority down, prepared starts
 * are launched, and due Waiting tasks are released last. The fixture's context lives across the
 * ticks of a test, so remembered schedules, reported faults and claimed slots carry over from one
 * tick to the next. Tests that run several cases in one body therefore have to reset that state
 * themselves.
 */
#include "engine/dispatch_tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "store/vx_error.h"
#include "support/engine_log.h"
#include "support/fake_engine_host.h"
#include "support/queue_database_fixture.h"
#include "support/sample_queue.h"

namespace vx::engine {
namespace {

using namespace std::chrono;
using vx::testing::AddSampleTask;
using vx::testing::SampleTaskKey;

constexpr ListSelector kTasks = ListSelector::kTaskTable;

// A queue (temporary folder, tables, clock at 2024-03-05 08:00) with a fake
// host; the first step of a task "starts" by claiming its slot and marking
// it Running, and every start is recorded with the priority it had then.
class DispatchTickTest : public vx::testing::QueueDatabaseTest {
 protected:
  // Starts runs through the test's functions; a launch does nothing unless
  // the test says otherwise.
  struct ScriptedStarter final : RunStarter {
    // Calls first_step without testing it, and an empty std::function throws when called. The
    // fixture's constructor fills it, so a test may replace it but must not clear it.
    VxResult<bool> RunFirstStep(std::string_view key, int slot) override {
      return first_step(key, slot);
    }
    void LaunchPreparedStarts() override {
      // Unlike first_step this one may stay empty, so the many tests that do not care about the
      // launch need no script for it.
      if (launch) launch();
    }
    std::function<VxResult<bool>(std::string_view, int)> first_step;
    std::function<void()> launch;
  };
  // Does nothing but pause nowhere.
  struct NoPause final : ThreadPause {
    void Pause(milliseconds) override {}
  };

  DispatchTickTest() {
    slots_.set_max_run_jobs(30);
    // The default start does what the dispatcher relies on a real start to do: it takes the
    // offered slot and moves the task out of Ready. A test that replaces it has to repeat both
    // steps if its later starts or ticks depend on them.
    starter_.first_step = [this](std::string_view key, int slot) {
      // The priority is read during the start, after ageing, so a task entered with 000200 is
      // recorded as "000002-High 000201 @30".
      started.push_back(std::string(key) + " " + Get(key, "Queue Priority") + " @" +
                        std::to_string(slot));
      // Fails the test when the dispatcher offers a slot that cannot be claimed, for example one
      // that TakeSlots already holds.
      EXPECT_TRUE(slots_.ClaimTaskIndex(slot));
      tables_.SetListValue(kTasks, key, "Status", std::string(kStatusRunning));
      return true;
    };
  }

  std::string Get(std::string_view key, const char* column) const {
    return tables_.GetListValue(kTasks, key, column);
  }
  void Set(const std::string& key, const char* column, std::string value) {
    tables_.SetListValue(kTasks, key, column, std::move(value));
  }
  // A task with one step, the status and the queue priority; its key.
  std::string Task(int number, const std::string& name, const std::string& status,
                   const std::string& priority) {
    // The number and name given here must be the same as those given to SampleTaskKey, because the
    // key is built separately and is what the two Set calls use to find the row.
    AddSampleTask(tables_, number, name, 1);
    const std::string key = SampleTaskKey(number, name);
    Set(key, "Status", status);
    Set(key, "Queue Priority", priority);
    return key;
  }
  // Claims the first count slots, as running tasks would hold them.
  void TakeSlots(int count) {
    // ASSERT_TRUE returns from the enclosing function, so this helper has to return void, and a
    // failed claim ends the helper but not the test that called it. Slots are numbered from 1.
    for (int slot = 1; slot <= count; ++slot) ASSERT_TRUE(slots_.ClaimTaskIndex(slot));
  }

  // Members are initialised in the order they are declared. The log needs the vector it records
  // into, the calendar needs its log, and the two contexts at the end refer to what stands above
  // them, so a new dependency belongs above its user.
  vx::testing::FakeEngineHost host_{clock_};
  RunnerSlots slots_;
  std::vector<std::string> started, logged;
  vx::testing::RecordingLog server_log_{logged};
  NoPause no_pause_;
  ServerLogWriter calendar_log_{clock_};  // the calendar has no file to fault
  NonWorkingDayCache calendar_{clock_, calendar_log_};
  TaskControlContext control_{.tables = tables_,
                              .database = db_,
                              .watcher = host_,
                              .slots = slots_,
                              .clock = clock_,
                              .calendar = calendar_,
                              .services = {},
                              .log = server_log_,
                              .pause = no_pause_};
  ScriptedStarter starter_;
  DispatchContext ctx_{
      .host = host_, .control = control_, .starter = &starter_, .log = &server_log_};
};

// The last value that still grows is 2000000000, which gives 2000000001. Anything above it
// restarts at 2, as if it had been 1 before this tick. The 64-bit type matters for 9999999999,
// which does not fit in 32 bits.
TEST(AgedPriorityTest, GrowsByOneAndStartsOverAboveTheCeiling) {
  struct Case {
    std::int64_t priority;
    std::int64_t aged;
  } const cases[] = {
      {1, 2},          {199, 200},      {999999, 1000000}, {2000000000, 2000000001},
      {2000000001, 2}, {9999999999, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(AgedPriority(c.priority), c.aged) << c.priority;
}

// No row is plain Ready or plain Waiting, so the tick can neither start nor release anything. That
// is what lets the zero announcements at the end speak for ageing alone. The wrapped value comes
// back as 000002, padded to six digits like the others.
TEST_F(DispatchTickTest, AgesEveryUnfinishedTaskWithAPriority) {
  struct Case {
    const char* status;
    const char* priority;
    const char* after;
  } const cases[] = {
      {"Ready - Hold", "000050", "000051"},
      {"Ready - Hold", "999999", "1000000"},  // six digits at least, more when needed
      {"Waiting - Hold", "2000000000", "2000000001"},
      {"Running", "2000000001", "000002"},
      {"Waiting - Hold", "000000", "000000"},  // 0 never ages
      {"Running - Hold", "", ""},              // no priority: left alone
      {"Complete", "000007", "000007"},
      {"Complete - Cancelled", "000007", "000007"},
      {"Ready - Hold", "12ab", "12ab"},  // not a number: left alone
  };
  // Keys are kept in the order of the cases, so index i below pairs a row with its expected
  // priority.
  std::vector<std::string> keys;
  int number = 0;
  for (const Case& c : cases) {
    ++number;
    keys.push_back(Task(number, "T" + std::to_string(number), c.status, c.priority));
  }
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(Get(keys[i], "Queue Priority"), cases[i].after) << keys[i];
  }
  // Ageing alone is no change for the tree.
  EXPECT_EQ(host_.Announced(QueueChange::kTaskList), 0);
  EXPECT_TRUE(started.empty());
}

TEST_F(DispatchTickTest, PreparedStartsAreLaunchedOnceAfterThePicking) {
  // The starts of one tick share one save: they are launched together once
  // every Ready task has been looked at, before Waiting tasks are released.
  std::vector<std::string> events;
  // This replaces the fixture's start, so the claim and the change to Running are repeated here;
  // only the recording differs.
  starter_.first_step = [&](std::string_view key, int slot) {
    events.push_back("start " + std::string(key));
    EXPECT_TRUE(slots_.ClaimTaskIndex(slot));
    Set(std::string(key), "Status", std::string(kStatusRunning));
    return true;
  };
  starter_.launch = [&] { events.push_back("launch"); };
  Task(1, "A", "Ready", "000050");
  Task(2, "B", "Ready", "000040");
  const std::string waiting = Task(3, "W", "Waiting", "000001");
  // Long past on the fixture's clock, so the task is due in this very tick. It must end up Ready
  // without a "start 000003-W" among the events, which shows that the release came after the
  // picking.
  Set(waiting, "SchTime", "2000-01-01 00:00:00");
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(events, (std::vector<std::string>{"start 000001-A", "start 000002-B", "launch"}));
  EXPECT_EQ(Get(waiting, "Status"), "Ready");
}

// Expected starts carry the aged priority, one above the value in the row. With a limit of 2, the
// priorities 50, 10 and 30 become 51, 11 and 31, so A and C start and B waits. In the six-digit
// case 999999 becomes 1000000 and must beat 999999, although a plain text comparison would put it
// below because '1' sorts before '9'.
TEST_F(DispatchTickTest, StartsReadyTasksByPriorityWhileSlotsAllow) {
  struct Row {
    const char* name;
    const char* status;
    const char* priority;
  };
  struct Case {
    const char* title;
    int max_run_jobs;
    int slots_taken;
    std::vector<Row> tasks;
    std::vector<std::string> started;  // "key priority-at-start @slot"
  } const cases[] = {
      {"one free slot: the higher priority wins",
       30,
       29,
       {{"Low", "Ready", "000100"}, {"High", "Ready", "000200"}},
       {"000002-High 000201 @30"}},
      {"the run limit leaves the third waiting, all aged first",
       2,
       0,
       {{"A", "Ready", "000050"}, {"B", "Ready", "000010"}, {"C", "Ready", "000030"}},
       {"000001-A 000051 @1", "000003-C 000031 @2"}},
      {"run limit reached: nothing starts", 1, 1, {{"A", "Ready", "000050"}}, {}},
      {"a held task is neither started nor counted",
       1,
       0,
       {{"Held", "Ready - Hold", "000900"}, {"Free", "Ready", "000001"}},
       {"000002-Free 000002 @1"}},
      {"priorities past six digits still rank above",
       1,
       0,
       {{"Six", "Ready", "999998"}, {"Seven", "Ready", "999999"}},
       {"000002-Seven 1000000 @1"}},
      {"equal priorities start in table order",
       1,
       0,
       {{"First", "Ready", "000005"}, {"Second", "Ready", "000005"}},
       {"000001-First 000006 @1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    tables_.TaskTable().ClearRows();
    tables_.StepTable().ClearRows();
    // All cases share one fixture, so the claims of the case before are still held. After the
    // first case slots 1 to 30 are all taken, and the second one expects to start in slot 1.
    for (int slot = 1; slot <= kSlotCount; ++slot) slots_.ReleaseTaskIndex(slot);
    slots_.set_max_run_jobs(c.max_run_jobs);
    TakeSlots(c.slots_taken);
    started.clear();
    host_.announcements.clear();
    int number = 0;
    // Numbering restarts with each case, so the number in an expected key is the row's position in
    // its list: High is the second row and becomes 000002-High.
    for (const Row& t : c.tasks) Task(++number, t.name, t.status, t.priority);

    EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
    EXPECT_EQ(started, c.started);
    // One announcement covers the whole tick however many tasks it started: the second case starts
    // two and still expects 1.
    EXPECT_EQ(host_.Announced(QueueChange::kTaskList), c.started.empty() ? 0 : 1);
  }
}

// A start that returns false has claimed nothing. With a run limit of 1 the second task can only
// start if that attempt uses up neither the slot nor the limit, so both attempts are expected at
// slot 1.
TEST_F(DispatchTickTest, ATaskThatGetsNoRunnerLeavesItsSlotToTheNext) {
  const std::string first = Task(1, "NoSteps", "Ready", "000009");
  const std::string second = Task(2, "Runs", "Ready", "000001");
  slots_.set_max_run_jobs(1);
  starter_.first_step = [this](std::string_view key, int slot) {
    started.push_back(std::string(key) + " @" + std::to_string(slot));
    // The first task plays one that finishes without a runner: it is set to Complete, so it is no
    // longer Ready, and slot 1 stays unclaimed.
    if (key == std::string_view(SampleTaskKey(1, "NoSteps"))) {
      tables_.SetListValue(kTasks, key, "Status", std::string(kStatusComplete));
      return false;
    }
    return slots_.ClaimTaskIndex(slot);
  };
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(started, (std::vector<std::string>{first + " @1", second + " @1"}));
}

TEST_F(DispatchTickTest, WaitingTaskBecomesReadyWhenDueAndItsDependencyIsDone) {
  const std::string plain = Task(1, "Plain", "Waiting", "000001");  // due 08:00
  const std::string released = Task(2, "Released", "Waiting", "000001");
  const std::string blocked = Task(3, "Blocked", "Waiting", "000001");
  const std::string held = Task(4, "Held", "Waiting - Hold", "000001");
  // The leading "$" marks a dependency that has been met. Releasing the task strips the mark and
  // leaves "A" behind, while a bare "A" keeps the other task Waiting even when its time has come.
  Set(released, "Dependency", "$A");
  Set(blocked, "Dependency", "A");
  starter_.first_step = [this](std::string_view key, int) {
    started.emplace_back(key);
    return true;
  };

  // An hour before the schedule nothing may move, not even the task whose dependency is already
  // met: both conditions have to hold.
  clock_.Set(local_days{year{2024} / 3 / 5} + hours{7});
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  for (const std::string& key : {plain, released, blocked})
    EXPECT_EQ(Get(key, "Status"), "Waiting");
  EXPECT_EQ(host_.Announced(QueueChange::kTaskList), 0);

  clock_.Set(local_days{year{2024} / 3 / 5} + hours{8} + minutes{5});
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Get(plain, "Status"), "Ready");
  EXPECT_EQ(Get(released, "Status"), "Ready");
  EXPECT_EQ(Get(released, "Dependency"), "A");
  EXPECT_EQ(Get(blocked, "Status"), "Waiting");
  EXPECT_EQ(Get(held, "Status"), "Waiting - Hold");
  EXPECT_EQ(host_.Announced(QueueChange::kTaskList), 1);
  // Released after the starts of this tick: they start at the next one.
  EXPECT_TRUE(started.empty());
  // The clock has not moved, so this tick differs from the last only in finding two tasks already
  // Ready. Those two start; the blocked and the held one do not.
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(started.size(), 2u);
}

// Every save of the queue database commits its record once: the saves are
// counted where they reach the file layer.
TEST_F(DispatchTickTest, ReleasesOfOneTickShareOneSave) {
  int saves = 0;
  fs_.SetPlan([&saves](std::string_view step, std::string_view rel) {
    // One commit of the database shows up as one rename onto a name that begins with Database.sum,
    // so counting these renames counts saves and not single file operations.
    if (step == "rename" && rel.starts_with(Rel("Database.sum"))) ++saves;
    return 0;
  });
  std::vector<std::string> due;
  for (int number = 1; number <= 6; ++number) {
    due.push_back(Task(number, "Due" + std::to_string(number), "Waiting", "000001"));
  }
  // Indexes count from 0, so these are the second and fifth tasks. Mixing marked and plain tasks
  // shows that clearing a dependency mark does not cost a save of its own.
  Set(due[1], "Dependency", "$Before");  // released from the task it waited for
  Set(due[4], "Dependency", "$Before");
  const std::string tomorrow = Task(7, "Tomorrow", "Waiting", "000001");
  Set(tomorrow, "SchTime", "2024-03-06 08:00:00");
  clock_.Set(local_days{year{2024} / 3 / 5} + hours{8} + minutes{5});

  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  for (const std::string& key : due) EXPECT_EQ(Get(key, "Status"), "Ready") << key;
  EXPECT_EQ(saves, 1) << "one save for every task the tick made Ready";
  // The save holds every release of the tick: Ready, the dependency mark gone.
  QueueTables loaded{folder_.server_settings()};
  // A second set of tables is filled from the folder, so the checks that follow see what was
  // written to disk and not what tables_ holds in memory. Its columns have to be defined before
  // the load.
  loaded.DefineColumns();
  vx::testing::RecordingMessages messages;
  QueueDatabase reread(loaded, messages, folder_.fs(),
                       std::string(vx::testing::TempQueueFolder::kDataRel), log_, clock_, random_);
  ASSERT_TRUE(reread.LoadQueueDatabase());
  for (const std::string& key : due) {
    EXPECT_EQ(loaded.GetListValue(kTasks, key, "Status"), "Ready") << key;
  }
  EXPECT_EQ(loaded.GetListValue(kTasks, due[1], "Dependency"), "Before");
  EXPECT_EQ(loaded.GetListValue(kTasks, tomorrow, "Status"), "Waiting");

  // A tick that releases nothing saves nothing.
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  // This tick does start the six Ready tasks, but the fixture's starter changes only the tables in
  // memory, so the count stays at 1.
  EXPECT_EQ(saves, 1);
}

// The expected order is not written out by hand: after the tick the table itself is sorted on the
// aged priority and its listing is compared with the recorded starts. All eight tasks fit under
// the limit of 30, so the whole order is visible.
TEST_F(DispatchTickTest, ReadyTasksStartInTheOrderOfTheTableSortedOnThePriority) {
  // Texts that are not numbers are not aged but still rank as the sorted
  // table ranks them; the table itself keeps its order and sort state.
  const char* const priorities[] = {"000010", "11b", "abc", "000010", "", "9", "000011", "1a"};
  int number = 0;
  for (const char* priority : priorities) {
    ++number;
    Task(number, "T" + std::to_string(number), "Ready", priority);
  }
  VxList& tasks = tables_.TaskTable();
  tasks.SetSorted(false);
  // A copy taken before the tick. Only the first cell of each row, its key, is compared
  // afterwards, because the tick is expected to change priorities and statuses.
  const std::vector<std::vector<std::string>> rows_before = vx::testing::Rows(tasks);
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);

  std::vector<std::string> rows_after;
  for (int n = 1; n <= tasks.RowCount(); ++n) rows_after.emplace_back(tasks.RowKeyAt(n));
  std::vector<std::string> rows_then;
  for (const auto& row : rows_before) rows_then.push_back(row.front());
  EXPECT_EQ(rows_after, rows_then);
  EXPECT_FALSE(tasks.Sorted());
  EXPECT_EQ(tasks.SortKey(), 0);

  // What the table lists when it is sorted on the (aged) priority.
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    Set(std::string(tasks.RowKeyAt(n)), "Status", "Ready");
  }
  tasks.SetSortKey(tasks.ColumnIndex("Queue Priority"));
  tasks.SetSortOrder(1);
  tasks.SetSorted(true);
  std::vector<std::string> sorted;
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    const std::string key(tasks.RowKeyAt(n));
    sorted.push_back(key + " " + Get(key, "Queue Priority"));
  }
  std::vector<std::string> started_in_order;
  for (const std::string& start : started) {
    // The sorted table knows nothing of slots, so the slot is cut off: "000003-T3 abc @1" becomes
    // "000003-T3 abc".
    started_in_order.push_back(start.substr(0, start.find(" @")));
  }
  EXPECT_EQ(started_in_order, sorted);
  // Names one known winner, so the test does not rest solely on comparing two lists that could
  // both be in the wrong direction. The text "abc" ranks above all the numbers.
  EXPECT_EQ(started_in_order.front(), SampleTaskKey(3, "T3") + " abc");
}

TEST_F(DispatchTickTest, RememberedScheduleIsDueAtItsTimeAndEditedCellsAreReadAtOnce) {
  const std::string daily = Task(1, "Daily", "Waiting", "000001");
  Set(daily, "Repeat", "0000" + std::string(38, ' ') + "0000ED");
  Set(daily, "SchTime", "2024-03-05 09:00:00");
  const std::string edited = Task(2, "Edited", "Waiting", "000001");
  Set(edited, "SchTime", "2024-03-06 08:00:00");

  // The first ticks compute both schedules and remember them.
  for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Get(daily, "CurRepeat"), "2024-03-05 09:00:00");
  EXPECT_EQ(Get(edited, "CurRepeat"), "2024-03-06 08:00:00");
  EXPECT_EQ(control_.schedule_memo.size(), 2u);

  // An edited cell is read at the next tick, not at the remembered time.
  Set(edited, "SchTime", "2024-03-05 08:30:00");
  // The earlier ticks stored 2024-03-06 08:00:00 in CurRepeat, so it is reset together with
  // SchTime to have the schedule worked out again.
  Set(edited, "CurRepeat", "0");
  // Exactly the edited task's time, and it is already due at that second. Daily, which has a
  // Repeat, behaves differently below: at exactly 09:00:00 it still waits, and it becomes Ready at
  // 09:00:01.
  clock_.Set(local_days{year{2024} / 3 / 5} + hours{8} + minutes{30});
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Get(edited, "Status"), "Ready");
  EXPECT_EQ(Get(daily, "Status"), "Waiting");

  // The remembered task waits up to its time and is due the second after.
  clock_.Set(local_days{year{2024} / 3 / 5} + hours{9});
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Get(daily, "Status"), "Waiting");
  clock_.Advance(seconds{1});
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Get(daily, "Status"), "Ready");
  EXPECT_TRUE(logged.empty());
}

TEST_F(DispatchTickTest, ChangesMadeWithinTheTickAreSeenByTheTasksAfterThem) {
  // The waiting tasks are remembered as not due until tomorrow; within a
  // tick, a start and the release of a task above make the others due.
  const std::string first = Task(1, "A", "Waiting", "000001");
  const std::string after_start = Task(2, "B", "Waiting", "000001");
  const std::string after_release = Task(3, "C", "Waiting", "000001");
  for (const std::string& key : {first, after_start, after_release}) {
    Set(key, "SchTime", "2024-03-06 08:00:00");
  }
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(control_.schedule_memo.size(), 3u);
  // Changes both cells, the schedule and the time computed from it, because the first tick has
  // already filled CurRepeat with tomorrow's time.
  const auto make_due = [this](const std::string& key) {
    Set(key, "SchTime", "2024-03-05 08:00:00");
    Set(key, "CurRepeat", "0");
  };

  Task(4, "D", "Ready", "000001");
  starter_.first_step = [&](std::string_view key, int slot) {
    EXPECT_TRUE(slots_.ClaimTaskIndex(slot));
    Set(std::string(key), "Status", std::string(kStatusRunning));
    // Runs while D is being started. Releases come later in the same tick, so B must be found due
    // there, although its remembered schedule says tomorrow. C is left unchanged and has to stay
    // Waiting.
    make_due(after_start);
    return true;
  };
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Get(after_start, "Status"), "Ready");
  EXPECT_EQ(Get(after_release, "Status"), "Waiting");

  struct ReleaseOnReady final : RunReports {
    ReleaseOnReady(std::function<void(std::string_view)> on_event_in)
        : on_event(std::move(on_event_in)) {}
    void WriteRunEvent(std::string_view key, std::string_view, std::string_view, std::int32_t,
                       int) override {
      on_event(key);
    }
    void CopySlotFileToReport(int, std::string_view) override {}
    void CloseActiveReport(int) override {}
    std::function<void(std::string_view)> on_event;
  } release_on_ready([&](std::string_view key) {
    // Events for other tasks may arrive too, since B is Ready and starts in this tick, so only A's
    // event changes C. C stands below A in the table and is therefore still to be checked when A
    // is released.
    if (key == first) make_due(after_release);
  });
  // The context keeps a pointer to a local object, so no tick may run after this test's body has
  // ended.
  control_.services.reports = &release_on_ready;
  make_due(first);
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Get(first, "Status"), "Ready");
  EXPECT_EQ(Get(after_release, "Status"), "Ready");
}

// D moves from row 4 to row 2 and E from row 5 to row 3 while the tick is walking the table. A
// walk that went on by its old row numbers would pass over D and run beyond the last row.
TEST_F(DispatchTickTest, RowsRemovedWithinTheTickLeaveTheTasksAfterThemChecked) {
  // Due at 08:00 but for the ones moved to tomorrow; the first one's release
  // removes the rows of the next two, so every row after them moves up.
  const std::string first = Task(1, "A", "Waiting", "000001");
  const std::string removed = Task(2, "B", "Waiting", "000001");
  const std::string removed_due = Task(3, "C", "Waiting", "000001");
  const std::string due = Task(4, "D", "Waiting", "000001");
  const std::string later = Task(5, "E", "Waiting", "000001");
  Set(removed, "SchTime", "2024-03-06 08:00:00");
  Set(later, "SchTime", "2024-03-06 09:00:00");
  struct RemoveOnReady final : RunReports {
    explicit RemoveOnReady(std::function<void(std::string_view)> on_event_in)
        : on_event(std::move(on_event_in)) {}
    void WriteRunEvent(std::string_view key, std::string_view, std::string_view, std::int32_t,
                       int) override {
      on_event(key);
    }
    void CopySlotFileToReport(int, std::string_view) override {}
    void CloseActiveReport(int) override {}
    std::function<void(std::string_view)> on_event;
  } remove_on_ready([&](std::string_view key) {
    if (key != first) return;
    // Rows are removed by key, so the shift caused by the first removal does not affect the
    // second. C was due itself, which means the tick must not try to release a row that has gone.
    tables_.TaskTable().RemoveRow(removed);
    tables_.TaskTable().RemoveRow(removed_due);
  });
  control_.services.reports = &remove_on_ready;

  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(Get(first, "Status"), "Ready");
  EXPECT_EQ(Get(due, "Status"), "Ready");
  EXPECT_EQ(Get(later, "Status"), "Waiting");
  // E is not due, so its status alone would not show whether it was looked at. The filled
  // CurRepeat does.
  EXPECT_EQ(Get(later, "CurRepeat"), "2024-03-06 09:00:00");
  EXPECT_EQ(Get(later, "NIzv"), "-1");
  EXPECT_TRUE(logged.empty());
}

TEST_F(DispatchTickTest, OperatorSortStaysAsItWasAfterATickAndAfterAFailure) {
  Task(1, "b", "Ready", "000001");
  Task(2, "a", "Ready", "000009");
  VxList& tasks = tables_.TaskTable();
  tasks.SetSortKey(0);
  tasks.SetSortOrder(0);
  tasks.SetSorted(true);

  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_TRUE(tasks.Sorted());
  EXPECT_EQ(tasks.SortKey(), 0);
  EXPECT_EQ(tasks.SortOrder(), 0);
  // Task 2 is listed first although task 1 was added first, so the operator's sort really is in
  // force and not just flagged.
  EXPECT_EQ(tasks.RowKeyAt(1), SampleTaskKey(2, "a"));
  EXPECT_TRUE(logged.empty());

  // The first tick left both tasks Running. They have to be Ready again, or the failing start
  // would never be reached.
  Set(SampleTaskKey(1, "b"), "Status", "Ready");
  Set(SampleTaskKey(2, "a"), "Status", "Ready");
  starter_.first_step = [](std::string_view, int) -> VxResult<bool> {
    return VxError(13, "VxServ", "Type mismatch");
  };
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_TRUE(tasks.Sorted());
  EXPECT_EQ(tasks.SortKey(), 0);
  EXPECT_EQ(tasks.SortOrder(), 0);
  EXPECT_EQ(tasks.RowKeyAt(1), SampleTaskKey(2, "a"));
  // The same fault of a task on every tick is logged once.
  const auto report = [](const std::string& key) {
    return "Error occurred while checking queue.\r\n\r\nTask (" + key + "): Type mismatch";
  };
  // Two failing ticks with two tasks give two lines, not four. Task 2 is reported first because
  // its priority was entered as 9 against 1, so it is tried first.
  EXPECT_EQ(logged, (std::vector<std::string>{report(SampleTaskKey(2, "a")),
                                              report(SampleTaskKey(1, "b"))}));
  EXPECT_EQ(host_.Announced(QueueChange::kTaskList), 1);  // only the first tick started a task
}

TEST_F(DispatchTickTest, DamagedTaskIsLoggedOnceAndTheTasksBelowItGoOn) {
  const std::string damaged = Task(1, "Damaged", "Ready", "000009");
  const std::string below = Task(2, "Below", "Ready", "000001");
  const std::string waiting = Task(3, "Waits", "Waiting", "000001");
  std::string fault = "Type mismatch";
  // The fault text is captured by reference, so the test can change the outcome between ticks; an
  // empty text lets the damaged task start normally.
  starter_.first_step = [&](std::string_view key, int slot) -> VxResult<bool> {
    if (key == damaged && !fault.empty()) return VxError(13, "VxServ", fault);
    started.push_back(std::string(key) + " @" + std::to_string(slot));
    return true;  // the task stays Ready: started again at every tick
  };
  const std::string report = "Error occurred while checking queue.\r\n\r\nTask (" + damaged + "): ";

  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  // The failed start claimed nothing, so the task below is offered slot 1 and not slot 2.
  EXPECT_EQ(started, std::vector<std::string>{below + " @1"});
  EXPECT_EQ(Get(waiting, "Status"), "Ready");  // the release went on too
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(logged, std::vector<std::string>{report + "Type mismatch"});

  fault = "Overflow";  // a new fault is news
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged.back(), report + "Overflow");

  fault.clear();  // recovered: forgotten, so the old fault again is news again
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  // A clean start removes the task's entry. Without that, the next Overflow would match the last
  // one reported and stay silent. The log grows as follows: Type mismatch 1, the same again 1,
  // Overflow 2, a clean tick 2, Overflow 3.
  EXPECT_TRUE(ctx_.row_faults.empty());
  fault = "Overflow";
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(logged.size(), 3u);
}

TEST_F(DispatchTickTest, TickArrivingDuringATickIsSkipped) {
  Task(1, "A", "Ready", "000001");
  std::vector<TickOutcome> nested;
  starter_.first_step = [this, &nested](std::string_view, int) {
    // Calls the dispatcher from inside its own start, as a timer firing during a slow start could.
    // The inner call must return at once: if it ran, it would find the task still Ready and start
    // it again, nesting without end.
    nested.push_back(DispatchTick(ctx_));
    return true;
  };
  EXPECT_EQ(DispatchTick(ctx_), TickOutcome::kRan);
  EXPECT_EQ(nested, std::vector<TickOutcome>{TickOutcome::kSkipped});
  // The flag has to be down once the outer tick returns, otherwise all later ticks would be
  // skipped.
  EXPECT_FALSE(ctx_.in_tick);
  EXPECT_EQ(Get(SampleTaskKey(1, "A"), "Queue Priority"), "000002");  // aged once
}

TEST_F(DispatchTickTest, StartAndStopSwitchTheTimerAndTheCommands) {
  QSS(ctx_, true);
  EXPECT_TRUE(QueueStarted(ctx_));
  // Compares the whole list, so switching the queue on must announce the queue state once and
  // nothing else. Switching it off adds the second announcement counted below.
  EXPECT_EQ(host_.announcements, std::vector<QueueChange>{QueueChange::kQueueState});
  QSS(ctx_, false);
  EXPECT_FALSE(QueueStarted(ctx_));
  EXPECT_EQ(host_.Announced(QueueChange::kQueueState), 2);
}

}  // namespace
}  // namespace vx::engine
