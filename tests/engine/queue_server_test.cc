// The queue start-up of a whole server over a real queue folder: what it
// arms, what it repairs, and when it leaves the queue stopped.
#include "engine/queue_server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/settings.h"
#include "store/value_formats.h"
#include "tests/support/fake_engine_host.h"
#include "tests/support/held_answers.h"
#include "tests/support/sample_queue.h"
#include "tests/support/temp_settings_store.h"
#include "tests/support/test_account.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
constexpr ListSelector kTasks = ListSelector::kTaskTable;

class QueueServerStartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the queue folders get access lists";
    if (::getpwnam(vx::testing::kTestUser) == nullptr) {
      GTEST_SKIP() << "account vxtest missing: run scripts/setup-test-env.sh";
    }
    char pattern[] = "/tmp/vx-server-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    top_ = pattern;
    queue_ = top_ + "/queue/";
    fs::create_directory(queue_);
    // Entries logged before the data folder is known go to the current folder.
    saved_cwd_ = fs::current_path();
    fs::current_path(top_);
    Set("ServPath", queue_);
  }
  void TearDown() override {
    server_.reset();
    host_.reset();
    if (!saved_cwd_.empty()) fs::current_path(saved_cwd_);
    SetQueueRoot(state_, "");
    if (!top_.empty()) fs::remove_all(top_);
  }

  void Set(std::string_view name, std::string_view value) {
    ASSERT_EQ(store_.settings().SaveServerSetting(kSectionServerSettings, name, value), 0);
  }

  // A fresh host and server over the same settings and queue folder; the
  // host shows a splash unless told otherwise.
  StartUpResult StartServer(bool shows_splash = true) {
    server_.reset();
    host_ = std::make_unique<vx::testing::FakeEngineHost>(clock_);
    host_->shows_splash = shows_splash;
    QueueServerOptions options;
    options.launch.path = "/nonexistent/VxJob";
    server_ = std::make_unique<QueueServer>(*host_, state_, options);
    return server_->StartUp();
  }

  // Adds a task of the test account with the status (not saved yet);
  // its name is "T<number>" unless given.
  std::string AddTask(int number, const std::string& status, const std::string& job_index = "",
                      std::string name = "") {
    if (name.empty()) name = "T" + std::to_string(number);
    QueueTables& tables = server_->tables();
    vx::testing::AddSampleTask(tables, number, name, 2);
    const std::string key = vx::testing::SampleTaskKey(number, name);
    tables.SetListValue(kTasks, key, "UserName", std::string(vx::testing::kTestUser));
    tables.SetListValue(
        kTasks, key, "RF",
        RunFolderPath(queue_, "$LOCALS$", vx::testing::kTestUser, name, key.substr(0, 6)));
    tables.SetListValue(kTasks, key, "Status", status);
    tables.SetListValue(kTasks, key, "JobIndex", job_index);
    if (!job_index.empty()) tables.SetListValue(kTasks, key, "CurStep", "0001");
    return key;
  }

  std::string Cell(const std::string& key, std::string_view column) {
    return server_->tables().GetListValue(kTasks, key, column);
  }

  vx::testing::TempSettingsStore store_;
  FakeClock clock_{ParseDate("2026-12-17 10:00:00")};
  std::string top_;
  std::string queue_;
  fs::path saved_cwd_;
  SystemRandom random_;
  ServerState state_{clock_, random_, store_.settings()};
  std::unique_ptr<vx::testing::FakeEngineHost> host_;
  std::unique_ptr<QueueServer> server_;
};

