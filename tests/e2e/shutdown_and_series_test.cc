// The real server at its end and after a crash: a shutdown starts nothing
// more and names every run it stops, the operator's changes reach the saved
// queue when they are made, and a repeating series cut by a stop or a crash
// goes on by its RepCancel or ends with a word in the server log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using ShutdownAndSeriesTest = ServerTest;

constexpr char kShutdownEntry[] =
    "Some running tasks were Cancelled because Velmora Server was shut down:\n\n";

// The keys a shutdown log entry names; none when there is no entry.
std::vector<std::string> NamedInShutdownEntry(const std::string& log) {
  std::vector<std::string> keys;
  const std::size_t entry = log.find(kShutdownEntry);
  if (entry == std::string::npos) return keys;
  // Each key is followed by an empty line; the entry ends at the log's CR LF.
  const std::size_t from = entry + std::strlen(kShutdownEntry);
  const std::string list = log.substr(from, log.find("\r\n", from) - from);
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = list.find("\n\n", at);
    keys.push_back(list.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return keys;
}

// The task file of a task that runs every minute from now, its one step
// writing its pid and sleeping, with RepCancel as given.
std::string MinutelyTaskFile(const TaskSpec& spec, const std::string& rep_cancel) {
  TaskSpec minutely = spec;
  minutely.scheduled = LocalTimeIn(0);
  minutely.repeat = kEveryMinute;
  std::string text = TaskFileText(minutely);
  const std::string sample = "<REPEATCANCEL>0</REPEATCANCEL>";
  text.replace(text.find(sample), sample.size(), "<REPEATCANCEL>" + rep_cancel + "</REPEATCANCEL>");
  return text;
}

// The server log's words for a series that ends early.
std::string SeriesEnd(const std::string& key, const std::string& why) {
  return "Task (" + key + ") will not be executed again because " + why + ".";
}

// Every slot taken by a long run, and more Ready tasks than slots: the stops
// free the slots while the server closes, and ticks come due while the stops
// wait for the runners; the Ready tasks must not get the slots. A restart
// finds no run left running.
TEST_F(ShutdownAndSeriesTest, ShutdownStartsNoTaskAndNamesEveryRunItStops) {
  SetSetting("Max Run Jobs", "8");
  StartServer();
  std::vector<std::string> runs;
  for (int n = 1; n <= 8; ++n) runs.push_back("Busy" + std::to_string(n));
  for (const std::string& name : runs) {
    Drop({.name = name, .commands = {PidThenSleep(name + ".pid")}, .queue_priority = "5"});
  }
  for (const std::string& name : runs) WaitForStepPid(name + ".pid");
  std::vector<std::string> ready;
  for (int n = 1; n <= 10; ++n) {
    const std::string name = "Queued" + std::to_string(n);
    Drop({.name = name, .commands = {PidThenSleep(name + ".pid")}});
    ready.push_back(name);
  }
  WaitForStatus(ready, "Ready");

  EXPECT_EQ(StopServer(), 0);
  const QueueSnapshot queue = Queue();
  for (const std::string& key : queue.Keys()) {
    EXPECT_FALSE(queue.Cell(key, "Status").starts_with("Running")) << key;
  }
  const std::vector<std::string> named = NamedInShutdownEntry(ServerLog());
  for (const std::string& name : runs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(queue.StatusOf(name), "Complete - Cancelled");
    EXPECT_NE(std::find(named.begin(), named.end(), queue.KeyOf(name)), named.end()) << ServerLog();
  }
  for (const std::string& name : ready) {
    SCOPED_TRACE(name);
    EXPECT_EQ(queue.StatusOf(name), "Ready");
    EXPECT_FALSE(fs::exists(shared_ + name + ".pid")) << "started after the close was asked";
  }
  EXPECT_EQ(named.size(), runs.size()) << ServerLog();

  SetSetting("StartQ", "0");
  StartServer();
  EXPECT_EQ(StopServer(), 0);
  for (const std::string& name : ready) EXPECT_EQ(Queue().StatusOf(name), "Ready") << name;
}

// A complete task leaves the queue at the first tick after its End second,
// and the saved queue loses it in the same tick: a crash right after the
// removal does not bring it back.
TEST_F(ShutdownAndSeriesTest, RemovedTaskStaysRemovedAfterACrash) {
  SetSetting("TIQH", "0");
  SetSetting("TIQM", "0");
  StartServer();
  Drop({.name = "Brief", .commands = {"/bin/true"}});
  const QueueSnapshot queue = WaitForStatus({"Brief"}, "Complete");
  const std::string rf = queue.Cell(queue.KeyOf("Brief"), "RF");
  ASSERT_FALSE(rf.empty());
  ASSERT_TRUE(WaitFor("the task's removal", [&] { return !fs::exists(rf + "/ACTIVE.ACT"); }));
  // A folder request is carried out by an input scan, which comes only once
  // the monitor tick that removed the task has ended; it saves nothing.
  const std::string user = vx::testing::kTestUser;
  const std::string marker = queue_ + "$LOCALS$/" + user + "/Marker";
  DropFile("marker.urf", "DIRECTORY," + user + ",$LOCALS$," + marker + ",4\r\n", test_uid_);
  ASSERT_TRUE(WaitFor("the folder request", [&] { return fs::is_directory(marker); }));

  KillServer();
  EXPECT_TRUE(Queue().KeysNamed("Brief").empty()) << "the removal was not saved";
  // A restart that keeps complete tasks for an hour does not find it either.
  SetSetting("TIQH", "1");
  StartServer();
  EXPECT_EQ(StopServer(), 0);
  EXPECT_TRUE(Queue().KeysNamed("Brief").empty());
}

// Repeating tasks running when the server is stopped, and when it is killed
// and started again: with RepCancel "1" the next run is queued, with "0"
// the series ends with a word in the server log.
TEST_F(ShutdownAndSeriesTest, SeriesCutByAStopOrACrashGoesOnOnlyWithRepCancel) {
  struct Case {
    std::string name;
    std::string rep_cancel;
  };
  const Case cases[] = {{"Again", "1"}, {"Over", "0"}};
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "stopped");
    StartServer();
    std::vector<std::string> names;
    for (const Case& c : cases) {
      const std::string name = c.name + (crash ? "AfterCrash" : "AfterStop");
      DropFile(
          name + ".vxf",
          MinutelyTaskFile({.name = name, .commands = {PidThenSleep(name + ".pid")}}, c.rep_cancel),
          test_uid_);
      names.push_back(name);
    }
    for (const std::string& name : names) WaitForStepPid(name + ".pid");
    const QueueSnapshot running = WaitForStatus(names, "Running");
    // The restart leaves the queue stopped: nothing but the repair happens.
    SetSetting("StartQ", "0");
    if (crash) {
      KillServer();
      StartServer();
    }
    EXPECT_EQ(StopServer(), 0);

    const QueueSnapshot queue = Queue();
    const std::string log = ServerLog();
    const std::string why = crash ? "Velmora Server ended while it ran" : "it was stopped";
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      const std::string key = running.KeyOf(names[i]);
      EXPECT_EQ(queue.Cell(key, "Status"),
                crash ? "Complete - Unfinished" : "Complete - Cancelled");
      const std::vector<std::string> keys = queue.KeysNamed(names[i]);
      if (cases[i].rep_cancel == "1") {
        ASSERT_EQ(keys.size(), 2u) << "the next run is queued";
        const std::string& next = keys[0] == key ? keys[1] : keys[0];
        EXPECT_EQ(queue.Cell(next, "Status"), "Waiting");
        EXPECT_EQ(queue.Cell(next, "AllR"), "0002");
        EXPECT_EQ(log.find(SeriesEnd(key, why)), std::string::npos) << log;
      } else {
        EXPECT_EQ(keys.size(), 1u) << "the series ends";
        EXPECT_NE(log.find(SeriesEnd(key, why)), std::string::npos) << log;
      }
    }
    SetSetting("StartQ", "1");
  }
}

