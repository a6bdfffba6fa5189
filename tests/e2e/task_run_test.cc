// A dropped task file runs to completion through the real server: its
// steps run under its account, its schedule and dependency hold it back,
// and queue priorities decide the order when slots are short.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/value_formats.h"
#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

using TaskRunTest = ServerTest;

TEST_F(TaskRunTest, TwoStepTaskRunsUnderItsAccountAndCompletes) {
  StartServer();
  TaskSpec task{.name = "TwoStep",
                .commands = {"/usr/bin/id -un", Shell("id -un; id -un > whoami.txt")}};
  Drop(task);
  // Refused through the real server: a task for "$LOCALUSER$", and a file
  // that names a submitter other than the account that owns it.
  Drop({.name = "LocalUser", .commands = {"/bin/true"}, .user = "$LOCALUSER$"});
  Drop({.name = "Foreign", .commands = {"/bin/true"}}, second_uid_);

  const QueueSnapshot queue = WaitForStatus({"TwoStep"}, "Complete");
  const std::string key = queue.KeyOf("TwoStep");
  ASSERT_FALSE(key.empty());
  const std::string id = queue.Cell(key, "ID");
  EXPECT_EQ(queue.Cell(key, "Status"), "Complete");
  EXPECT_EQ(queue.Cell(key, "JobRC"), "01");
  EXPECT_EQ(queue.Cell(key, "CurStep"), "0002");
  EXPECT_EQ(queue.Cell(key, "JobIndex"), "");
  for (int n : {1, 2}) {
    EXPECT_EQ(queue.StepCell(key, n, "StepStatus"), "Complete") << "step " << n;
    EXPECT_EQ(queue.StepCell(key, n, "StepRC"), "01") << "step " << n;
  }
  EXPECT_LE(ParseDate(queue.Cell(key, "Start")), ParseDate(queue.Cell(key, "End")));

  // Both steps ran as the task's account, each with its console file.
  const std::string rf = queue.Cell(key, "RF");
  EXPECT_EQ(rf, queue_ + "$LOCALS$/vxtest/TwoStep/" + id);
  EXPECT_NE(ReadBytes(rf + "/Step1.txt").find("vxtest"), std::string::npos);
  EXPECT_NE(ReadBytes(rf + "/Step2.txt").find("vxtest"), std::string::npos);
  EXPECT_EQ(ReadBytes(rf + "/whoami.txt"), "vxtest\n");
  struct stat written {};
  ASSERT_EQ(::stat((rf + "/whoami.txt").c_str(), &written), 0);
  EXPECT_EQ(written.st_uid, test_uid_);

  // The report holds the run's blocks in order, the info file the outcome.
  const std::string report = ReadBytes(rf + "/TwoStep.txt");
  const std::vector<std::string> blocks = {
      Label("Task Status:") + "Running",    Label("Step 1 Status:") + "Running",
      Label("Step 1 Status:") + "Complete", Label("Step 2 Status:") + "Running",
      Label("Step 2 Status:") + "Complete", Label("Task Status:") + "Complete\r\n",
      Label("Task RC:") + "01\r\n"};
  std::size_t at = 0;
  for (const std::string& block : blocks) {
    const std::size_t found = PositionOf(report, block, at);
    EXPECT_LE(found, report.size()) << "missing after position " << at << ": " << block << "\n"
                                    << report;
    at = std::min(found, report.size());
  }
  const std::string info = ReadBytes(rf + "/Info.vxi");
  EXPECT_NE(info.find("Task Status.........: Complete (1)\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Progress............: Step 2 Of 2\r\n"), std::string::npos) << info;

  // One task log line for the run.
  int log_lines = 0;
  for (const auto& entry : fs::directory_iterator(queue_ + "$Data")) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with("TaskLog") || !file.ends_with(".csv")) continue;
    for (const std::string& line : LinesOf(entry.path().string())) {
      if (!line.starts_with(id + ";TwoStep;")) continue;
      ++log_lines;
      EXPECT_TRUE(line.starts_with(id + ";TwoStep;vxtest;$LOCALS$;host1;A;0002;01;08;")) << line;
    }
  }
  EXPECT_EQ(log_lines, 1);

  // The refused files are gone, logged, and never became tasks.
  ASSERT_TRUE(WaitFor("the refused files to be deleted", [this] { return InputFiles().empty(); }));
  const std::string log = ServerLog();
  for (const char* file : {"LocalUser.vxf", "Foreign.vxf"}) {
    EXPECT_NE(log.find(std::string(file) + "\" is invalid and it will be deleted."),
              std::string::npos)
        << file << "\n"
        << log;
  }
  EXPECT_NE(log.find("is not the owner of the file (vxtest2)"), std::string::npos) << log;
  const QueueSnapshot after = Queue();
  EXPECT_TRUE(after.KeysNamed("LocalUser").empty());
  EXPECT_TRUE(after.KeysNamed("Foreign").empty());
}