TEST_F(QueueServerStartUpTest, ArmsTimersAndRepairsRunsOfTheLastServer) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const std::string running = AddTask(1, "Running", "3");
  const std::string held = AddTask(2, "Running - Hold", "4");
  const std::string cancelling = AddTask(3, "Running - Cancelling", "5");
  const std::string waiting = AddTask(4, "Waiting");
  server_->tables().SetListValue(ListSelector::kStepTable, running + "-Step1", "StepStatus",
                                 "Running");
  ASSERT_TRUE(server_->SaveQueueDatabase());

  clock_.Set(ParseDate("2026-12-17 11:30:00"));
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  ASSERT_EQ(server_->tables().TaskTable().RowCount(), 4)
      << vx::testing::ReadFileBytes(queue_ + "$Data/SrvLog.txt");
  for (const std::string& key : {running, held, cancelling}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Cell(key, "Status"), "Complete - Unfinished");
    EXPECT_EQ(Cell(key, "End"), "2026-12-17 11:30:00");
    EXPECT_EQ(Cell(key, "JobIndex"), "");
  }
  EXPECT_EQ(Cell(waiting, "Status"), "Waiting");
  EXPECT_EQ(
      server_->tables().GetListValue(ListSelector::kStepTable, running + "-Step1", "StepStatus"),
      "Running");
  EXPECT_EQ(server_->slots().RunningCount(), 0);
  // The repair is saved at once: a later start finds the runs ended at the
  // time of the repair, not running.
  clock_.Set(ParseDate("2026-12-17 12:00:00"));
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  EXPECT_EQ(Cell(running, "Status"), "Complete - Unfinished");
  EXPECT_EQ(Cell(running, "End"), "2026-12-17 11:30:00");

  EXPECT_TRUE(host_->TimerEnabled(EngineTimer::kDispatch));
  EXPECT_TRUE(host_->TimerEnabled(EngineTimer::kMonitor));
  EXPECT_TRUE(host_->TimerEnabled(EngineTimer::kInputScan));
  EXPECT_EQ(host_->TimerInterval(EngineTimer::kDispatch), milliseconds(5000));
  EXPECT_EQ(host_->TimerInterval(EngineTimer::kMonitor), milliseconds(5000));
  EXPECT_EQ(host_->TimerInterval(EngineTimer::kInputScan), milliseconds(7000));
  EXPECT_EQ(host_->splash_texts, (std::vector<std::string>{
                                     "Creating Objects...", "Loading Settings...",
                                     "Loading Database...", "Loading Tree...", "Loading Info..."}));
  EXPECT_EQ(host_->sleeps, std::vector<milliseconds>(5, milliseconds(200)));
  EXPECT_EQ(host_->announcements,
            (std::vector<QueueChange>{QueueChange::kTaskList, QueueChange::kQueueState}));

  // Without a splash to read, a start does not pause for it.
  ASSERT_EQ(StartServer(/*shows_splash=*/false), StartUpResult::kReady);
  EXPECT_EQ(host_->sleeps, std::vector<milliseconds>{});
}

// A repeating run found unfinished follows the rule of a stopped run: with
// RepCancel "1" its next run is queued, otherwise its series ends with an
// entry in the server log.
TEST_F(QueueServerStartUpTest, RepeatingRunFoundUnfinishedGoesOnOnlyWithRepCancel) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  // Numbers the queue has not handed out yet: the next run gets one of those.
  const std::string goes_on = AddTask(901, "Running", "1");
  const std::string ends = AddTask(902, "Running", "2");
  for (const auto& [key, rep_cancel] : {std::pair{goes_on, "1"}, std::pair{ends, "0"}}) {
    server_->tables().SetListValue(kTasks, key, "NIzv", "-1");
    server_->tables().SetListValue(kTasks, key, "RepCancel", rep_cancel);
  }
  ASSERT_TRUE(server_->SaveQueueDatabase());

  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const VxList& tasks = server_->tables().TaskTable();
  std::vector<std::string> next_runs;
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    const std::string_view key = tasks.RowKeyAt(n);
    if (tasks.Cell(key, "Status") == "Waiting") next_runs.emplace_back(tasks.RowText(key));
  }
  EXPECT_EQ(next_runs, std::vector<std::string>{"T901"});
  EXPECT_EQ(Cell(goes_on, "Status"), "Complete - Unfinished");
  const std::string log = vx::testing::ReadFileBytes(queue_ + "$Data/SrvLog.txt");
  EXPECT_NE(log.find("Task (" + ends +
                     ") will not be executed again because Velmora Server "
                     "ended while it ran."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Task (" + goes_on + ") will not"), std::string::npos) << log;
}

// A repeating run found unfinished whose next run cannot be queued (the
// key of its next number is taken) ends its series: the server log says so
// and why, and no second task holds the key.
TEST_F(QueueServerStartUpTest, RepeatingRunWhoseNextRunCannotBeQueuedEndsItsSeriesInTheLog) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const std::string cut = AddTask(901, "Running", "1");
  server_->tables().SetListValue(kTasks, cut, "NIzv", "-1");
  server_->tables().SetListValue(kTasks, cut, "RepCancel", "1");
  // The next number the queue hands out is 1: its key for T901 is taken.
  const std::string taken = AddTask(1, "Complete", "", "T901");
  ASSERT_TRUE(server_->SaveQueueDatabase());

  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  EXPECT_EQ(server_->tables().TaskTable().RowCount(), 2);
  EXPECT_EQ(Cell(cut, "Status"), "Complete - Unfinished");
  EXPECT_EQ(Cell(taken, "Status"), "Complete");
  const std::string log = vx::testing::ReadFileBytes(queue_ + "$Data/SrvLog.txt");
  EXPECT_NE(log.find("Task (" + cut +
                     ") will not be executed again because its next run could not be queued: "
                     "Key is not unique in collection."),
            std::string::npos)
      << log;
}

