// The real server when processes die under it: its own SIGKILL at any
// moment loses no task and runs none twice, a restart ends the runs it
// finds unfinished together with their processes, and a runner killed in
// the middle of a step ends its run and frees its slot.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

using ServerCrashTest = ServerTest;

TEST_F(ServerCrashTest, RestartEndsTheRunsItFindsUnfinished) {
  StartServer();
  Drop({.name = "Long", .commands = {PidThenSleep("long.pid")}});
  const pid_t step = WaitForStepPid("long.pid");
  const pid_t runner = RunnerOf(step);
  ASSERT_GT(runner, 0) << "the step's parent " << ParentOf(step) << " runs "
                       << ProgramOf(ParentOf(step));
  runner_pids_.push_back(runner);

  KillServer();
  StartServer();
  EXPECT_TRUE(WaitFor("the step to end", [&] { return ProcessGone(step); }));
  EXPECT_TRUE(WaitFor("the runner to end", [&] { return ProcessGone(runner); }));

  // The run is over and is not run again: a task dropped after the restart
  // runs to its end meanwhile, so the restarted server has dispatched.
  Drop({.name = "Later", .commands = {"/bin/true"}});
  WaitForStatus({"Later"}, "Complete");
  EXPECT_EQ(StopServer(), 0);
  const QueueSnapshot queue = Queue();
  const std::string key = queue.KeyOf("Long");
  EXPECT_EQ(queue.Cell(key, "Status"), "Complete - Unfinished");
  EXPECT_EQ(queue.Cell(key, "JobIndex"), "");
  EXPECT_FALSE(queue.Cell(key, "End").empty());
  EXPECT_EQ(LinesOf(shared_ + "long.pid").size(), 1u) << "the step ran again";
}

TEST_F(ServerCrashTest, StoppedServerCancelsItsRunningTasksThroughTheirRunners) {
  // The step ignores SIGHUP and sits in a process group of its own: only
  // its runner can end it. SIGTERM is the system's close, whose question
  // answers itself with Yes.
  StartServer();
  Drop({.name = "Stubborn",
        .commands = {Shell("trap '' HUP; echo $$ > " + shared_ + "stubborn.pid; exec sleep 300")}});
  const pid_t step = WaitForStepPid("stubborn.pid");
  const pid_t runner = RunnerOf(step);
  ASSERT_GT(runner, 0);
  runner_pids_.push_back(runner);

  EXPECT_EQ(StopServer(), 0);
  EXPECT_TRUE(WaitFor("the step to end", [&] { return ProcessGone(step); }));
  EXPECT_TRUE(ProcessGone(runner));
  EXPECT_EQ(Queue().StatusOf("Stubborn"), "Complete - Cancelled");
  EXPECT_NE(ServerLog().find("Some running tasks were Cancelled because Velmora Server was "
                             "shut down:\n\n" +
                             Queue().KeyOf("Stubborn")),
            std::string::npos);

  StartServer();
  EXPECT_EQ(StopServer(), 0);
  EXPECT_EQ(Queue().StatusOf("Stubborn"), "Complete - Cancelled");
}

TEST_F(ServerCrashTest, KillAtAnyMomentLosesNoTaskAndRunsNoneTwice) {
  StartServer();
  std::vector<std::string> names;
  for (int n = 1; n <= 8; ++n) {
    const std::string name = "Crash" + std::to_string(n);
    Drop({.name = name, .commands = {Shell("echo run >> " + shared_ + name)}});
    names.push_back(name);
  }
  // Each point kills the server that long after its start: some while it
  // loads the queue, others while it takes files, dispatches or monitors.
  const std::chrono::milliseconds points[] = {700ms, 50ms, 1100ms, 350ms, 1600ms, 150ms, 2300ms};
  for (std::chrono::milliseconds point : points) {
    SCOPED_TRACE(point.count());
    std::this_thread::sleep_for(point);
    KillServer();
    SpawnServer();
  }
  std::this_thread::sleep_for(400ms);
  KillServer();
  StartServer();

  const QueueSnapshot settled = WaitForStatus(names, "Complete", 60s);
  EXPECT_TRUE(WaitFor("the input folder to empty", [this] { return InputFiles().empty(); }));
  EXPECT_EQ(StopServer(), 0);
  const QueueSnapshot queue = Queue();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(queue.KeysNamed(name).size(), 1u) << "the task must be queued exactly once";
    const std::string status = queue.StatusOf(name);
    const std::size_t runs = LinesOf(shared_ + name).size();
    if (status == "Complete") {
      EXPECT_EQ(runs, 1u) << "a completed task runs its step exactly once";
    } else {
      EXPECT_EQ(status, "Complete - Unfinished");
      EXPECT_LE(runs, 1u) << "an interrupted run is not run again";
    }
  }
  EXPECT_EQ(queue.Keys().size(), names.size());
}

TEST_F(ServerCrashTest, RunnerKilledInTheMiddleOfAStepEndsItsRun) {
  SetSetting("Max Run Jobs", "1");
  StartServer();
  Drop({.name = "Victim", .commands = {PidThenSleep("victim.pid")}});
  const pid_t step = WaitForStepPid("victim.pid");
  const pid_t runner = RunnerOf(step);
  ASSERT_GT(runner, 0) << "the step's parent is " << ParentOf(step);
  runner_pids_.push_back(runner);
  Drop({.name = "After", .commands = {"/bin/true"}});
  WaitForStatus({"After"}, "Ready");

  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  // The one slot is free again: the task behind the victim runs.
  const QueueSnapshot queue = WaitForStatus({"Victim", "After"}, "Complete");
  EXPECT_EQ(queue.StatusOf("After"), "Complete");
  const std::string key = queue.KeyOf("Victim");
  EXPECT_EQ(queue.Cell(key, "Status"), "Complete - Cancelled");
  EXPECT_EQ(queue.Cell(key, "JobRC"), "99");
  EXPECT_EQ(queue.Cell(key, "JobIndex"), "");
  EXPECT_EQ(queue.StepCell(key, 1, "StepStatus"), "Complete - Cancelled");
  EXPECT_EQ(queue.StepCell(key, 1, "StepRC"), "99");
  EXPECT_TRUE(WaitFor("the orphaned step to end", [&] { return ProcessGone(step); }));

  // The report and the server log say which runner ended.
  const std::string report = ReadBytes(queue.Cell(key, "RF") + "/Victim.txt");
  EXPECT_NE(report.find("The runner of slot "), std::string::npos) << report;
  EXPECT_NE(report.find(Label("Task Status:") + "Complete - Cancelled"), std::string::npos)
      << report;
  const std::string log = ServerLog();
  const std::size_t entry = log.find("Task (" + key + "): The runner of slot ");
  ASSERT_NE(entry, std::string::npos) << log;
  EXPECT_NE(log.find(" ended before its step was finished.", entry), std::string::npos) << log;
}

}  // namespace
}  // namespace vx::e2e