TEST_F(TaskRunTest, ScheduleAndDependencyHoldTasksBack) {
  StartServer();
  const std::string scheduled = LocalTimeIn(6);
  Drop({.name = "Later", .commands = {"/bin/true"}, .scheduled = scheduled});
  Drop({.name = "First", .commands = {"/bin/sleep 2"}});
  Drop({.name = "Second", .commands = {"/bin/true"}, .dependent = "First"});

  const QueueSnapshot queue = WaitForStatus({"Later", "First", "Second"}, "Complete");
  for (const char* name : {"Later", "First", "Second"}) {
    EXPECT_EQ(queue.StatusOf(name), "Complete") << name;
  }
  auto stamp = [&](const char* name, const char* column) {
    return ParseDate(queue.Cell(queue.KeyOf(name), column));
  };
  EXPECT_GE(stamp("Later", "Start"), ParseDate(scheduled));
  EXPECT_GE(stamp("Second", "Start"), stamp("First", "End"));
  EXPECT_EQ(queue.Cell(queue.KeyOf("Second"), "Dependency"), "First");
}

TEST_F(TaskRunTest, QueuePriorityDecidesWhichReadyTaskStartsFirst) {
  // Class A's queue priority cap is 0 by default, which would make every
  // task equal: the first start makes the queue, the classes then lift it.
  StartServer();
  StopServer();
  WriteClasses([](ResourceClasses& classes) { classes.table[0].max_queue_priority = 1000; });
  SetSetting("Max Run Jobs", "1");
  StartServer();

  // The one slot stays taken until the test lets the blocker end.
  Drop({.name = "Blocker",
        .commands = {Shell("echo $$ > " + shared_ + "blocker.pid; while [ ! -e " + shared_ +
                           "go ]; do sleep 0.1; done")}});
  WaitForStepPid("blocker.pid");
  const std::vector<std::pair<std::string, std::string>> tasks = {
      {"Normal", "3"}, {"Lowest", "1"}, {"Highest", "5"}, {"Low", "2"}, {"High", "4"}};
  std::vector<std::string> names;
  for (const auto& [name, priority] : tasks) {
    Drop({.name = name,
          .commands = {Shell("echo " + name + " >> " + shared_ + "order")},
          .queue_priority = priority});
    names.push_back(name);
  }
  WaitForStatus(names, "Ready");
  vx::testing::WriteBytes(shared_ + "go", "");

  const QueueSnapshot queue = WaitForStatus(names, "Complete");
  EXPECT_EQ(LinesOf(shared_ + "order"),
            (std::vector<std::string>{"Highest", "High", "Normal", "Low", "Lowest"}));
  EXPECT_LE(ParseDate(queue.Cell(queue.KeyOf("Highest"), "Start")),
            ParseDate(queue.Cell(queue.KeyOf("Lowest"), "Start")));
}

TEST_F(TaskRunTest, StepSeesItsEnvironmentAndItsFileConditionIsChecked) {
  StartServer();
  // The step writes the variable its SET entry gives it; the condition,
  // checked after the step, finds that text and raises the return code.
  Drop({.name = "Conditions",
        .commands = {Shell("echo $VX_GREETING > greeting.txt")},
        .file_conditions = {"+<F=\"%VxS%greeting.txt\" S=hello-env R=R5"},
        .environments = {"SET VX_GREETING=hello-env"}});

  const QueueSnapshot queue = WaitForStatus({"Conditions"}, "Complete");
  const std::string key = queue.KeyOf("Conditions");
  ASSERT_FALSE(key.empty());
  const std::string rf = queue.Cell(key, "RF");
  EXPECT_EQ(ReadBytes(rf + "/greeting.txt"), "hello-env\n");
  EXPECT_EQ(queue.StepCell(key, 1, "StepRC"), "05");
  EXPECT_EQ(queue.Cell(key, "JobRC"), "05");
  const std::string report = ReadBytes(rf + "/Conditions.txt");
  EXPECT_NE(report.find("+1 RC=5     *** String Found at Position: 1 "), std::string::npos)
      << report;
}

}  // namespace
}  // namespace vx::e2e