TEST_F(QueueServerStartUpTest, WindowIsSetUpThenShownOnceTheQueueIsLoaded) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  EXPECT_EQ(host_->counting_window().calls,
            (std::vector<std::string>{"set up", "select Jobs", "lay out", "show"}));
}

TEST_F(QueueServerStartUpTest, StartQZeroLeavesOnlyTheQueueStopped) {
  Set("StartQ", "0");
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  EXPECT_FALSE(host_->TimerEnabled(EngineTimer::kDispatch));
  EXPECT_TRUE(host_->TimerEnabled(EngineTimer::kMonitor));
  EXPECT_TRUE(host_->TimerEnabled(EngineTimer::kInputScan));
  EXPECT_EQ(host_->Announced(QueueChange::kQueueState), 1);
}

TEST_F(QueueServerStartUpTest, RunningTaskLimitIsCappedAtTheSlots) {
  struct Case {
    const char* stored;  // nullptr: the setting is absent
    std::int32_t limit;
  };
  for (const Case& c :
       {Case{nullptr, 30}, Case{"50", 30}, Case{"0", 0}, Case{"7", 7}, Case{"many", 30}}) {
    SCOPED_TRACE(c.stored == nullptr ? "absent" : c.stored);
    if (c.stored != nullptr) Set("Max Run Jobs", c.stored);
    ASSERT_EQ(StartServer(), StartUpResult::kReady);
    EXPECT_EQ(server_->slots().max_run_jobs(), c.limit);
  }
}

TEST_F(QueueServerStartUpTest, QueueRestoredFromBackupStaysStopped) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  AddTask(1, "Waiting");
  ASSERT_TRUE(server_->SaveQueueDatabase());
  ASSERT_TRUE(server_->SaveQueueDatabase());
  vx::testing::WriteFileBytes(queue_ + "$Data/Jobs.dat", "damaged\r\n");

  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  EXPECT_EQ(server_->tables().TaskTable().RowCount(), 1);
  EXPECT_FALSE(host_->TimerEnabled(EngineTimer::kDispatch));
  EXPECT_TRUE(host_->TimerEnabled(EngineTimer::kMonitor));
}

// How often text stands in the server log.
int LogCount(const std::string& log, const std::string& text) {
  int count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

class QueueServerRunTest : public QueueServerStartUpTest {
 protected:
  // A fake runner in the slot, claimed as a dispatch would.
  void StartFakeRunner(int slot, std::string_view mode = "normal",
                       std::vector<std::string> environment = {}) {
    ASSERT_TRUE(server_->slots().ClaimTaskIndex(slot));
    const char* path = std::getenv("FAKE_VXJOB");
    RunnerLaunch launch{path != nullptr ? path : FAKE_VXJOB_PATH, RunnerEnvironment()};
    launch.environment.push_back("FAKE_VXJOB_MODE=" + std::string(mode));
    for (std::string& entry : environment) launch.environment.push_back(std::move(entry));
    protocol::StepStartRecord record;
    record.task_no = 1;
    record.step_no = 1;
    ASSERT_TRUE(server_->slots().link(slot).StartJobRunner(launch, record).ok());
  }
  std::string ServerLog() { return vx::testing::ReadFileBytes(queue_ + "$Data/SrvLog.txt"); }
};

TEST_F(QueueServerRunTest, UnreadableLimitCellsAreLoggedOncePerTask) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const std::string key = AddTask(1, "Running", "1");
  StartFakeRunner(1);
  const std::string entry = "Error occurred while checking the limits of the task (" + key + ")!";
  server_->tables().SetListValue(kTasks, key, "MaxRunTime", "soon");
  ASSERT_EQ(server_->MonitorTick(), TickOutcome::kRan);
  ASSERT_EQ(server_->MonitorTick(), TickOutcome::kRan);
  EXPECT_EQ(LogCount(ServerLog(), entry), 1) << ServerLog();
  EXPECT_NE(ServerLog().find("MaxRunTime"), std::string::npos);

  // Readable again, then damaged again: news again.
  server_->tables().SetListValue(kTasks, key, "MaxRunTime", "0");
  ASSERT_EQ(server_->MonitorTick(), TickOutcome::kRan);
  server_->tables().SetListValue(kTasks, key, "MaxRunTime", "soon");
  ASSERT_EQ(server_->MonitorTick(), TickOutcome::kRan);
  EXPECT_EQ(LogCount(ServerLog(), entry), 2);
  EXPECT_EQ(Cell(key, "Status"), "Running");
}

