// The queue outlives what happens to its folders: an account that swaps its
// run folder for a link costs that one task its run, the window's Set Queue
// Folder keeps every task across a restart, and a second server on the same
// queue folder ends before it touches anything there.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/owned_fd.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/window_server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

// Every entry below folder (links not followed) with its size and
// last-change time: two equal states mean nothing was written there.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> TreeState(
    const std::string& folder) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> state;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    state[it->path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                                  st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  }
  return state;
}

// True when some process holds an exclusive lock on the file.
bool LockedElsewhere(const std::string& path) {
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

// A waiting task of the second account, due in an hour.
TaskSpec SecondAccountsWaitingTask(const std::string& name) {
  return {.name = name,
          .commands = {"/bin/true"},
          .user = vx::testing::kSecondTestUser,
          .password = vx::testing::SecondTestPassword(),
          .sub_user = vx::testing::kSecondTestUser,
          .scheduled = LocalTimeIn(3600)};
}

using QueueFolderSafetyTest = ServerTest;

TEST_F(QueueFolderSafetyTest, ARunFolderSwappedForALinkHoldsThatTaskAloneAndWritesNothingThere) {
  StartServer();
  Drop({.name = "Done", .commands = {"/bin/true"}});
  Drop(SecondAccountsWaitingTask("Later"), second_uid_);
  WaitForStatus({"Done"}, "Complete");
  const QueueSnapshot before = WaitForStatus({"Later"}, "Waiting");
  const std::string done = before.KeyOf("Done");
  const std::string later = before.KeyOf("Later");
  const std::string rf = before.Cell(done, "RF");
  ASSERT_FALSE(rf.empty());
  EXPECT_EQ(StopServer(), 0);

  // The account moves its own run folder away and puts a link to /etc in
  // its place, as it may: the task-name folder is its own.
  ASSERT_EQ(::rename(rf.c_str(), (rf + ".away").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", rf.c_str()), 0);
  ASSERT_EQ(::lchown(rf.c_str(), test_uid_, static_cast<gid_t>(-1)), 0);

  StartServer();
  ASSERT_TRUE(WaitFor("the log entry of the held task", [&] {
    return ServerLog().find("Task (" + done + ") is held") != std::string::npos;
  }));
  const std::string log = ServerLog();
  const std::size_t entry = log.find("Task (" + done + ") is held");
  EXPECT_NE(log.find("link", entry), std::string::npos) << "the reason is named";
  EXPECT_EQ(log.find("is not valid"), std::string::npos);
  EXPECT_EQ(log.find("Queue was deleted"), std::string::npos);

  // Every task is there, the faulty one held, the other account's untouched.
  const QueueSnapshot after = Queue();
  EXPECT_EQ(after.Keys(), before.Keys());
  EXPECT_EQ(after.Cell(done, "Status"), "Complete - Hold");
  EXPECT_EQ(after.Cell(later, "Status"), "Waiting");
  EXPECT_TRUE(fs::is_symlink(rf)) << "the link is left as the account made it";
  for (const char* name : {"Velmora.ctf", "Info.vxi", "ACTIVE.ACT", "Done.txt"}) {
    EXPECT_FALSE(fs::exists(std::string("/etc/") + name)) << name;
  }

  // The restart after that loads the same queue.
  EXPECT_EQ(StopServer(), 0);
  StartServer();
  Drop({.name = "Next", .commands = {"/bin/true"}});
  const QueueSnapshot again = WaitForStatus({"Next"}, "Complete");
  EXPECT_EQ(again.Cell(done, "Status"), "Complete - Hold");
  EXPECT_EQ(again.Cell(later, "Status"), "Waiting");
}

TEST_F(QueueFolderSafetyTest, ASecondServerOnTheSameQueueFolderEndsBeforeItTouchesIt) {
  StartServer();
  Drop(SecondAccountsWaitingTask("Later"), second_uid_);
  WaitForStatus({"Later"}, "Waiting");
  // The saved queue shows the task before the scan has finished: the taken
  // file goes only after the backup pair is written.
  WaitFor("the taken task file to be deleted", [&] { return InputFiles().empty(); });
  const auto before = TreeState(queue_);

  // Another runtime folder: the machine-wide single-instance lock does not
  // see this server.
  std::string other_runtime = top_ + "/run2";
  ASSERT_EQ(::mkdir(other_runtime.c_str(), 0700), 0);
  const std::size_t output_from = ReadBytes(log_path_).size();
  std::swap(runtime_, other_runtime);
  const pid_t second = SpawnVxServ();
  std::swap(runtime_, other_runtime);
  ASSERT_GT(second, 0);
  std::optional<int> status = WaitForExit(second, kDeadline);
  if (!status) {
    ::kill(second, SIGKILL);
    (void)WaitForExit(second, kDeadline);
    FAIL() << "the second server did not end:\n" << ReadBytes(log_path_).substr(output_from);
  }
  EXPECT_EQ(*status, 1);
  const std::string output = ReadBytes(log_path_).substr(output_from);
  EXPECT_NE(output.find(queue_), std::string::npos) << output;
  EXPECT_NE(output.find("process " + std::to_string(server_)), std::string::npos) << output;
  EXPECT_EQ(TreeState(queue_), before) << "the second server changed the queue folder";

  // The first server goes on serving the queue.
  Drop({.name = "Done", .commands = {"/bin/true"}});
  WaitForStatus({"Done"}, "Complete");
  EXPECT_TRUE(LockedElsewhere(queue_ + "$Data/Queue.lock"));
  EXPECT_EQ(StopServer(), 0);
  EXPECT_FALSE(LockedElsewhere(queue_ + "$Data/Queue.lock"));
}

// The real server with its window on an X server of the test's own.
using QueueFolderWindowTest = WindowServerTest;

TEST_F(QueueFolderWindowTest, SetQueueFolderKeepsEveryTaskAcrossARestart) {
  StartServer();
  const std::string go = shared_ + "go";
  Drop({.name = "Runs",
        .commands = {Shell("echo $$ >> " + shared_ + "runs.pid; while [ ! -e " + go +
                           " ]; do sleep 0.2; done")},
        .repeat = kEveryMinute});
  Drop({.name = "Done", .commands = {"/bin/true"}});
  Drop(SecondAccountsWaitingTask("Waits"), second_uid_);
  ASSERT_GT(WaitForStepPid("runs.pid"), 0);
  WaitForStatus({"Done"}, "Complete");
  WaitForStatus({"Waits"}, "Waiting");
  const QueueSnapshot before = WaitForStatus({"Runs"}, "Running");
  const std::string old_queue = queue_;
  const std::string new_queue = top_ + "/moved/";

  // The operator: Server > Set Queue Folder, the new folder typed in, OK.
  const std::string window = WindowNamed("^Velmora Server [0-9]");
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(OnDisplay("xdotool windowfocus --sync " + window), "");
  // The Server menu is the menu bar's first; its popup takes the keys.
  OnDisplay("xdotool mousemove --window " + window + " 25 12 click 1");
  OnDisplay("xdotool key q");
  const std::string dialog = WindowNamed("^Velmora Server Queue Folder$");
  ASSERT_FALSE(dialog.empty());
  ASSERT_EQ(OnDisplay("xdotool windowfocus --sync " + dialog), "");
  OnDisplay("xdotool key --window " + dialog + " ctrl+a");
  OnDisplay("xdotool type --window " + dialog + " '" + new_queue + "'");
  OnDisplay("xdotool key --window " + dialog + " Return");
  // Where the share cannot be made (no Samba) a box says so; it is answered.
  ASSERT_TRUE(WaitFor("the queue to be saved in the new folder", [&] {
    if (fs::exists(new_queue + "$Data/Jobs.dat")) return true;
    const std::string box = WindowNamed("^Velmora Server$", false);
    if (!box.empty() && box != window) OnDisplay("xdotool key --window " + box + " Return");
    return false;
  }));
  queue_ = new_queue;

  // Tasks that do not run now live under the new root, their folders made
  // there; the old run history stays where it was.
  const QueueSnapshot moved = Queue();
  EXPECT_EQ(moved.Keys(), before.Keys());
  for (const char* name : {"Done", "Waits"}) {
    SCOPED_TRACE(name);
    const std::string key = moved.KeyOf(name);
    const std::string old_rf = before.Cell(key, "RF");
    const std::string rf = moved.Cell(key, "RF");
    ASSERT_TRUE(old_rf.starts_with(old_queue)) << old_rf;
    EXPECT_EQ(rf, new_queue + old_rf.substr(old_queue.size()));
    for (const std::string& file : {std::string("Velmora.ctf"), std::string("Info.vxi"),
                                    std::string("ACTIVE.ACT"), name + std::string(".txt")}) {
      EXPECT_TRUE(fs::exists(rf + "/" + file)) << file;
    }
    EXPECT_TRUE(fs::exists(old_rf + "/" + name + ".txt")) << "the old report stays";
  }
  // The run goes on in its old run folder, then its next run uses the new root.
  const std::string runs = moved.KeyOf("Runs");
  const std::string runs_rf = before.Cell(runs, "RF");
  EXPECT_EQ(moved.Cell(runs, "RF"), runs_rf);
  EXPECT_TRUE(LockedElsewhere(new_queue + "$Data/Queue.lock"));
  EXPECT_FALSE(LockedElsewhere(old_queue + "$Data/Queue.lock")) << "the old queue is given up";
  vx::testing::WriteBytes(go, "go\n");
  ASSERT_TRUE(WaitFor("the run to end and its next run to be queued",
                      [&] { return Queue().KeysNamed("Runs").size() == 2; }));
  const QueueSnapshot repeated = Queue();
  EXPECT_EQ(repeated.Cell(runs, "Status"), "Complete");
  EXPECT_EQ(repeated.Cell(runs, "RF"), runs_rf);
  EXPECT_NE(ReadBytes(runs_rf + "/Runs.txt").find("Complete"), std::string::npos);
  EXPECT_NE(ReadBytes(runs_rf + "/Info.vxi").find("Complete"), std::string::npos);
  for (const std::string& key : repeated.KeysNamed("Runs")) {
    if (key == runs) continue;
    const std::string next_rf = repeated.Cell(key, "RF");
    EXPECT_TRUE(next_rf.starts_with(new_queue)) << next_rf;
    EXPECT_TRUE(fs::exists(next_rf + "/Original Task File.vxf")) << next_rf;
  }
  const std::string log = ServerLog();
  EXPECT_EQ(log.find("Error occurred while writing task info file"), std::string::npos) << log;
  EXPECT_EQ(log.find("not below the queue folder"), std::string::npos) << log;

  // Exit and start again: every task loads.
  const std::vector<std::string> keys = repeated.Keys();
  EXPECT_EQ(StopServer(), 0);
  StartServer();
  EXPECT_NE(ServerOutput().find("serving the queue in " + new_queue), std::string::npos);
  Drop({.name = "After", .commands = {"/bin/true"}});
  const QueueSnapshot restarted = WaitForStatus({"After"}, "Complete");
  for (const std::string& key : keys) {
    EXPECT_TRUE(!restarted.Cell(key, "Status").empty()) << key << " was lost";
  }
  const std::string restart_log = ServerLog();
  EXPECT_EQ(restart_log.find("is not valid"), std::string::npos) << restart_log;
  EXPECT_EQ(restart_log.find("Queue was deleted"), std::string::npos) << restart_log;
  EXPECT_EQ(restart_log.find("is held"), std::string::npos) << restart_log;
}

}  // namespace
}  // namespace vx::e2e
