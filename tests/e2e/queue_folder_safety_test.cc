// The queue outlives what happens to its folders: an account that swaps its
// run folder for a link costs that one task its run, the window's Set Queue
// Folder keeps every task across a restart, and a second server on the same
// queue folder ends before it touches anything there: also when both start
// at once on an empty folder, and when $Data/Queue.lock was deleted. No
// lock an ordinary account takes keeps a server from serving the queue.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

constexpr char kStrace[] = "/usr/bin/strace";

// True when some process holds an exclusive lock on the file or folder.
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

class QueueFolderSafetyTest : public ServerTest {
 protected:
  void TearDown() override {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      (void)WaitForExit(holder_, kDeadline);
    }
    ServerTest::TearDown();
  }

  // Starts a process of the second account, with its groups, that takes an
  // exclusive lock on every one of the folders (below the queue folder, ""
  // for the queue folder itself) it can open, and holds them until the test
  // ends; the folders it holds.
  std::set<std::string> HoldLocksAsSecondAccount(const std::vector<std::string>& names) {
    const passwd* account = ::getpwnam(vx::testing::kSecondTestUser);
    if (account == nullptr) {
      ADD_FAILURE() << "no account " << vx::testing::kSecondTestUser;
      return {};
    }
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    std::vector<gid_t> groups(64);
    int group_count = static_cast<int>(groups.size());
    if (::getgrouplist(vx::testing::kSecondTestUser, gid, groups.data(), &group_count) < 0) {
      ADD_FAILURE() << "the groups of " << vx::testing::kSecondTestUser << " are too many";
      return {};
    }
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(queue_ + name);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return {};
    }
    holder_ = ::fork();
    if (holder_ == 0) {
      // Only system calls from here: the test process may have threads.
      if (::setgroups(static_cast<std::size_t>(group_count), groups.data()) != 0 ||
          ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(126);
      }
      for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        if (::write(ready[1], &held, 1) != 1) ::_exit(125);
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    std::set<std::string> held;
    for (const std::string& name : names) {
      char taken = '0';
      if (::read(ready[0], &taken, 1) != 1) {
        ADD_FAILURE() << "the lock holder of the second account did not start";
        break;
      }
      if (taken == '1') held.insert(name);
    }
    ::close(ready[0]);
    return held;
  }

  // Ends the process HoldLocksAsSecondAccount started.
  void EndLockHolder() {
    ASSERT_GT(holder_, 0);
    ASSERT_EQ(::kill(holder_, SIGKILL), 0);
    EXPECT_TRUE(WaitForExit(std::exchange(holder_, -1), kDeadline).has_value());
  }

  // Starts another VxServ over the same settings. Its runtime folder is its
  // own, so the machine-wide single-instance lock does not see the others.
  pid_t SpawnAnotherServer(const std::string& runtime_name) {
    std::string runtime = top_ + "/" + runtime_name;
    EXPECT_EQ(::mkdir(runtime.c_str(), 0700), 0) << runtime;
    std::swap(runtime_, runtime);
    const pid_t pid = SpawnVxServ();
    std::swap(runtime_, runtime);
    EXPECT_GT(pid, 0);
    return pid;
  }
  // Waits for a server that is to be refused and gives its exit status;
  // nothing when it did not end (it is killed).
  std::optional<int> ExitOfRefused(pid_t pid) {
    std::optional<int> status = WaitForExit(pid, kDeadline);
    if (!status) {
      ::kill(pid, SIGKILL);
      (void)WaitForExit(pid, kDeadline);
      ADD_FAILURE() << "the refused server did not end";
    }
    return status;
  }
  // What a server refused by the server serving the queue says.
  std::string Refusal(pid_t holder) const {
    return "VxServ: The queue folder \"" + queue_ +
           "\" is served by another Velmora Server (process " + std::to_string(holder) + ").\n";
  }

  pid_t holder_ = -1;  // the second account's lock holder
};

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

// Deleting $Data/Queue.lock, which only names the serving process, frees
// nothing: the lock is the data folder's own.
TEST_F(QueueFolderSafetyTest, ASecondServerOnTheSameQueueFolderEndsBeforeItTouchesIt) {
  StartServer();
  Drop(SecondAccountsWaitingTask("Later"), second_uid_);
  WaitForStatus({"Later"}, "Waiting");
  // The saved queue shows the task before the scan has finished: the taken
  // file goes only after the backup pair is written.
  WaitFor("the taken task file to be deleted", [&] { return InputFiles().empty(); });
  EXPECT_EQ(ReadBytes(queue_ + "$Data/Queue.lock"), std::to_string(server_) + "\r\n");

  for (const bool lock_file_deleted : {false, true}) {
    SCOPED_TRACE(lock_file_deleted ? "Queue.lock deleted" : "Queue.lock in place");
    if (lock_file_deleted) {
      ASSERT_TRUE(fs::remove(queue_ + "$Data/Queue.lock"));
    }
    const auto before = TreeState(queue_);
    const std::size_t output_from = ReadBytes(log_path_).size();
    const pid_t second = SpawnAnotherServer(lock_file_deleted ? "run-deleted" : "run-in-place");
    const std::optional<int> status = ExitOfRefused(second);
    EXPECT_EQ(status, std::optional<int>(1));
    const std::string output = ReadBytes(log_path_).substr(output_from);
    EXPECT_NE(output.find(Refusal(server_)), std::string::npos) << output;
    EXPECT_EQ(TreeState(queue_), before) << "the second server changed the queue folder";
  }

  // The first server goes on serving the queue.
  Drop({.name = "Done", .commands = {"/bin/true"}});
  WaitForStatus({"Done"}, "Complete");
  EXPECT_TRUE(LockedElsewhere(queue_ + "$Data"));
  EXPECT_EQ(StopServer(), 0);
  EXPECT_FALSE(LockedElsewhere(queue_ + "$Data"));
}

