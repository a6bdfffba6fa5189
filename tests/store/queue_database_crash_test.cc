// A save killed at any point must leave a database that loads as the queue
// before the save or the queue after it: never empty, torn or mixed; and
// each backup pair must hold both files of one save or none. A child
// process saves one queue over the other and dies, either at the k-th file
// operation (through the fault hook) or by SIGKILL after a random delay; the
// parent then loads what is on disk.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/database_files.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "store/queue_records.h"
#include "support/sample_queue.h"

namespace vx {
namespace {

using testing::AddSampleTask;
using testing::Rows;
using Snapshot = std::vector<std::vector<std::string>>;
using FilePair = std::pair<std::string, std::string>;  // Jobs and Steps file bytes

constexpr int kIterations = 200;
constexpr int kTasks = 200;

int g_operations_left = 0;
int g_operations_seen = 0;

// Ends the process just before the operation that g_operations_left counts
// down to.
int StopAtOperation(const char* /*operation*/, const char* /*path*/) {
  if (--g_operations_left == 0) ::_exit(0);
  return 0;
}

int CountOperation(const char* /*operation*/, const char* /*path*/) {
  ++g_operations_seen;
  return 0;
}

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
    for (int n = 1; n <= kTasks - 40; ++n) {
      AddSampleTask(queue_b_, n, "Task" + std::to_string(n), 4);
      queue_b_.TaskTable().SetCell(testing::SampleTaskKey(n, "Task" + std::to_string(n)),
                                   "Status", "Running");
    }
    snapshot_a_ = RowsOf(queue_a_);
    snapshot_b_ = RowsOf(queue_b_);
  }

  // Saves the queue in a child process that dies at the given operation
  // (0: never), or is killed after the delay (when not zero).
  void SaveInChild(QueueTables& queue, int stop_at, std::chrono::microseconds kill_after) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_operations_left = stop_at;
      if (stop_at > 0) SetFileFaultHook(StopAtOperation);
      ScriptedMessageService messages;
      QueueDatabase db(queue, messages);
      ::_exit(db.SaveQueueDatabase() ? 0 : 1);
    }
    if (kill_after.count() > 0) {
      std::this_thread::sleep_for(kill_after);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the save failed";
    }
  }

  // Loads the database into fresh tables.
  Snapshot Load() {
    QueueTables tables;
    tables.DefineColumns();
    ScriptedMessageService messages;
    QueueDatabase db(tables, messages);
    EXPECT_TRUE(db.LoadQueueDatabase());
    EXPECT_TRUE(messages.shown().empty());
    EXPECT_FALSE(IsRegularFile(folder_.Path("Database.commit")));
    return RowsOf(tables);
  }

  // Each backup pair, as the load left it, is both files of one save of A or
  // B, or neither file. A pair equal to the database pair that the load found
  // whole, or to a pair checked before, is not parsed again.
  void ExpectWholeBackupPairs() {
    const FilePair database = {ReadWholeFile(folder_.Path("Jobs.dat")),
                               ReadWholeFile(folder_.Path("Steps.dat"))};
    for (int n = 1; n <= 2; ++n) {
      const std::string digit = std::to_string(n);
      SCOPED_TRACE("backup pair " + digit);
      EXPECT_FALSE(IsRegularFile(folder_.Path("Backup" + digit + ".commit")));
      const std::string jobs = folder_.Path("Jobs.bk" + digit);
      const std::string steps = folder_.Path("Steps.bk" + digit);
      ASSERT_EQ(IsRegularFile(jobs), IsRegularFile(steps));
      if (!IsRegularFile(jobs)) continue;
      FilePair& checked = checked_pairs_[n - 1];
      FilePair pair = {ReadWholeFile(jobs), ReadWholeFile(steps)};
      if (pair != database && pair != checked) {
        QueueTables tables;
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
  QueueTables queue_a_;
  QueueTables queue_b_;
  Snapshot snapshot_a_;
  Snapshot snapshot_b_;
  FilePair checked_pairs_[2];  // the backup pairs last found whole
};

TEST_F(QueueDatabaseCrashTest, EveryLoadAfterAKilledSaveGivesTheQueueBeforeOrAfter) {
  ScriptedMessageService messages;
  QueueDatabase db(queue_a_, messages);
  // How many file operations a whole save makes, and how long it takes.
  SetFileFaultHook(CountOperation);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(db.SaveQueueDatabase());
  const auto save_time = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  SetFileFaultHook(nullptr);
  const int operations = g_operations_seen;
  ASSERT_GT(operations, 10);

  std::mt19937 random(20240305);
  std::uniform_int_distribution<long> delay(1, save_time.count() * 3 / 2 + 1000);
  bool on_disk_is_a = true;
  int outcomes[2] = {0, 0};  // loads that gave A, B
  for (int i = 0; i < kIterations; ++i) {
    // First every operation once, then random kill times.
    const int stop_at = i < operations + 1 ? i + 1 : 0;
    const std::chrono::microseconds kill_after(stop_at > 0 ? 0 : delay(random));
    SCOPED_TRACE("iteration " + std::to_string(i) + ", stop at operation " +
                 std::to_string(stop_at) + ", kill after " + std::to_string(kill_after.count()) +
                 " us");
    SaveInChild(on_disk_is_a ? queue_b_ : queue_a_, stop_at, kill_after);
    const Snapshot loaded = Load();
    ASSERT_TRUE(loaded == snapshot_a_ || loaded == snapshot_b_)
        << "loaded " << loaded.size() << " rows";
    ASSERT_NO_FATAL_FAILURE(ExpectWholeBackupPairs());
    on_disk_is_a = loaded == snapshot_a_;
    ++outcomes[on_disk_is_a ? 0 : 1];
  }
  // Both outcomes must have happened, or the kills all fell outside the save.
  EXPECT_GT(outcomes[0], 10);
  EXPECT_GT(outcomes[1], 10);
  RecordProperty("operations_per_save", operations);
  RecordProperty("save_time_us", static_cast<int>(save_time.count()));
}

}  // namespace
}  // namespace vx
