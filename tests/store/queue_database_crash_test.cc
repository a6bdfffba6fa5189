// A save or a start-up restore stopped at any point must leave a database
// that the next start loads as the queue before or after: never empty, torn,
// mixed or shorter; and each backup pair must hold both files of one save or
// none. A child process saves (or restores) and ends just before its k-th
// file-changing call, for every k the work makes; the parent then loads
// what is on disk. A kill between two calls leaves the disk as a stop at the
// second does, so these stops are every state a crash can leave short of a
// lost page cache.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/database_files.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "store/queue_records.h"
#include "support/fault_injection_fs.h"
#include "support/queue_database_fixture.h"

namespace vx {
namespace {

using testing::AddSampleTask;
using testing::ReadFileBytes;
using testing::Rows;
using Snapshot = std::vector<std::vector<std::string>>;
using FilePair = std::pair<std::string, std::string>;  // Jobs and Steps file bytes

// Small enough for a save at every stop, large enough for files of many records.
constexpr int kTasks = 40;

Snapshot RowsOf(const QueueTables& tables) {
  Snapshot rows = Rows(tables.TaskTable());
  for (auto& row : Rows(tables.StepTable())) rows.push_back(row);
  return rows;
}

class QueueDatabaseCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (QueueTables* tables : {&queue_a_, &queue_b_}) tables->DefineColumns();
    // Two queues that differ in both files: B has fewer tasks, more steps
    // per task and other statuses.
    for (int n = 1; n <= kTasks; ++n) AddSampleTask(queue_a_, n, "Task" + std::to_string(n), 3);
    for (int n = 1; n <= kTasks - 8; ++n) {
      AddSampleTask(queue_b_, n, "Task" + std::to_string(n), 4);
      queue_b_.TaskTable().SetCell(testing::SampleTaskKey(n, "Task" + std::to_string(n)), "Status",
                                   "Running");
    }
    snapshot_a_ = RowsOf(queue_a_);
    snapshot_b_ = RowsOf(queue_b_);
  }

  // Runs work in a child process that ends just before its stop_at-th file
  // operation (0: never); fails when the work itself failed.
  void RunInChild(int stop_at, const std::function<bool()>& work) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int left = stop_at;
      if (stop_at > 0) {
        fs_.SetPlan([&left](std::string_view, std::string_view) {
          if (--left == 0) ::_exit(0);
          return 0;
        });
      }
      ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the work failed";
  }
  // The number of file operations work makes.
  int OperationsOf(const std::function<bool()>& work) {
    int seen = 0;
    fs_.SetPlan([&seen](std::string_view, std::string_view) {
      ++seen;
      return 0;
    });
    const bool done = work();
    fs_.SetPlan({});
    EXPECT_TRUE(done);
    return seen;
  }
  // A database over the test's file layer.
  QueueDatabase Database(QueueTables& tables, MessageService& messages) {
    return QueueDatabase(tables, messages, fs_, std::string(testing::TempQueueFolder::kDataRel),
                         log_, clock_, random_);
  }
  bool Save(QueueTables& queue) {
    ScriptedMessageService messages;
    return Database(queue, messages).SaveQueueDatabase();
  }

  // Loads the database into fresh tables.
  Snapshot Load() {
    QueueTables tables{folder_.server_settings()};
    tables.DefineColumns();
    ScriptedMessageService messages;
    QueueDatabase db = Database(tables, messages);
    EXPECT_TRUE(db.LoadQueueDatabase());
    EXPECT_TRUE(messages.shown().empty());
    EXPECT_FALSE(std::filesystem::exists(folder_.Path("Database.commit")));
    return RowsOf(tables);
  }

  // Each backup pair, as the load left it, is both files of one save of A or
  // B, or neither file. A pair equal to the database pair that the load found
  // whole, or to a pair checked before, is not parsed again.
  void ExpectWholeBackupPairs() {
    const FilePair database = {ReadFileBytes(folder_.Path("Jobs.dat")),
                               ReadFileBytes(folder_.Path("Steps.dat"))};
    for (int n = 1; n <= 2; ++n) {
      const std::string digit = std::to_string(n);
      SCOPED_TRACE("backup pair " + digit);
      EXPECT_FALSE(std::filesystem::exists(folder_.Path("Backup" + digit + ".commit")));
      const std::string jobs = folder_.Path("Jobs.bk" + digit);
      const std::string steps = folder_.Path("Steps.bk" + digit);
      ASSERT_EQ(std::filesystem::is_regular_file(jobs), std::filesystem::is_regular_file(steps));
      if (!std::filesystem::is_regular_file(jobs)) continue;
      FilePair& checked = checked_pairs_[n - 1];
      FilePair pair = {ReadFileBytes(jobs), ReadFileBytes(steps)};
      if (pair != database && pair != checked) {
        QueueTables tables{folder_.server_settings()};
        tables.DefineColumns();
        tables.TaskTable().SetSorted(false);
        ReadRecordsText(pair.first, RecordKind::kTask, tables.TaskTable());
        ReadRecordsText(pair.second, RecordKind::kStep, tables.StepTable());
        const Snapshot rows = RowsOf(tables);
        ASSERT_TRUE(rows == snapshot_a_ || rows == snapshot_b_) << "a mixed backup pair";
      }
      checked = std::move(pair);
    }
  }

  testing::TempQueueFolder folder_;
  testing::FaultInjectionFs fs_{testing::OpenedQueueFs(folder_.root())};
  const SystemClock clock_;
  ServerLogWriter log_{clock_, folder_.data()};
  SystemRandom random_;
  QueueTables queue_a_{folder_.server_settings()};
  QueueTables queue_b_{folder_.server_settings()};
  Snapshot snapshot_a_;
  Snapshot snapshot_b_;
  FilePair checked_pairs_[2];  // the backup pairs last found whole
};