TEST_F(QueueServerRunTest, HeldTaskWhoseRunnerIsKilledEndsAtTheNextMonitorTick) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const std::string key = AddTask(1, "Running - Hold", "1");
  StartFakeRunner(1);
  const pid_t runner_pid = server_->slots().link(1).runner_pid();
  ASSERT_GT(runner_pid, 0) << "no runner: kill(-1) would end every process";
  ASSERT_EQ(::kill(runner_pid, SIGKILL), 0);
  // The runner's end may take a moment to show; a tick before it changes nothing.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Cell(key, "Status") == "Running - Hold" && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(server_->MonitorTick(), TickOutcome::kRan);
    if (Cell(key, "Status") == "Running - Hold") std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(Cell(key, "Status"), "Complete - Cancelled");
  EXPECT_EQ(Cell(key, "JobIndex"), "");
  EXPECT_EQ(Cell(key, "JobRC"), "99");
  EXPECT_FALSE(server_->slots().IsTaken(1));
  EXPECT_NE(ServerLog().find("The runner of slot 1 ended before its step was finished."),
            std::string::npos);
}

TEST_F(QueueServerRunTest, RunnerThatHangsIsToldApartFromOneThatDied) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const std::string died = AddTask(1, "Running", "1");
  const std::string hung = AddTask(2, "Running", "2");
  StartFakeRunner(1);
  StartFakeRunner(2, "ignores-commands");
  // An answer owed this long makes the runner hung.
  server_->slots().link(2).set_deadlines(LinkDeadlines{milliseconds(100), milliseconds(20000),
                                                       milliseconds(20000), 3, milliseconds(100)});
  const pid_t runner_pid = server_->slots().link(1).runner_pid();
  ASSERT_GT(runner_pid, 0) << "no runner: kill(-1) would end every process";
  ASSERT_EQ(::kill(runner_pid, SIGKILL), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((Cell(died, "Status") == "Running" || Cell(hung, "Status") == "Running") &&
         std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(server_->MonitorTick(), TickOutcome::kRan);
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(Cell(died, "Status"), "Complete - Cancelled");
  EXPECT_EQ(Cell(hung, "Status"), "Complete - Cancelled");
  const std::string log = ServerLog();
  EXPECT_NE(log.find("Task (" + died +
                     "): The runner of slot 1 ended before its step was "
                     "finished."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Task (" + hung +
                     "): The runner of slot 2 did not answer within its "
                     "deadline and was ended."),
            std::string::npos)
      << log;
}

TEST_F(QueueServerRunTest, CloseWithoutRunningTasksAsksNothing) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  AddTask(1, "Waiting");
  EXPECT_TRUE(server_->QueryUnload(UnloadMode::kOperator));
  EXPECT_TRUE(host_->scripted_messages().asked().empty());
  EXPECT_TRUE(fs::exists(queue_ + "$Data/Jobs.dat"));
}

// What the window keeps beside the queue follows it: the load's emptied
// tables, every save, and the close, which saves the queue and then stores
// the window's part once more.
TEST_F(QueueServerRunTest, LoadSavesAndCloseAreAnnouncedToTheHost) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  EXPECT_EQ(host_->table_events, std::vector<std::string>{"emptied"});
  AddTask(1, "Waiting");
  ASSERT_TRUE(server_->SaveQueueDatabase());
  EXPECT_EQ(host_->table_events, (std::vector<std::string>{"emptied", "saving"}));
  EXPECT_TRUE(server_->QueryUnload(UnloadMode::kOperator));
  EXPECT_EQ(host_->table_events,
            (std::vector<std::string>{"emptied", "saving", "saving", "saving"}));
}