// An ordinary account that locks whatever it can of the queue's folders,
// on an empty queue folder and on a made queue, keeps no server from
// starting and serving: the lock servers meet is one it cannot take.
TEST_F(QueueFolderSafetyTest, NoLockAnOrdinaryAccountHoldsKeepsTheServerFromServing) {
  const std::vector<std::string> folders = {"", "$InQ", "$JobQ", "$JobR", "$Data"};
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "a made queue" : "an empty queue folder");
    const std::set<std::string> held = HoldLocksAsSecondAccount(folders);
    EXPECT_TRUE(held.contains("")) << "the account may read the queue folder";
    EXPECT_FALSE(held.contains("$Data"));
    StartServer();
    if (HasFatalFailure()) return;
    const std::string name = made ? "Again" : "First";
    Drop({.name = name, .commands = {"/bin/true"}});
    WaitForStatus({name}, "Complete");
    EXPECT_EQ(StopServer(), 0);
    EndLockHolder();
  }
}

// Two servers started at once on an empty queue folder, a few times: one
// serves it, the other ends with status 1 naming it and leaves nothing in
// the queue's log.
TEST_F(QueueFolderSafetyTest, OfTwoServersStartedAtOnceOnAnEmptyFolderOneServes) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    queue_ = top_ + "/queue" + std::to_string(round) + "/";
    ASSERT_TRUE(fs::create_directory(queue_));
    SetSetting("ServPath", queue_);
    output_from_ = ReadBytes(log_path_).size();
    const std::string runtime = "run" + std::to_string(round);
    const pid_t servers[2] = {SpawnAnotherServer(runtime + "a"), SpawnAnotherServer(runtime + "b")};
    int ended = -1;
    int status = 0;
    ASSERT_TRUE(WaitFor("one of the servers to end", [&] {
      for (int n = 0; n < 2 && ended < 0; ++n) {
        if (::waitpid(servers[n], &status, WNOHANG) == servers[n]) ended = n;
      }
      return ended >= 0;
    }));
    server_ = servers[1 - ended];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_NE(ServerOutput().find(Refusal(server_)), std::string::npos) << ServerOutput();
    ASSERT_TRUE(WaitFor("the other server to serve the queue", [this] {
      return ServerOutput().find("serving the queue in ") != std::string::npos;
    }));
    EXPECT_EQ(ServerLog().find("Error occurred"), std::string::npos) << ServerLog();
    EXPECT_FALSE(fs::exists(queue_ + ".$Data.new")) << "the temporary data folder is left";
    EXPECT_EQ(StopServer(), 0);
  }
}

