// The record each save keeps beside a pair of the database: what it proves
// at load (a pair cut short, even at a record boundary, is missing a part
// and the backup is loaded), what it cannot tell apart from an older
// database (no record anywhere: trusted as before; a missing one beside the
// backups' records is damage), and that a missing Jobs.dat beside a record or
// backups is never taken for a new, empty queue.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/queue_database.h"
#include "support/queue_database_fixture.h"

namespace vx {
namespace {

using testing::AddSampleTask;
using testing::DataFiles;
using testing::kLoadFailed;
using testing::QueueDatabaseTest;

constexpr char kQuestion[] =
    "Do you want to load a backup copy of Velmora Server Queue Database?\n\n"
    "If you choose NO the database will be deleted!\n\n"
    "If you choose YES Velmora Server Queue will be stopped.\n\n"
    "NOTE: A backup copy may not be an exact copy of original database!!!";
const std::string kPartMissing = std::string(kLoadFailed) + "Part of database is missing.";

// The offsets at which each record of text ends, the last one (the file's
// end) left out.
std::vector<std::size_t> InnerRecordEnds(const std::string& text, const std::string& closing) {
  std::vector<std::size_t> ends;
  for (std::size_t at = text.find(closing); at != std::string::npos;
       at = text.find(closing, at + 1)) {
    const std::size_t end = at + closing.size();
    if (end < text.size()) ends.push_back(end);
  }
  return ends;
}

class QueueDatabaseRecordTest : public QueueDatabaseTest {
 protected:
  // Saves six tasks of one to three steps: the database pair and backup
  // pair 1 hold the same save.
  void SetUp() override {
    QueueDatabaseTest::SetUp();
    for (int n = 1; n <= 6; ++n) AddSampleTask(tables_, n, "Task" + std::to_string(n), n % 3 + 1);
    ASSERT_TRUE(db_.SaveQueueDatabase());
    saved_ = TableRows();
    files_ = ReadDataFiles(folder_);
  }

  // Puts the data folder back as SetUp left it and empties the tables.
  void ResetFolder() {
    PutDataFiles(folder_, files_);
    tables_.TaskTable().ClearRows();
    tables_.StepTable().ClearRows();
    messages_.boxes.clear();
  }

