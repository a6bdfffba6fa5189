// The task numbers the intake hands out, through the real server and its
// restarts: a taken name (".taken-NNNNNN.vxf") that another account plants
// in $InQ gets no task and no number, also when the server is killed at the
// taken name of the next submission, and a file refused before it has a
// number uses none.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/orphan_run_folders.h"
#include "tests/e2e/traced_server.h"

namespace vx::e2e {
namespace {

// How long the server lets a task file rest before it takes it.
constexpr int kQuietSeconds = 2;

// The task number a key begins with.
int NumberOf(const std::string& key) { return std::stoi(key.substr(0, 6)); }

// The taken name of a task number.
std::string TakenName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, ".taken-%06d.vxf", number);
  return name;
}

class IntakeNumbersTest : public TracedServerTest {
 protected:
  void SetUp() override {
    TracedServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetSetting("StartQ", "0");  // nothing runs: the intake is all that goes on
  }

  // Writes a file into $InQ as the account uid does: a child that takes
  // on the account's ids creates it there.
  void WriteAs(uid_t uid, const std::string& name, const std::string& bytes) {
    const passwd* account = ::getpwuid(uid);
    ASSERT_NE(account, nullptr);
    const gid_t gid = account->pw_gid;
    const std::string path = queue_ + "$InQ/" + name;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) ::_exit(3);
      const bool written =
          ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::_exit(::close(fd) == 0 && written ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "account " << uid << " could not write " << path << " (status " << status << ")";
  }

  // Waits until the task file in the folder may be taken at once.
  void WaitUntilQuiet(const std::string& queue_folder, const std::string& name) {
    const std::string file = queue_folder + "/$InQ/" + name;
    ASSERT_TRUE(WaitFor("the task file to be older than the quiet period", [&] {
      struct stat st {};
      return ::stat(file.c_str(), &st) == 0 && st.st_ctime + kQuietSeconds + 1 < ::time(nullptr);
    }));
  }

  // True when $InQ holds no taken name.
  bool NoTakenName() const {
    for (const std::string& name : InputFiles()) {
      if (name.starts_with(".taken-")) return false;
    }
    return true;
  }

  // Checks that no two tasks of the queue share a number.
  static void ExpectNumbersUnique(const QueueSnapshot& queue) {
    std::set<int> numbers;
    for (const std::string& key : queue.Keys()) {
      EXPECT_TRUE(numbers.insert(NumberOf(key)).second) << "two tasks share " << key.substr(0, 6);
    }
  }

  // A task file that the reader refuses before any number is taken.
  static std::string RefusedFileText(const std::string& name) {
    std::string text = TaskFileText({.name = name, .commands = {"/bin/true"}});
    const std::string version = "File Version 1.0";
    text.replace(text.find(version), version.size(), "File Version 2.0");
    return text;
  }
};

