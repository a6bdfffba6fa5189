// The real server over a damaged queue database: a Jobs.dat cut short at a
// record boundary is noticed and the backup loaded, and a server killed at
// any fsync of its start-up restore leaves a queue that the next start loads
// whole. Each start is counted by the tasks its tables hold when it stops.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;
using vx::testing::WriteBytes;

constexpr int kTasks = 6;
constexpr char kPartMissing[] =
    "Error occurred while loading the Velmora Server Queue Database!\n\n"
    "Part of database is missing.";
constexpr char kStrace[] = "/usr/bin/strace";

class QueueDatabaseRecoveryTest : public ServerTest {
 protected:
  // Queues tasks that wait for an hour and stops the server, which saves
  // them into the database pair and a backup pair.
  void QueueWaitingTasks() {
    StartServer();
    for (int n = 1; n <= kTasks; ++n) {
      Drop({.name = "Task" + std::to_string(n),
            .commands = {"/bin/true"},
            .scheduled = LocalTimeIn(3600)});
    }
    ASSERT_TRUE(
        WaitFor("every task to be queued", [this] { return Queue().Keys().size() == kTasks; }));
    ASSERT_EQ(StopServer(), 0);
    ASSERT_EQ(Queue().Keys().size(), static_cast<std::size_t>(kTasks));
  }

  std::string DataPath(const std::string& name) const { return queue_ + "$Data/" + name; }

  // The regular files of the data folder with their bytes.
  std::map<std::string, std::string> DataFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(queue_ + "$Data")) {
      if (entry.is_regular_file()) {
        files[entry.path().filename().string()] = ReadBytes(entry.path().string());
      }
    }
    return files;
  }
  // Makes the data folder's regular files exactly these.
  void PutDataFiles(const std::map<std::string, std::string>& files) const {
    for (const auto& entry : fs::directory_iterator(queue_ + "$Data")) {
      if (entry.is_regular_file()) fs::remove(entry.path());
    }
    for (const auto& [name, bytes] : files) WriteBytes(DataPath(name), bytes);
  }

  // Starts the server and stops it again: the tasks it loaded, as its stop
  // saved them.
  std::size_t TasksLoadedByAStart() {
    StartServer();
    if (HasFatalFailure()) return 0;
    EXPECT_EQ(StopServer(), 0);
    return Queue().Keys().size();
  }
};

// Cuts to nothing and after the third of six records, with the pair's record
// in place and with it deleted beside the backups' records. Each was once
// loaded silently as a shorter queue, and the next save overwrote the
// backups; now the backup is loaded and the damaged pair kept as
// Jobs.dat.bd1 / Steps.dat.bd1.
TEST_F(QueueDatabaseRecoveryTest, JobsFileCutAtARecordBoundaryLoadsTheBackup) {
  QueueWaitingTasks();
  const std::string jobs = ReadBytes(DataPath("Jobs.dat"));
  std::size_t third_end = 0;
  for (int n = 0; n < 3; ++n) third_end = jobs.find("</TASK>\r\n", third_end) + 9;
  for (const bool record_deleted : {false, true}) {
    for (std::size_t cut : {std::size_t{0}, third_end}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) +
                   (record_deleted ? ", Database.sum deleted" : ""));
      WriteBytes(DataPath("Jobs.dat"), jobs.substr(0, cut));
      const std::string steps = ReadBytes(DataPath("Steps.dat"));
      if (record_deleted) {
        ASSERT_TRUE(fs::exists(DataPath("Backup1.sum")) || fs::exists(DataPath("Backup2.sum")));
        ASSERT_TRUE(fs::remove(DataPath("Database.sum")));
      }
      const std::size_t log_from = ServerLog().size();
      EXPECT_EQ(TasksLoadedByAStart(), static_cast<std::size_t>(kTasks));
      EXPECT_NE(ServerLog().find(kPartMissing, log_from), std::string::npos);
      EXPECT_EQ(ReadBytes(DataPath("Jobs.dat.bd1")), jobs.substr(0, cut));
      EXPECT_EQ(ReadBytes(DataPath("Steps.dat.bd1")), steps);
    }
  }
  // The saves after the recovery kept every task as well.
  EXPECT_EQ(TasksLoadedByAStart(), static_cast<std::size_t>(kTasks));
}

// A damaged Jobs.dat beside two good backup pairs; the server is killed at its
// n-th fsync for n = 1, 2, ... until a start gets past its load unharmed.
// Every start after a kill in the recovery loads every task.
TEST_F(QueueDatabaseRecoveryTest, ServerKilledAtAnyFsyncOfTheRestoreLosesNoTask) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is missing";
  QueueWaitingTasks();
  // One more start and stop, so that both backup pairs hold the queue.
  EXPECT_EQ(TasksLoadedByAStart(), static_cast<std::size_t>(kTasks));
  std::map<std::string, std::string> damaged = DataFiles();
  ASSERT_TRUE(damaged.count("Jobs.bk1") && damaged.count("Jobs.bk2"));
  damaged["Jobs.dat"] = damaged["Jobs.dat"].substr(0, damaged["Jobs.dat"].size() / 2);

  int kills_in_recovery = 0;
  bool past_the_load = false;
  for (int n = 1; n <= 60 && !past_the_load; ++n) {
    SCOPED_TRACE("killed at fsync " + std::to_string(n));
    PutDataFiles(damaged);
    const std::size_t log_from = ServerLog().size();
    run_under_ = {
        kStrace,       "-f",        "-qq",
        "-o",          "/dev/null", "-e",
        "trace=fsync", "-e",        "inject=fsync:signal=SIGKILL:when=" + std::to_string(n)};
    SpawnServer();
    run_under_.clear();
    // Either the kill comes, or the server serves its queue; then it is
    // killed here, as a later fsync would end it anyway.
    const pid_t tracer = std::exchange(server_, -1);
    bool killed = false;
    ASSERT_TRUE(WaitFor("the server to be killed or to serve", [&] {
      killed = killed || ::waitpid(tracer, nullptr, WNOHANG) == tracer;
      return killed || ServerOutput().find("serving the queue in ") != std::string::npos;
    }));
    past_the_load = ServerOutput().find("serving the queue in ") != std::string::npos;
    if (!killed) {
      // Not found: a later fsync has ended it already.
      const pid_t traced = ChildRunning(tracer, VXSERV_PATH);
      if (traced > 0) ::kill(traced, SIGKILL);
      ASSERT_TRUE(WaitForExit(tracer, kDeadline).has_value());
    }
    if (!past_the_load) {
      // Killed before its load had failed, it had not touched the database.
      if (ServerLog().find(kPartMissing, log_from) == std::string::npos) continue;
      ++kills_in_recovery;
    }
    ASSERT_EQ(TasksLoadedByAStart(), static_cast<std::size_t>(kTasks));
  }
  EXPECT_TRUE(past_the_load);
  // The restore itself syncs several times; each was a kill point.
  EXPECT_GE(kills_in_recovery, 4);
  RecordProperty("kills_in_recovery", kills_in_recovery);
}

}  // namespace
}  // namespace vx::e2e
