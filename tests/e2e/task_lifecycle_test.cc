// What becomes of a task after its steps through the real server: a task
// over its running time is cancelled, a repeating task is queued again for
// its next run, and a completed task leaves the queue after its time.
#include <gtest/gtest.h>

#include <string>

#include "store/value_formats.h"
#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

using TaskLifecycleTest = ServerTest;

TEST_F(TaskLifecycleTest, TaskOverItsRunningTimeIsCancelled) {
  StartServer();
  StopServer();
  // Class C allows two seconds of running time and nothing else is limited.
  WriteClasses([](ResourceClasses& classes) {
    classes.table[2].max_run_seconds = 2;
    classes.table[2].cpu_seconds = 0;
  });
  StartServer();

  struct Case {
    TaskSpec task;
    std::string pid_file;
    std::string message;
  };
  const Case cases[] = {
      {{.name = "ClassLimit", .commands = {PidThenSleep("class.pid")}, .task_class = "C"},
       "class.pid",
       "Task has exceeded maximum class running time! (0 Days 00:00:02)"},
      {{.name = "OwnLimit", .commands = {PidThenSleep("own.pid")}, .max_time = "2"},
       "own.pid",
       "Task has exceeded maximum running time! (0 Days 00:00:02)"},
  };
  for (const Case& c : cases) Drop(c.task);
  std::vector<pid_t> steps;
  for (const Case& c : cases) steps.push_back(WaitForStepPid(c.pid_file));

  const QueueSnapshot queue = WaitForStatus({"ClassLimit", "OwnLimit"}, "Complete");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.task.name);
    const std::string key = queue.KeyOf(c.task.name);
    EXPECT_EQ(queue.Cell(key, "Status"), "Complete - Cancelled");
    EXPECT_EQ(queue.Cell(key, "JobRC"), "99");
    EXPECT_EQ(queue.StepCell(key, 1, "StepStatus"), "Complete - Cancelled");
    EXPECT_EQ(queue.StepCell(key, 1, "StepRC"), "99");
    const std::string report = ReadBytes(queue.Cell(key, "RF") + "/" + c.task.name + ".txt");
    EXPECT_NE(report.find("\r\n" + c.message + "\r\n"), std::string::npos) << report;
    EXPECT_LT(PositionOf(report, c.message), PositionOf(report, "Cancelling...")) << report;
    EXPECT_TRUE(WaitFor("the cancelled step to end", [&] { return ProcessGone(steps[i]); }));
  }
}

TEST_F(TaskLifecycleTest, RepeatingTaskIsQueuedForItsNextRun) {
  StartServer();
  const std::string scheduled = LocalTimeIn(0);
  const TaskSpec task{.name = "Minutely",
                      .commands = {Shell("echo run >> " + shared_ + "minutely")},
                      .scheduled = scheduled,
                      .repeat = kEveryMinute};
  const std::string bytes = TaskFileText(task);
  DropFile("Minutely.vxf", bytes, test_uid_);

  std::optional<QueueSnapshot> seen;
  ASSERT_TRUE(WaitFor("the run and its repetition", [&] {
    seen = QueueSnapshot::Read(queue_);
    return seen && seen->KeysNamed("Minutely").size() == 2;
  }));
  const std::vector<std::string> keys = seen->KeysNamed("Minutely");
  const std::string& ran = keys[0];
  const std::string& next = keys[1];
  EXPECT_EQ(seen->Cell(ran, "Status"), "Complete");
  EXPECT_EQ(seen->Cell(ran, "JobRC"), "01");
  EXPECT_EQ(seen->Cell(ran, "AllR"), "0001");
  EXPECT_EQ(LinesOf(shared_ + "minutely"), std::vector<std::string>{"run"});

  // The next run: a new number, counters reset, waiting for its time,
  // which lies after the first run's start and at most a minute later.
  EXPECT_NE(seen->Cell(next, "ID"), seen->Cell(ran, "ID"));
  EXPECT_EQ(seen->Cell(next, "Status"), "Waiting");
  EXPECT_EQ(seen->Cell(next, "AllR"), "0002");
  EXPECT_EQ(seen->Cell(next, "JobRC"), "01");
  EXPECT_EQ(seen->Cell(next, "CurStep"), "0000");
  EXPECT_EQ(seen->StepCell(next, 1, "StepStatus"), "Pending");
  const DateTime start = ParseDate(seen->Cell(ran, "Start"));
  const DateTime next_run = ParseDate(seen->Cell(next, "CurRepeat"));
  EXPECT_GT(next_run, start);
  EXPECT_LE(next_run, ParseDate(scheduled) + std::chrono::seconds(60));
  const std::string copy = "/Original Task File.vxf";
  EXPECT_EQ(ReadBytes(seen->Cell(next, "RF") + copy), bytes);
  const std::string report = ReadBytes(seen->Cell(ran, "RF") + "/Minutely.txt");
  EXPECT_EQ(report.find("will not be executed again"), std::string::npos) << report;
}

TEST_F(TaskLifecycleTest, CompletedTaskLeavesTheQueueAfterItsTime) {
  SetSetting("TIQH", "0");
  SetSetting("TIQM", "0");
  StartServer();
  // Once complete the task leaves at the next tick, which a slow look at the
  // saved queue could miss: its step ends only when the test lets it.
  const std::string go = shared_ + "go";
  Drop({.name = "Brief", .commands = {Shell("while [ ! -e " + go + " ]; do sleep 0.1; done")}});
  const QueueSnapshot queue = WaitForStatus({"Brief"}, "Running");
  const std::string rf = queue.Cell(queue.KeyOf("Brief"), "RF");
  ASSERT_FALSE(rf.empty());
  vx::testing::WriteBytes(go, "go\n");

  // The removal takes the task's active marker away; the server saves the
  // queue when it ends.
  ASSERT_TRUE(WaitFor("the task's removal", [&] { return !fs::exists(rf + "/ACTIVE.ACT"); }));
  EXPECT_EQ(StopServer(), 0);
  EXPECT_TRUE(Queue().KeysNamed("Brief").empty());
  const std::string info = ReadBytes(rf + "/Info.vxi");
  EXPECT_NE(info.find("\r\nTask Status.........: Complete ("), std::string::npos)
      << "it left complete: " << info;
}

}  // namespace
}  // namespace vx::e2e