// The first server on an empty queue folder is held still while it holds
// the lock of the data folder it makes, before that folder has its name,
// and again at the first queue folder it makes; a second one started then
// is refused without writing anything there, and the first one goes on to
// serve the queue.
TEST_F(QueueFolderSafetyTest, ASecondServerWritesNothingWhileTheFirstMakesTheQueueFolders) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is missing";
  struct StopPoint {
    const char* where;
    const char* calls;
    int nth;              // the call of those, on the queue folder or the temporary one, stopped at
    const char* made;     // what is there once the server stops
    const char* missing;  // what is not there yet
  };
  const StopPoint points[] = {
      {"the lock of the temporary data folder", "flock", 1, ".$Data.new", "$Data"},
      {"the first queue folder made", "mkdir,mkdirat", 2, "$InQ", "$JobQ"},
  };
  int round = 0;
  for (const StopPoint& point : points) {
    SCOPED_TRACE(point.where);
    queue_ = top_ + "/queue" + std::to_string(++round) + "/";
    ASSERT_TRUE(fs::create_directory(queue_));
    SetSetting("ServPath", queue_);
    const std::string folder = queue_.substr(0, queue_.size() - 1);
    run_under_ = {
        kStrace,
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-P",
        folder,
        "-P",
        queue_ + ".$Data.new",
        "-e",
        std::string("trace=") + point.calls,
        "-e",
        std::string("inject=") + point.calls + ":signal=SIGSTOP:when=" + std::to_string(point.nth)};
    SpawnServer();
    run_under_.clear();
    const pid_t tracer = server_;
    pid_t first = -1;
    // The signal is delivered as the call that made it returns: from then
    // on the server runs no code of its own until it is continued.
    ASSERT_TRUE(WaitFor("the first server to stop at " + std::string(point.where), [&] {
      first = ChildRunning(tracer, VXSERV_PATH);
      return first > 0 && StateOf(first) == 't' && fs::exists(queue_ + point.made);
    }));
    EXPECT_FALSE(fs::exists(queue_ + point.missing));
    const auto before = TreeState(queue_);

    const std::size_t output_from = ReadBytes(log_path_).size();
    const pid_t second = SpawnAnotherServer("run-" + std::to_string(round));
    const std::optional<int> status = ExitOfRefused(second);
    EXPECT_EQ(status, std::optional<int>(1));
    const std::string output = ReadBytes(log_path_).substr(output_from);
    EXPECT_NE(output.find(Refusal(first)), std::string::npos) << output;
    EXPECT_EQ(TreeState(queue_), before) << "the second server changed the queue folder";

    ASSERT_EQ(::kill(first, SIGCONT), 0);
    ASSERT_TRUE(WaitFor("the first server to serve the queue", [this] {
      return ServerOutput().find("serving the queue in ") != std::string::npos;
    }));
    EXPECT_EQ(ServerLog().find("Error occurred"), std::string::npos) << ServerLog();
    // The tracer ends with the server it traces; its status is not the
    // server's own (the leak check cannot run under a tracer).
    server_ = -1;
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_TRUE(WaitForExit(tracer, kDeadline).has_value());
  }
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

  // A waiting task lives under the new root, its folders made there; the
  // completed one keeps its run folder, and nothing is made for it.
  const QueueSnapshot moved = Queue();
  EXPECT_EQ(moved.Keys(), before.Keys());
  const std::string waits = moved.KeyOf("Waits");
  const std::string waits_old_rf = before.Cell(waits, "RF");
  const std::string waits_rf = moved.Cell(waits, "RF");
  ASSERT_TRUE(waits_old_rf.starts_with(old_queue)) << waits_old_rf;
  EXPECT_EQ(waits_rf, new_queue + waits_old_rf.substr(old_queue.size()));
  for (const char* file : {"Velmora.ctf", "Info.vxi", "ACTIVE.ACT", "Waits.txt"}) {
    EXPECT_TRUE(fs::exists(waits_rf + "/" + file)) << file;
  }
  EXPECT_TRUE(fs::exists(waits_old_rf + "/Waits.txt")) << "the old report stays";
  const std::string done = moved.KeyOf("Done");
  const std::string done_rf = before.Cell(done, "RF");
  const std::string done_report = ReadBytes(done_rf + "/Done.txt");
  EXPECT_EQ(moved.Cell(done, "RF"), done_rf);
  EXPECT_FALSE(fs::exists(new_queue + done_rf.substr(old_queue.size())));
  EXPECT_NE(done_report.find("Complete"), std::string::npos) << done_report;
  // The run goes on in its old run folder, then its next run uses the new root.
  const std::string runs = moved.KeyOf("Runs");
  const std::string runs_rf = before.Cell(runs, "RF");
  EXPECT_EQ(moved.Cell(runs, "RF"), runs_rf);
  EXPECT_TRUE(LockedElsewhere(new_queue + "$Data"));
  EXPECT_FALSE(LockedElsewhere(old_queue + "$Data")) << "the old queue is given up";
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
  const std::string runs_report = ReadBytes(runs_rf + "/Runs.txt");
  EXPECT_EQ(StopServer(), 0);
  StartServer();
  EXPECT_NE(ServerOutput().find("serving the queue in " + new_queue), std::string::npos);
  Drop({.name = "After", .commands = {"/bin/true"}});
  const QueueSnapshot restarted = WaitForStatus({"After"}, "Complete");
  for (const std::string& key : keys) {
    EXPECT_TRUE(!restarted.Cell(key, "Status").empty()) << key << " was lost";
  }
  // The runs keep their run folders across the restart, their files as they were.
  EXPECT_EQ(restarted.Cell(done, "RF"), done_rf);
  EXPECT_EQ(restarted.Cell(runs, "RF"), runs_rf);
  EXPECT_EQ(ReadBytes(done_rf + "/Done.txt"), done_report);
  EXPECT_EQ(ReadBytes(runs_rf + "/Runs.txt"), runs_report);
  for (const std::string& rf : {done_rf, runs_rf}) {
    EXPECT_FALSE(fs::exists(new_queue + rf.substr(old_queue.size()))) << rf;
  }
  const std::string restart_log = ServerLog();
  EXPECT_EQ(restart_log.find("is not valid"), std::string::npos) << restart_log;
  EXPECT_EQ(restart_log.find("Queue was deleted"), std::string::npos) << restart_log;
  EXPECT_EQ(restart_log.find("is held"), std::string::npos) << restart_log;
  EXPECT_EQ(restart_log.find("The former queue folder"), std::string::npos) << restart_log;
}

}  // namespace
}  // namespace vx::e2e