TEST_F(QueueServerRunTest, CloseAsksAndStopsTheRunningTasksOnYes) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const std::string running = AddTask(1, "Running", "1");
  const std::string held = AddTask(2, "Running - Hold", "2");
  const std::string waiting = AddTask(3, "Waiting");
  StartFakeRunner(1);
  StartFakeRunner(2);
  const std::string question = "The following tasks are currently running:\n\n" + running + "\n\n" +
                               held + "\n\n" +
                               "If you close Velmora Server all running tasks will be "
                               "Cancelled.\n\nDo you still wish to close Velmora Server?";

  // No keeps everything as it is; the operator's close and the program's
  // exit never answer themselves.
  for (UnloadMode mode : {UnloadMode::kOperator, UnloadMode::kProgram}) {
    host_->scripted_messages().Answer(MessageAnswer::kNo);
    EXPECT_FALSE(server_->QueryUnload(mode));
    EXPECT_EQ(Cell(running, "Status"), "Running");
    EXPECT_TRUE(server_->slots().link(1).has_runner());
  }

  // The system's close answers itself after three seconds; here it is Yes.
  host_->scripted_messages().Answer(MessageAnswer::kYes);
  EXPECT_TRUE(server_->QueryUnload(UnloadMode::kSystem));
  EXPECT_EQ(host_->scripted_messages().asked(),
            (std::vector<std::string>{"Velmora Server - Tasks Still Running|",
                                      "Velmora Server - Tasks Still Running|",
                                      "Velmora Server - Tasks Still Running|3000 ms"}));
  EXPECT_EQ(host_->scripted_messages().shown().back(), question);
  for (const std::string& key : {running, held}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Cell(key, "Status"), "Complete - Cancelled");
    EXPECT_EQ(Cell(key, "JobIndex"), "");
  }
  EXPECT_EQ(Cell(waiting, "Status"), "Waiting");
  EXPECT_EQ(server_->slots().RunningCount(), 0);
  EXPECT_FALSE(server_->slots().link(1).has_runner());
  EXPECT_NE(ServerLog().find("Some running tasks were Cancelled because Velmora Server was shut "
                             "down:\n\n" +
                             running + "\n\n" + held + "\n\n"),
            std::string::npos)
      << ServerLog();
}

// The stop asks every runner at once: a runner whose answer to KILL waits
// for another runner's KILL is answered, which it could not be were the
// runners asked one after another; stopped runners are given up after the
// one deadline they share, and every task is stopped and named in table
// order.
TEST_F(QueueServerRunTest, CloseStopsAllRunnersTogether) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const vx::testing::HeldAnswers held("shutdown");
  // The deadlines the stopped runners run out; the others meet them on a
  // loaded machine.
  const LinkDeadlines deadlines{milliseconds(2000), milliseconds(20000), milliseconds(20000)};
  std::vector<std::string> keys;
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    keys.push_back(AddTask(slot, "Running", std::to_string(slot)));
  }
  // The runner of the first row in table order waits for the KILL of the
  // last row's runner; three runners in between are stopped.
  const VxList& tasks = server_->tables().TaskTable();
  const auto slot_at = [&](int row) {
    return std::stoi(Cell(std::string(tasks.RowKeyAt(row)), "JobIndex"));
  };
  const int first = slot_at(1);
  const int last = slot_at(kSlotCount);
  const std::set<int> stopped = {slot_at(5), slot_at(15), slot_at(25)};
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    if (slot == first) {
      StartFakeRunner(slot, "late", {held.Environment()});
    } else if (slot == last) {
      StartFakeRunner(slot, "normal", {held.ReleasedByCommand()});
    } else {
      StartFakeRunner(slot);
    }
    server_->slots().link(slot).set_deadlines(deadlines);
    if (stopped.count(slot) != 0) {
      const pid_t pid = server_->slots().link(slot).runner_pid();
      ASSERT_GT(pid, 0) << "no runner: kill(-1) would stop every process";
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
  }
  host_->scripted_messages().Answer(MessageAnswer::kYes);
  EXPECT_TRUE(server_->QueryUnload(UnloadMode::kSystem));

  const std::string log = ServerLog();
  std::string named;
  std::vector<std::string> lost;  // the tasks whose runner gave no final answer, in log order
  for (int row = 1; row <= server_->tables().TaskTable().RowCount(); ++row) {
    const std::string key(server_->tables().TaskTable().RowKeyAt(row));
    SCOPED_TRACE(key);
    EXPECT_EQ(Cell(key, "Status"), "Complete - Cancelled");
    EXPECT_EQ(Cell(key, "JobIndex"), "");
    named += key + "\n\n";
  }
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    EXPECT_FALSE(server_->slots().link(slot).has_runner()) << slot;
    const std::string entry = "Task (" + keys[slot - 1] + "): The runner of slot " +
                              std::to_string(slot) +
                              " did not answer within its deadline and was ended.";
    EXPECT_EQ(LogCount(log, entry), stopped.count(slot) != 0 ? 1 : 0) << slot << "\n" << log;
  }
  EXPECT_EQ(server_->slots().RunningCount(), 0);
  EXPECT_EQ(LogCount(log,
                     "Some running tasks were Cancelled because Velmora Server was shut "
                     "down:\n\n" +
                         named),
            1)
      << log;
}