TEST_F(QueueDatabaseCrashTest, EveryLoadAfterAKilledSaveGivesTheQueueBeforeOrAfter) {
  ASSERT_TRUE(Save(queue_a_));
  const int operations = OperationsOf([this] { return Save(queue_b_); });
  ASSERT_GT(operations, 10);
  bool on_disk_is_a = false;
  int outcomes[2] = {0, 0};  // loads that gave A, B
  // Every operation once, and a save that ends.
  for (int stop_at = 1; stop_at <= operations + 1; ++stop_at) {
    SCOPED_TRACE("stop at operation " + std::to_string(stop_at) + " of " +
                 std::to_string(operations));
    QueueTables& other = on_disk_is_a ? queue_b_ : queue_a_;
    RunInChild(stop_at <= operations ? stop_at : 0, [this, &other] { return Save(other); });
    const Snapshot loaded = Load();
    ASSERT_TRUE(loaded == snapshot_a_ || loaded == snapshot_b_)
        << "loaded " << loaded.size() << " rows";
    ASSERT_NO_FATAL_FAILURE(ExpectWholeBackupPairs());
    on_disk_is_a = loaded == snapshot_a_;
    ++outcomes[on_disk_is_a ? 0 : 1];
  }
  // Stops before a save's commit keep the old queue, stops after it give the
  // new one: both must have happened.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
  RecordProperty("operations_per_save", operations);
}

// The start-up restore of a backup over a damaged database, stopped at each
// of its file operations: the next start loads the newest backup's queue, and
// the start after that loads it without a word.
TEST_F(QueueDatabaseCrashTest, EveryStartAfterAKilledRestoreLoadsTheWholeQueue) {
  ASSERT_TRUE(Save(queue_a_));  // backup pair 1
  ASSERT_TRUE(Save(queue_b_));  // backup pair 2, the newer
  const testing::DataFiles saved = testing::ReadDataFiles(folder_);
  ASSERT_EQ(saved.at("Jobs.bk2"), saved.at("Jobs.dat"));
  testing::DataFiles damaged = saved;
  damaged["Jobs.dat"] = saved.at("Jobs.dat").substr(0, saved.at("Jobs.dat").size() / 2);
  const auto restore = [this] {
    QueueTables tables{folder_.server_settings()};
    tables.DefineColumns();
    ScriptedMessageService messages;
    QueueDatabase db = Database(tables, messages);
    return !db.LoadQueueDatabaseSafe() && tables.TaskTable().RowCount() > 0;
  };
  testing::PutDataFiles(folder_, damaged);
  const int operations = OperationsOf(restore);
  ASSERT_GT(operations, 5);
  for (int stop_at = 1; stop_at <= operations; ++stop_at) {
    SCOPED_TRACE("stop at operation " + std::to_string(stop_at) + " of " +
                 std::to_string(operations));
    testing::PutDataFiles(folder_, damaged);
    RunInChild(stop_at, restore);
    {
      QueueTables tables{folder_.server_settings()};
      tables.DefineColumns();
      ScriptedMessageService messages;
      QueueDatabase db = Database(tables, messages);
      (void)db.LoadQueueDatabaseSafe();
      ASSERT_TRUE(RowsOf(tables) == snapshot_b_)
          << "the next start loaded " << tables.TaskTable().RowCount() << " tasks";
    }
    ASSERT_TRUE(Load() == snapshot_b_);
  }
}

}  // namespace
}  // namespace vx