// The finding: a taken name another account planted was queued at the next
// start under its number, the counter stayed behind it, and the next
// submission got the same number; a kill between that submission's taken
// name and the save then deleted its file as "already saved", unlogged.
TEST_F(IntakeNumbersTest, PlantedTakenNameGetsNoTaskAndAKillAtTheTakenNameLosesNone) {
  StartServer();
  Drop({.name = "Old", .commands = {"/bin/true"}, .scheduled = LocalTimeIn(86400)});
  const int old_number = NumberOf(WaitForStatus({"Old"}, "Waiting").KeyOf("Old"));
  ASSERT_EQ(StopServer(), 0);

  // An ordinary account claims the number of the next submission with a
  // task of its own, and has a file of its own still in writing.
  const int next = old_number + 1;
  const std::string planted = TakenName(next);
  WriteAs(second_uid_, planted,
          TaskFileText({.name = "Planted",
                        .commands = {"/bin/true"},
                        .user = vx::testing::kSecondTestUser,
                        .sub_user = vx::testing::kSecondTestUser,
                        .scheduled = LocalTimeIn(86400)}));
  WriteAs(second_uid_, ".part.vxf", "in writing");
  Drop({.name = "New", .commands = {"/bin/true"}, .scheduled = LocalTimeIn(86400)});
  KeepStartState();
  const std::string refusal =
      "File \"" + queue_ + "$InQ/" + planted + "\" is invalid and it will be deleted.";

  // A start that runs on: the planted name is refused, the next submission
  // gets the number. Its file is quiet, as in the killed starts, so that
  // every start takes it in the same scan.
  WaitUntilQuiet(queue_, "New.vxf");
  const std::vector<TracedCall> calls = TraceStart("the new task to be saved", [&] {
    return Queue().KeysNamed("New").size() == 1 && NoTakenName();
  });
  ASSERT_FALSE(HasFailure());
  {
    const QueueSnapshot queue = Queue();
    EXPECT_EQ(queue.KeyOf("New"), TakenName(next).substr(7, 6) + "-New");
    EXPECT_TRUE(queue.KeysNamed("Planted").empty());
    ExpectNumbersUnique(queue);
    EXPECT_NE(ServerLog().find(refusal), std::string::npos);
    EXPECT_TRUE(fs::exists(queue_ + "$InQ/.part.vxf")) << "a client's file in writing stays";
  }

  // The same start killed after the submission's taken name and before its
  // save, and at the deletion of the taken file after the save.
  struct Case {
    const char* what;
    KillPoint point;
    std::string logged;  // what the next start says it deleted
  };
  std::vector<Case> cases = {{"after the taken name", {}, refusal},
                             {"at the deletion of the taken name",
                              {},
                              "The taken task file \"$InQ/" + TakenName(next) +
                                  "\" was deleted: its task is in the saved queue."}};
  bool renamed = false;
  for (const KillPoint& call : CallsAfterStartUp(calls)) {
    const TracedCall traced{0, call.call, call.line};
    if (!ChangesAFile(traced)) continue;
    const bool taken_name = call.line.find(TakenName(next)) != std::string::npos;
    if (renamed && cases[0].point.call.empty()) cases[0].point = call;
    if (call.call.starts_with("rename") && taken_name) renamed = true;
    if (call.call.starts_with("unlink") && taken_name) {
      cases[1].point = call;
      break;
    }
  }
  ASSERT_FALSE(cases[0].point.call.empty()) << "no call after the taken name";
  ASSERT_FALSE(cases[1].point.call.empty()) << "no deletion of the taken name";

  std::vector<std::string> staged;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    staged.push_back(StageStartQueue("staged-" + std::to_string(n)));
  }
  WaitUntilQuiet(staged.back(), "New.vxf");
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(std::string(c.what) + ": " + c.point.line);
    Restore(staged[n]);
    RunKilledAt(c.point);
    StartServer();
    std::optional<QueueSnapshot> saved;
    const bool settled = WaitFor("the new task to be saved once more", [&] {
      saved = QueueSnapshot::Read(queue_);
      return saved && !saved->KeysNamed("New").empty() && NoTakenName();
    });
    ASSERT_EQ(StopServer(), 0);
    ASSERT_TRUE(settled && saved);
    EXPECT_EQ(saved->KeysNamed("New"),
              std::vector<std::string>{TakenName(next).substr(7, 6) + "-New"});
    EXPECT_TRUE(saved->KeysNamed("Planted").empty());
    ExpectNumbersUnique(*saved);
    EXPECT_EQ(OrphanRunFolders(*saved), std::vector<std::string>{});
    EXPECT_NE(ServerLog().find(c.logged), std::string::npos);
  }
}

// The finding: every file refused before its task had a number moved the
// next good task's number up by one.
TEST_F(IntakeNumbersTest, RefusedFilesBetweenGoodOnesUseNoNumber) {
  StartServer();
  std::vector<int> numbers;
  const auto good = [&](const std::string& name) {
    Drop({.name = name, .commands = {"/bin/true"}, .scheduled = LocalTimeIn(86400)});
    numbers.push_back(NumberOf(WaitForStatus({name}, "Waiting").KeyOf(name)));
  };
  const auto refused = [&](const std::string& name) {
    DropFile(name + ".vxf", RefusedFileText(name), test_uid_);
    ASSERT_TRUE(WaitFor(name + " to be refused", [&] {
      return ServerLog().find("$InQ/" + name + ".vxf\" is invalid") != std::string::npos;
    }));
  };
  good("G1");
  refused("R1");
  good("G2");
  refused("R2");
  refused("R3");
  // The restart goes on from the number the server stored.
  ASSERT_EQ(StopServer(), 0);
  StartServer();
  refused("R4");
  good("G3");
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  EXPECT_EQ(numbers[2], numbers[1] + 1);
}

}  // namespace
}  // namespace vx::e2e