// A close asked for while the close question is open (a signal during the
// operator's question) leaves the decision to that question.
TEST_F(QueueServerRunTest, CloseAskedWhileTheQuestionIsOpenStopsNothingTwice) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const std::string running = AddTask(1, "Running", "1");
  StartFakeRunner(1);
  bool nested = true;
  host_->scripted_messages().Answer(MessageAnswer::kYes);
  host_->scripted_messages().OnAsk([&] { nested = server_->QueryUnload(UnloadMode::kSystem); });
  EXPECT_TRUE(server_->QueryUnload(UnloadMode::kOperator));
  EXPECT_FALSE(nested);
  EXPECT_EQ(Cell(running, "Status"), "Complete - Cancelled");
  const std::string log = ServerLog();
  const std::string entry =
      "Some running tasks were Cancelled because Velmora Server was shut down";
  EXPECT_EQ(log.find(entry, log.find(entry) + 1), std::string::npos) << "logged twice:\n" << log;
}

// The ticks go on while the question is open: they start no task from the
// request on, a No lets them start again, and the log entry names the runs
// stopped at the answer, not a run that ended while the question was open.
TEST_F(QueueServerRunTest, CloseStartsNoTaskAndNamesTheRunsStoppedAtTheAnswer) {
  ASSERT_EQ(StartServer(), StartUpResult::kReady);
  const std::string stays = AddTask(1, "Running", "1");
  const std::string ends = AddTask(2, "Running", "2");
  StartFakeRunner(1);
  StartFakeRunner(2);
  const std::string first = AddTask(3, "Ready");
  ScriptedMessageService& messages = host_->scripted_messages();

  messages.Answer(MessageAnswer::kNo);
  messages.OnAsk([&] { ASSERT_EQ(server_->DispatchTick(), TickOutcome::kRan); });
  EXPECT_FALSE(server_->QueryUnload(UnloadMode::kOperator));
  EXPECT_EQ(Cell(first, "Status"), "Ready");
  ASSERT_EQ(server_->DispatchTick(), TickOutcome::kRan);
  EXPECT_NE(Cell(first, "Status"), "Ready") << "a No lets the dispatch go on";

  const std::string second = AddTask(4, "Ready");
  messages.Answer(MessageAnswer::kYes);
  messages.OnAsk([&] {
    server_->CancelTask(ends);
    ASSERT_EQ(server_->DispatchTick(), TickOutcome::kRan);
  });
  EXPECT_TRUE(server_->QueryUnload(UnloadMode::kSystem));
  EXPECT_EQ(Cell(second, "Status"), "Ready");
  ASSERT_EQ(server_->DispatchTick(), TickOutcome::kRan);
  EXPECT_EQ(Cell(second, "Status"), "Ready") << "the server is ending";
  EXPECT_EQ(Cell(stays, "Status"), "Complete - Cancelled");
  const std::string log = ServerLog();
  const std::string entry =
      "Some running tasks were Cancelled because Velmora Server was shut down:\n\n";
  const std::size_t at = log.find(entry);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.substr(at + entry.size(), stays.size() + 2), stays + "\n\n");
  EXPECT_EQ(log.find(ends, at), std::string::npos) << log;
}

TEST_F(QueueServerStartUpTest, MissingQueueFolderEndsTheStart) {
  Set("ServPath", "");
  EXPECT_EQ(StartServer(), StartUpResult::kNoQueueFolder);
  Set("ServPath", top_ + "/missing/");
  EXPECT_EQ(StartServer(), StartUpResult::kNoQueueFolder);
}

}  // namespace
}  // namespace vx::engine