// A cancelled task that waits for its time ends a series only when its
// rule repeats: the single run ahead of a task without one is its only run.
TEST_F(ShutdownAndSeriesTest, CancelOfAWaitingTaskEndsASeriesOnlyWhenItsRuleRepeats) {
  StartServer();
  TaskSpec once{.name = "Once", .commands = {Shell("true")}};
  once.scheduled = LocalTimeIn(3600);
  TaskSpec minutely = once;
  minutely.name = "Minutely";
  minutely.repeat = kEveryMinute;
  Drop(once);
  Drop(minutely);
  const QueueSnapshot waiting = WaitForStatus({"Once", "Minutely"}, "Waiting");
  const std::string once_key = waiting.KeyOf("Once");
  const std::string minutely_key = waiting.KeyOf("Minutely");
  // The schedule check writes its cells without a save; the run of a task
  // that falls due saves them, and the saved queue shows that both were
  // checked: each foresees a run.
  Drop({.name = "Due", .commands = {Shell("true")}});
  ASSERT_TRUE(WaitFor("the schedule check in the saved queue", [&] {
    const QueueSnapshot queue = Queue();
    return queue.Cell(once_key, "NIzv") == "-1" && queue.Cell(minutely_key, "NIzv") == "-1";
  }));

  DropFile("cancel.urf", "CANCEL," + once_key + ",,,\r\nCANCEL," + minutely_key + ",,,\r\n",
           test_uid_);
  WaitForStatus({"Once", "Minutely"}, "Complete - Cancelled");
  const std::string log = ServerLog();
  EXPECT_EQ(log.find("Task (" + once_key + ") will not"), std::string::npos) << log;
  EXPECT_NE(log.find(SeriesEnd(minutely_key, "it was cancelled")), std::string::npos) << log;
  EXPECT_EQ(StopServer(), 0);
}

}  // namespace
}  // namespace vx::e2e
