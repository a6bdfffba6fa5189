// A crash at any file-changing system call of an input scan and its save
// loses no task and queues none twice. The real server takes one task file
// into a queue of two saved tasks once under strace, which lists the calls;
// then, for every call of the scan (openat and openat2 that create, write
// to a file, fsync, fdatasync, rename, unlink and mkdir in all their forms),
// the same start is run again with strace killing the server at exactly
// that call, and the next start must come to the three tasks, each once,
// with no run folder that no task owns. strace kills before the call
// runs, so a call after one that changed nothing (it failed, or opened a
// file made before) would find the files of the kill before it: it is left
// out. The kill points are spread over the test's instances by their index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e/orphan_run_folders.h"
#include "tests/e2e/traced_server.h"

namespace vx::e2e {
namespace {

// How long the server lets a task file rest before it takes it.
constexpr int kQuietSeconds = 2;
// The instances the kill points are spread over, so that each stays well
// within the time a test may take.
constexpr int kShards = 16;

class IntakeCrashPointTest : public TracedServerTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    TracedServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetSetting("StartQ", "0");  // nothing runs: the scan is all that goes on
  }

  // Two saved tasks and the file of a third in $InQ; the queue folder and
  // the settings are then kept as they are, to start every run from.
  void PrepareQueue() {
    StartServer();
    for (const char* name : {"Old1", "Old2"}) {
      Drop({.name = name, .commands = {"/bin/true"}, .scheduled = LocalTimeIn(86400)});
    }
    WaitForStatus({"Old1", "Old2"}, "Waiting");
    ASSERT_EQ(StopServer(), 0);
    Drop({.name = "New", .commands = {"/bin/true"}, .scheduled = LocalTimeIn(86400)});
    KeepStartState();
  }

  // Waits until the task file in the folder may be taken at once.
  void WaitUntilQuiet(const std::string& queue_folder) {
    const std::string file = queue_folder + "/$InQ/New.vxf";
    ASSERT_TRUE(WaitFor("the task file to be older than the quiet period", [&] {
      struct stat st {};
      return ::stat(file.c_str(), &st) == 0 && st.st_ctime + kQuietSeconds + 1 < ::time(nullptr);
    }));
  }

  // Runs the start once under strace up to the deletion of the taken file
  // and gives the file-changing calls of the main thread from the end of
  // the start-up to that deletion.
  std::vector<KillPoint> ListKillPoints() {
    const std::vector<TracedCall> calls =
        TraceStart("the task to be taken and its file deleted",
                   [&] { return Queue().KeysNamed("New").size() == 1 && InputFiles().empty(); });
    std::set<std::string> created;
    std::vector<KillPoint> points;
    bool after_no_change = false;
    for (const KillPoint& call : CallsAfterStartUp(calls)) {
      const TracedCall traced{0, call.call, call.line};
      if (!ChangesAFile(traced)) continue;
      // strace kills before the call runs: after a call that changed
      // nothing, the files are as they were at the kill point before it.
      if (!after_no_change || points.empty()) points.push_back(call);
      after_no_change = ChangedNothing(traced, &created);
      if (call.call.starts_with("unlink") && call.line.find(".taken-") != std::string::npos) {
        return points;
      }
    }
    ADD_FAILURE() << "the trace holds no deletion of the taken file";
    return {};
  }

  // Starts the server again and waits until it has taken the task file:
  // the three tasks are there, each once.
  void CheckNextStart(const KillPoint& point) {
    StartServer();
    std::optional<QueueSnapshot> saved;
    const bool settled =
        WaitFor("the queue to hold the three tasks after a kill at " + point.line, [&] {
          saved = QueueSnapshot::Read(queue_);
          return saved && !saved->KeysNamed("New").empty() && InputFiles().empty();
        });
    ASSERT_EQ(StopServer(), 0);
    ASSERT_TRUE(settled && saved);
    for (const char* name : {"Old1", "Old2", "New"}) {
      EXPECT_EQ(saved->KeysNamed(name).size(), 1u) << name << " after a kill at " << point.line;
    }
    EXPECT_EQ(ServerLog().find("Queue was deleted"), std::string::npos) << point.line;
    EXPECT_EQ(OrphanRunFolders(*saved), std::vector<std::string>{}) << point.line;
  }
};

TEST_P(IntakeCrashPointTest, KillAtEveryCallOfAScanLosesNoTaskAndQueuesNoneTwice) {
  PrepareQueue();
  WaitUntilQuiet(queue_);
  const std::vector<KillPoint> all = ListKillPoints();
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(all.size(), 10u) << "the scan changes files at a handful of calls at least";
  std::vector<KillPoint> mine;
  for (std::size_t n = GetParam(); n < all.size(); n += kShards) mine.push_back(all[n]);
  std::fprintf(stderr, "%zu kill points, %zu of them here\n", all.size(), mine.size());

  std::vector<std::string> staged;
  for (std::size_t n = 0; n < mine.size(); ++n) {
    staged.push_back(StageStartQueue("staged-" + std::to_string(n)));
  }
  if (!staged.empty()) WaitUntilQuiet(staged.back());
  for (std::size_t n = 0; n < mine.size(); ++n) {
    SCOPED_TRACE(mine[n].line);
    Restore(staged[n]);
    RunKilledAt(mine[n]);
    CheckNextStart(mine[n]);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, IntakeCrashPointTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace vx::e2e