  std::vector<std::vector<std::string>> saved_;
  DataFiles files_;
};

// The pair's own record proves the cut; without it, the backup pairs' records
// show that records were kept, so the missing one is damage too.
TEST_F(QueueDatabaseRecordTest, PairCutAtARecordBoundaryIsMissingAPartAndTheBackupIsLoaded) {
  const struct {
    const char* file;
    const char* closing;
  } files[] = {{"Jobs.dat", "</TASK>\r\n"}, {"Steps.dat", "</STEP>\r\n"}};
  for (const bool record_deleted : {false, true}) {
    for (const auto& f : files) {
      std::vector<std::size_t> cuts = InnerRecordEnds(files_.at(f.file), f.closing);
      cuts.insert(cuts.begin(), 0);
      ASSERT_GE(cuts.size(), 6u) << f.file;
      for (std::size_t cut : cuts) {
        SCOPED_TRACE(std::string(f.file) + " cut at " + std::to_string(cut) +
                     (record_deleted ? ", Database.sum deleted" : ""));
        ResetFolder();
        Write(f.file, files_.at(f.file).substr(0, cut));
        if (record_deleted) std::filesystem::remove(folder_.Path("Database.sum"));
        EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
        EXPECT_EQ(messages_.Texts(), (std::vector<std::string>{kPartMissing, kQuestion}));
        EXPECT_TRUE(TableRows() == saved_) << tables_.TaskTable().RowCount() << " tasks loaded";
        EXPECT_EQ(Bytes(std::string(f.file) + ".bd1"), files_.at(f.file).substr(0, cut));
      }
    }
  }
}

// Each pair carries its own record, replaced with it: the database pair's and
// each backup pair's are the same text for the same save.
TEST_F(QueueDatabaseRecordTest, EachPairHasARecordOfItsFilesThatChangesWithThem) {
  ASSERT_TRUE(Exists("Database.sum"));
  ASSERT_TRUE(Exists("Backup1.sum"));
  const std::regex form("Jobs " + std::to_string(files_.at("Jobs.dat").size()) +
                        " XXH3 [0-9A-F]{16}\r\nSteps " +
                        std::to_string(files_.at("Steps.dat").size()) + " XXH3 [0-9A-F]{16}\r\n");
  EXPECT_TRUE(std::regex_match(Bytes("Database.sum"), form)) << Bytes("Database.sum");
  EXPECT_EQ(Bytes("Backup1.sum"), Bytes("Database.sum"));
  const std::string first = Bytes("Database.sum");
  AddSampleTask(tables_, 7, "Task7", 1);
  ASSERT_TRUE(db_.SaveQueueDatabase());
  EXPECT_NE(Bytes("Database.sum"), first);
  EXPECT_EQ(Bytes("Backup2.sum"), Bytes("Database.sum"));
  EXPECT_EQ(Bytes("Backup1.sum"), first);
}

// A database from before records were kept (no record beside any pair) is
// trusted as it stands: also a Jobs.dat cut short, which nothing else can
// notice.
TEST_F(QueueDatabaseRecordTest, PairWithoutARecordIsTrustedAsBefore) {
  const std::string& jobs = files_.at("Jobs.dat");
  const std::string two_tasks = jobs.substr(0, InnerRecordEnds(jobs, "</TASK>\r\n")[1]);
  ForgetRecords();
  Write("Jobs.dat", two_tasks);
  EXPECT_TRUE(db_.LoadQueueDatabaseSafe());
  EXPECT_EQ(tables_.TaskTable().RowCount(), 2);
  EXPECT_TRUE(messages_.boxes.empty());
}

// A record that cannot be read whole proves nothing about its pair.
TEST_F(QueueDatabaseRecordTest, DamagedRecordLeavesThePairUnproved) {
  const std::string record = files_.at("Database.sum");
  for (const std::string& damaged :
       {record.substr(0, record.size() - 2), record.substr(0, record.find("\r\n") + 2),
        std::string(), record + "more\r\n", "Steps" + record.substr(4)}) {
    SCOPED_TRACE(damaged);
    ResetFolder();
    Write("Database.sum", damaged);
    EXPECT_FALSE(db_.LoadQueueDatabase());
    EXPECT_EQ(messages_.Texts(), (std::vector<std::string>{kPartMissing}));
  }
}

// Jobs.dat alone is gone: only a folder that has never held a database is a
// new queue.
TEST_F(QueueDatabaseRecordTest, MissingDatabaseBesideARecordOrABackupIsNoNewQueue) {
  const struct {
    const char* what;
    std::vector<const char*> left;  // what is left of the database
  } cases[] = {
      {"the record", {"Database.sum"}},
      {"a backup pair", {"Jobs.bk1", "Steps.bk1", "Backup1.sum"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    for (const char* name :
         {"Jobs.dat", "Steps.dat", "Database.sum", "Jobs.bk1", "Steps.bk1", "Backup1.sum"}) {
      std::filesystem::remove(folder_.Path(name));
    }
    for (const char* name : c.left) Write(name, files_.at(name));
    EXPECT_FALSE(db_.LoadQueueDatabase());
    EXPECT_EQ(messages_.Texts(), (std::vector<std::string>{kPartMissing}));
  }
}

// A backup pair that does not match its own record is passed over like any
// damaged pair.
TEST_F(QueueDatabaseRecordTest, BackupPairIsCheckedAgainstItsOwnRecord) {
  AddSampleTask(tables_, 7, "Task7", 1);
  ASSERT_TRUE(db_.SaveQueueDatabase());  // pair 2: seven tasks
  SetTime("Jobs.bk1", 1000);
  SetTime("Jobs.bk2", 2000);
  const std::string jobs2 = Bytes("Jobs.bk2");
  Write("Jobs.bk2", jobs2.substr(0, InnerRecordEnds(jobs2, "</TASK>\r\n")[2]));
  Write("Jobs.dat", "damaged\r\n");
  tables_.TaskTable().ClearRows();
  tables_.StepTable().ClearRows();
  EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
  EXPECT_EQ(messages_.Texts(),
            (std::vector<std::string>{kPartMissing, kQuestion, kPartMissing, kQuestion}));
  EXPECT_TRUE(TableRows() == saved_) << tables_.TaskTable().RowCount() << " tasks loaded";
}

}  // namespace
}  // namespace vx
