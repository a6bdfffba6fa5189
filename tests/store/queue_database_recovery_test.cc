// Backups, the recovery from a damaged database, the completion of an
// interrupted save and the task number counter.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/database_files.h"
#include "store/job_number_store.h"
#include "store/queue_database.h"
#include "store/settings.h"
#include "store/vx_error.h"
#include "support/queue_database_fixture.h"

namespace vx {
namespace {

using testing::AddSampleTask;
using testing::FailStep;
using testing::kLoadFailed;
using testing::kSaveFailed;
using testing::QueueDatabaseTest;
using testing::RecordingMessages;
using testing::TempQueueFolder;

// This text and kQuestion are compared whole with the recorded boxes and searched for in the log,
// so a change of wording or of a line break in the database's messages has to be made here too.
constexpr char kNoBackup[] =
    "There are no backup files to restore the database.\n\n"
    "Velmora Server Queue was deleted.\n\n"
    "Old database files can be found under *.bd1.\n\n"
    "Velmora Server Queue will be stopped.";
constexpr char kQuestion[] =
    "Do you want to load a backup copy of Velmora Server Queue Database?\n\n"
    "If you choose NO the database will be deleted!\n\n"
    "If you choose YES Velmora Server Queue will be stopped.\n\n"
    "NOTE: A backup copy may not be an exact copy of original database!!!";
// A line without any closing tag. The load answers it with "Part of database is missing.", and
// finding the same bytes under a .bd name later proves that the file was set aside unchanged.
constexpr char kDamaged[] = "damaged\r\n";

// The search goes on one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- Backups ----

TEST_F(QueueDatabaseTest, BackupFileNamesLieInTheDataFolder) {
  // The first argument picks the task file over the step file, the second picks pair 2 over pair
  // 1. The result is a bare name, without the folder.
  EXPECT_EQ(GetBackupFileName(true, false), "Jobs.bk1");
  EXPECT_EQ(GetBackupFileName(true, true), "Jobs.bk2");
  EXPECT_EQ(GetBackupFileName(false, false), "Steps.bk1");
  EXPECT_EQ(GetBackupFileName(false, true), "Steps.bk2");
}

TEST_F(QueueDatabaseTest, BackupPairsAlternateAndHoldByteCopiesOfTheSave) {
  // With no backup there, the first save fills pair 1, the second fills the empty pair 2, and the
  // third goes back to pair 1, which by then holds the oldest copy.
  const char* expected_pair[] = {"1", "2", "1"};
  for (int save = 0; save < 3; ++save) {
    SCOPED_TRACE(save);
    AddSampleTask(tables_, save + 1, "Task" + std::to_string(save), 1);
    ASSERT_TRUE(db_.SaveQueueDatabase());
    const std::string pair = expected_pair[save];
    EXPECT_EQ(Bytes("Jobs.bk" + pair), Bytes("Jobs.dat"));
    EXPECT_EQ(Bytes("Steps.bk" + pair), Bytes("Steps.dat"));
    EXPECT_EQ(Exists("Jobs.bk2"), save >= 1);
  }
}

// A save wants the pair that is missing or older, a restore the one that is newer. Pair 1 must be
// strictly older to be overwritten and strictly newer to be restored, so equal times give pair 2
// for both: 1000 and 1000 end at kSecond twice.
TEST_F(QueueDatabaseTest, BackupSlotIsJudgedByTheTaskFilesOnly) {
  const struct {
    const char* what;
    time_t jobs1;  // 0: no file
    time_t jobs2;
    BackupSlot for_save;
    BackupSlot for_restore;
  } cases[] = {
      {"none", 0, 0, BackupSlot::kFirst, BackupSlot::kNone},
      {"only pair 1", 1000, 0, BackupSlot::kSecond, BackupSlot::kFirst},
      {"only pair 2", 0, 1000, BackupSlot::kFirst, BackupSlot::kSecond},
      {"pair 1 older", 1000, 2000, BackupSlot::kFirst, BackupSlot::kSecond},
      {"pair 2 older", 2000, 1000, BackupSlot::kSecond, BackupSlot::kFirst},
      {"equal times", 1000, 1000, BackupSlot::kSecond, BackupSlot::kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one folder. Without this, "only pair 2" would still find the Jobs.bk1 that
    // "only pair 1" left behind.
    for (const char* name : {"Jobs.bk1", "Jobs.bk2"}) std::filesystem::remove(folder_.Path(name));
    // The step files of the pairs decide nothing.
    Write("Steps.bk1", "");
    Write("Steps.bk2", "");
    if (c.jobs1 != 0) {
      Write("Jobs.bk1", "");
      SetTime("Jobs.bk1", c.jobs1);
    }
    if (c.jobs2 != 0) {
      Write("Jobs.bk2", "");
      SetTime("Jobs.bk2", c.jobs2);
    }
    // The last argument tells the purpose: true asks for the pair to overwrite, false for the pair
    // to restore.
    EXPECT_EQ(ChooseBackupSlot(fs_, TempQueueFolder::kDataRel, true), c.for_save);
    EXPECT_EQ(ChooseBackupSlot(fs_, TempQueueFolder::kDataRel, false), c.for_restore);
  }
  std::filesystem::remove(folder_.Path("Jobs.bk1"));
  // Jobs.bk2 is still there from the last row, so a directory named Jobs.bk1 must give the same
  // answer as the row "only pair 2": it counts as no backup, and pair 1 is the one to write.
  std::filesystem::create_directory(folder_.Path("Jobs.bk1"));  // not a regular file
  EXPECT_EQ(ChooseBackupSlot(fs_, TempQueueFolder::kDataRel, true), BackupSlot::kFirst);
}

TEST_F(QueueDatabaseTest, FirstSaveOfAProcessWritesTheOlderPair) {
  // Pair 2 stays at 2000 while pair 1 is older, newer and equal in turn. A fresh QueueDatabase in
  // each round has made no save of its own, so the times of the files have to decide.
  for (time_t jobs1 : {1000, 3000, 2000}) {
    SCOPED_TRACE(jobs1);
    Write("Jobs.bk1", "old 1");
    Write("Jobs.bk2", "old 2");
    SetTime("Jobs.bk1", jobs1);
    SetTime("Jobs.bk2", 2000);
    QueueDatabase db(tables_, messages_, fs_, std::string(TempQueueFolder::kDataRel), log_, clock_,
                     random_);
    ASSERT_TRUE(db.SaveQueueDatabase());
    const bool first_written = jobs1 < 2000;  // equal times: the second
    // The old text must survive in exactly the pair that was not written. For 1000 "old 1" is gone
    // and "old 2" stays; for 3000 and 2000 it is the other way round.
    EXPECT_EQ(Bytes("Jobs.bk1") == "old 1", !first_written);
    EXPECT_EQ(Bytes("Jobs.bk2") == "old 2", first_written);
  }
}

// ---- Recovery ----

class QueueDatabaseRecoveryTest : public QueueDatabaseTest {
 protected:
  // Saves queue A (backup pair 1), then queue B (pair 2), then damages the
  // database pair.
  void SetUp() override {
    QueueDatabaseTest::SetUp();
    AddSampleTask(tables_, 1, "A", 2);
    ASSERT_TRUE(db_.SaveQueueDatabase());
    queue_a_ = TableRows();
    AddSampleTask(tables_, 2, "B", 1);
    ASSERT_TRUE(db_.SaveQueueDatabase());
    queue_b_ = TableRows();
    // Fixed times make pair 2 the newer one however quickly the two saves followed each other, so
    // a restore tries queue B first and queue A second.
    SetTime("Jobs.bk1", 1000);
    SetTime("Jobs.bk2", 2000);
    // Steps.dat stays whole, which lets the tests show that both files are set aside together even
    // when one of them is damaged.
    Write("Jobs.dat", kDamaged);
    // With the tables emptied, rows found after a load must have come from the files.
    tables_.TaskTable().ClearRows();
    tables_.StepTable().ClearRows();
  }
  std::string LoadFailure(const std::string& description) const {
    return kLoadFailed + description;
  }

  // Pair 1 holds queue_a_, the task A alone. Pair 2 holds queue_b_, which is A and B together, so
  // falling back to pair 1 loses task B.
  std::vector<std::vector<std::string>> queue_a_;
  std::vector<std::vector<std::string>> queue_b_;
};

TEST_F(QueueDatabaseRecoveryTest, FirstLoadThatSucceedsGivesTrue) {
  // The backup is a byte copy of the last save and Steps.dat was not touched, so this one write
  // makes the database pair whole again.
  Write("Jobs.dat", Bytes("Jobs.bk2"));
  EXPECT_TRUE(db_.LoadQueueDatabaseSafe());
  EXPECT_EQ(TableRows(), queue_b_);
  EXPECT_TRUE(messages_.boxes.empty());
}

TEST_F(QueueDatabaseRecoveryTest, DamagedPairIsSetAsideAndACopyOfTheNewerBackupLoaded) {
  // Both are read before the load, because afterwards Steps.dat is the restored copy and the
  // damaged pair has moved to the .bd1 names.
  const std::string backup_jobs = Bytes("Jobs.bk2");
  const std::string damaged_steps = Bytes("Steps.dat");
  // False means that the first load did not succeed, not that the tables are empty: queue B is
  // loaded here all the same. A caller must not read the result as "no queue".
  EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
  EXPECT_EQ(TableRows(), queue_b_);
  EXPECT_EQ(Bytes("Jobs.dat.bd1"), kDamaged);
  EXPECT_EQ(Bytes("Steps.dat.bd1"), damaged_steps);
  // Restored by copy: the backup pair is still there.
  EXPECT_EQ(Bytes("Jobs.bk2"), backup_jobs);
  EXPECT_EQ(Bytes("Jobs.dat"), backup_jobs);
  EXPECT_EQ(messages_.Texts(),
            (std::vector<std::string>{LoadFailure("Part of database is missing."), kQuestion}));
  // Box 0 reports the failed load, box 1 asks. The default matters beyond the dialog, since it is
  // also the answer given when no operator is there.
  const auto& question = messages_.boxes[1];
  EXPECT_EQ(question.buttons, MessageButtons::kYesNo);
  EXPECT_EQ(question.default_answer, MessageAnswer::kYes);
  EXPECT_EQ(question.icon, MessageIcon::kExclamation);
}

TEST_F(QueueDatabaseRecoveryTest, MissingHalfOfThePairIsRecoveredFromTheBackup) {
  for (const char* missing : {"Jobs.dat", "Steps.dat"}) {
    SCOPED_TRACE(missing);
    // Jobs.dat is made whole in each round so that the absence of one file is the single fault. In
    // the first round this also replaces the damaged text from SetUp before the file is removed.
    Write("Jobs.dat", Bytes("Jobs.bk2"));
    std::filesystem::remove(folder_.Path(missing));
    messages_.boxes.clear();
    EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
    EXPECT_EQ(TableRows(), queue_b_);
    EXPECT_EQ(messages_.Texts(),
              (std::vector<std::string>{LoadFailure("Part of database is missing."), kQuestion}));
  }
}

TEST_F(QueueDatabaseRecoveryTest, EachBackupPairIsTriedOnceThenNoBackupIsLeft) {
  // The damage is put in the step files because the choice of a pair looks at the task files
  // alone: both pairs are still offered, and each fails when its copy is loaded.
  Write("Steps.bk2", "bad pair 2\r\n");
  Write("Steps.bk1", "bad pair 1\r\n");
  EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
  const std::string bad = LoadFailure("Part of database is missing.");
  // Three loads fail: the database itself, the copy of pair 2 and the copy of pair 1. After the
  // first two a backup is left to ask about; after the third there is none, so the last box ends
  // the recovery.
  EXPECT_EQ(messages_.Texts(),
            (std::vector<std::string>{bad, kQuestion, bad, kQuestion, bad, kNoBackup}));
  EXPECT_EQ(messages_.boxes.back().icon, MessageIcon::kExclamation);
  EXPECT_EQ(Bytes("Jobs.dat.bd1"), kDamaged);
  // The number after .bd counts the attempts: 1 is the original pair, 2 the copy of pair 2 and 3
  // the copy of pair 1, so no failed attempt overwrites the files of an earlier one.
  EXPECT_EQ(Bytes("Steps.dat.bd2"), "bad pair 2\r\n");  // the newer pair came first
  EXPECT_EQ(Bytes("Steps.dat.bd3"), "bad pair 1\r\n");
  // The last bad copy is set aside too, leaving no Jobs.dat, while the backups stay because they
  // were copied and not moved.
  EXPECT_FALSE(Exists("Jobs.dat"));
  EXPECT_TRUE(Exists("Jobs.bk1"));
  EXPECT_TRUE(Exists("Jobs.bk2"));
  EXPECT_EQ(tables_.TaskTable().RowCount(), 0);
}

TEST_F(QueueDatabaseRecoveryTest, SecondPairIsRestoredWhenTheNewerFails) {
  Write("Steps.bk2", "bad pair 2\r\n");
  EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
  // Queue A comes from the first save, so its rows also prove that nothing of the failed attempt
  // with pair 2 was left in the tables.
  EXPECT_EQ(TableRows(), queue_a_);
  EXPECT_EQ(messages_.boxes.size(), 4u);  // failure, question, failure, question
}

TEST_F(QueueDatabaseRecoveryTest, WithoutBackupTheRecoveryEndsAtOnce) {
  // The step files of both pairs remain, yet they do not count as a backup: without a Jobs.bk file
  // there is no pair to choose, and no question is asked.
  for (const char* name : {"Jobs.bk1", "Jobs.bk2"}) std::filesystem::remove(folder_.Path(name));
  EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
  EXPECT_EQ(messages_.Texts(),
            (std::vector<std::string>{LoadFailure("Part of database is missing."), kNoBackup}));
  // An unattended server must record why its queue is empty.
  EXPECT_EQ(CountOf(Log(), kNoBackup), 1);
}

// Without an operator every box is answered by its default button, and each
// text reaches the server log exactly once: boxes with only OK through the
// database, which logs what it shows, questions with their answer through the
// message service.
TEST_F(QueueDatabaseRecoveryTest, UnattendedRecoveryLoadsTheBackupAndLogsEachBoxOnce) {
  HeadlessMessageService headless(log_);
  QueueDatabase db(tables_, headless, fs_, std::string(TempQueueFolder::kDataRel), log_, clock_,
                   random_);
  EXPECT_FALSE(db.LoadQueueDatabaseSafe());
  EXPECT_EQ(TableRows(), queue_b_);
  // A count of one guards both ways: zero would mean a silent failure, two that the database and
  // the message service had both logged the same box.
  EXPECT_EQ(CountOf(Log(), LoadFailure("Part of database is missing.")), 1);
  EXPECT_EQ(CountOf(Log(), kQuestion), 1);
  // Together with the count before it, this shows that the one logged question is the one that
  // carries its answer.
  EXPECT_EQ(CountOf(Log(), std::string(kQuestion) + "\n\nNo operator to ask; answered: Yes"), 1);
}

TEST_F(QueueDatabaseRecoveryTest, UnattendedRecoveryWithoutBackupLogsEachBoxOnce) {
  // No question comes up without a backup, so this covers the boxes that the database has to log
  // itself.
  for (const char* name : {"Jobs.bk1", "Jobs.bk2"}) std::filesystem::remove(folder_.Path(name));
  HeadlessMessageService headless(log_);
  QueueDatabase db(tables_, headless, fs_, std::string(TempQueueFolder::kDataRel), log_, clock_,
                   random_);
  EXPECT_FALSE(db.LoadQueueDatabaseSafe());
  EXPECT_EQ(CountOf(Log(), LoadFailure("Part of database is missing.")), 1);
  EXPECT_EQ(CountOf(Log(), kNoBackup), 1);
}

TEST_F(QueueDatabaseRecoveryTest, AnsweringNoLeavesTheRestoredPairUnloaded) {
  messages_.Answer(MessageAnswer::kNo);
  EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
  ASSERT_EQ(messages_.Texts().back(), kQuestion);
  EXPECT_EQ(tables_.TaskTable().RowCount(), 0);
  // The backup is copied into place before the question is asked, so after a No the files already
  // hold queue B although the tables are empty.
  EXPECT_EQ(Bytes("Jobs.dat"), Bytes("Jobs.bk2"));
  EXPECT_EQ(Bytes("Steps.dat"), Bytes("Steps.bk2"));
  // This is how a No deletes the database: the next save writes the empty tables over the restored
  // pair, and an empty queue is stored as two empty files.
  ASSERT_TRUE(db_.SaveQueueDatabase());
  EXPECT_EQ(Bytes("Jobs.dat"), "");
  EXPECT_EQ(Bytes("Steps.dat"), "");
}

TEST_F(QueueDatabaseRecoveryTest, OlderDamagedPairIsKeptUnderANewName) {
  // The name .bd1 is taken by an earlier recovery and the dated name for its task file is taken as
  // well, so the older pair has to move to a dated name ending in -2.
  Write("Jobs.dat.bd1", "earlier jobs");
  Write("Steps.dat.bd1", "earlier steps");
  Write("Jobs.dat.bd1.20240305-080000", "even earlier");
  EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
  EXPECT_EQ(Bytes("Jobs.dat.bd1"), kDamaged);
  EXPECT_EQ(Bytes("Jobs.dat.bd1.20240305-080000"), "even earlier");
  EXPECT_EQ(Bytes("Jobs.dat.bd1.20240305-080000-2"), "earlier jobs");
  // The dated name without -2 was free for the step file. It gets the suffix anyway, so that the
  // two halves of one pair can still be matched by name.
  EXPECT_EQ(Bytes("Steps.dat.bd1.20240305-080000-2"), "earlier steps");
}

TEST_F(QueueDatabaseRecoveryTest, AFailedRestoreIsReportedAndEndsTheRecovery) {
  // Jobs.bk2 is still the newest task file, so pair 2 is chosen and the copy fails at its missing
  // half. The recovery then stops and does not go on to pair 1.
  std::filesystem::remove(folder_.Path("Steps.bk2"));
  EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
  ASSERT_EQ(messages_.boxes.size(), 2u);
  const std::string expected_start =
      "Error occurred while restoring a backup copy of the Velmora Server Queue Database!\n\n"
      "File not found: cannot open " +
      folder_.Path("Steps.bk2");
  // Just the start is compared, which leaves open what the message adds after the path.
  EXPECT_EQ(messages_.boxes[1].text.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(Log().find(messages_.boxes[1].text), std::string::npos);
  // The damaged pair stays where it was, for the next start to recover.
  EXPECT_EQ(Bytes("Jobs.dat"), kDamaged);
  EXPECT_FALSE(Exists("Jobs.dat.bd1"));
}

// ---- Saving ----

// Where the file system refuses hard links, the damaged pair is kept as a
// copy instead.
TEST_F(QueueDatabaseRecoveryTest, DamagedPairIsCopiedAsideWhereTheFileSystemHasNoLinks) {
  const std::string damaged_steps = Bytes("Steps.dat");
  for (const char* name : {"Jobs.dat.bd1", "Steps.dat.bd1"}) {
    SCOPED_TRACE(name);
    // The link to one of the two names is refused in each round, so the fallback is tried for the
    // first and for the second half of the pair.
    fs_.SetPlan(FailStep("link", Rel(name), EPERM));
    EXPECT_FALSE(db_.LoadQueueDatabaseSafe());
    fs_.SetPlan({});
    EXPECT_EQ(TableRows(), queue_b_);
    EXPECT_EQ(Bytes("Jobs.dat.bd1"), kDamaged);
    EXPECT_EQ(Bytes("Steps.dat.bd1"), damaged_steps);
    // The copy is made under a .new name first; none may be left over once it is in place.
    EXPECT_FALSE(Exists(std::string(name) + ".new"));
    // The load repaired the database, so it is damaged again for the next round. The .bd1 files
    // must go as well, or that round would find the names taken and move the old files to dated
    // names.
    Write("Jobs.dat", kDamaged);
    std::filesystem::remove(folder_.Path("Jobs.dat.bd1"));
    std::filesystem::remove(folder_.Path("Steps.dat.bd1"));
  }
}

class QueueDatabaseSaveTest : public QueueDatabaseTest {
 protected:
  // Saves queue A, then adds a task for queue B.
  void SetUp() override {
    QueueDatabaseTest::SetUp();
    AddSampleTask(tables_, 1, "A", 1);
    ASSERT_TRUE(db_.SaveQueueDatabase());
    // Queue A is what the disk holds. Queue B exists in the tables alone until a save gets
    // through, so comparing loaded rows with the two tells which save took effect.
    queue_a_ = TableRows();
    AddSampleTask(tables_, 2, "B", 2);
    queue_b_ = TableRows();
  }
  // The plan stays in force after the first failure: several saves in a row fail after one call.
  // It lasts until another plan, or the empty one, replaces it.
  void FailNext(const char* operation, const std::string& name, int err) {
    fs_.SetPlan(FailStep(operation, Rel(name), err));
  }

  std::vector<std::vector<std::string>> queue_a_;
  std::vector<std::vector<std::string>> queue_b_;
};

TEST_F(QueueDatabaseSaveTest, AFailedSaveIsReportedAndLeavesTheOldQueue) {
  // New contents are written beside the old file under a .new name, so a full disk at this point
  // cannot harm Jobs.dat.
  FailNext("write", "Jobs.dat.new", ENOSPC);
  EXPECT_FALSE(db_.SaveQueueDatabase());
  ASSERT_EQ(messages_.boxes.size(), 1u);
  const std::string text = std::string(kSaveFailed) + "Disk full: cannot write " +
                           folder_.Path("Jobs.dat.new") + ": " + std::strerror(ENOSPC);
  EXPECT_EQ(messages_.boxes[0].text, text);
  EXPECT_EQ(messages_.boxes[0].icon, MessageIcon::kNone);
  EXPECT_NE(Log().find(text), std::string::npos);
  EXPECT_FALSE(Exists("Jobs.dat.new"));
  EXPECT_FALSE(Exists("Steps.dat.new"));
  // The tables still hold queue B, but the files give back queue A: a save that fails this early
  // changes nothing on disk that a load would see.
  EXPECT_EQ(LoadedRows(), queue_a_);
}

// A save that keeps failing for one cause (a full disk while task files
// wait) is told once, not at every scan; a new cause, or the same one after
// a save that succeeded, is told again.
TEST_F(QueueDatabaseSaveTest, ARepeatedSaveFailureIsToldOnceUntilItChanges) {
  const auto count = [this](const std::string& text) {
    std::size_t n = 0;
    const std::string log = Log();
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string full = std::string(kSaveFailed) + "Disk full: cannot write " +
                           folder_.Path("Jobs.dat.new") + ": " + std::strerror(ENOSPC);
  FailNext("write", "Jobs.dat.new", ENOSPC);
  // Each of the three saves still returns false; it is just the box and the log entry that are
  // held back after the first.
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(db_.SaveQueueDatabase());
  EXPECT_EQ(messages_.boxes.size(), 1u);
  EXPECT_EQ(count(full), 1u);

  // Same file and same step, but another error number, which changes the text and so counts as a
  // new cause.
  FailNext("write", "Jobs.dat.new", EIO);
  EXPECT_FALSE(db_.SaveQueueDatabase());
  EXPECT_EQ(messages_.boxes.size(), 2u) << "a new cause is told";

  fs_.SetPlan({});
  EXPECT_TRUE(db_.SaveQueueDatabase());
  FailNext("write", "Jobs.dat.new", ENOSPC);
  EXPECT_FALSE(db_.SaveQueueDatabase());
  EXPECT_EQ(messages_.boxes.size(), 3u) << "a failure after a success is told";
  // One entry from the three failures at the start and one from the failure after the success. The
  // EIO failure has a different text and is not counted.
  EXPECT_EQ(count(full), 2u);
}

TEST_F(QueueDatabaseSaveTest, SaveStoppedBeforeTheMarkerLeavesTheOldQueue) {
  // The marker Database.commit decides which queue is valid. As long as it has not been created,
  // the new files do not count and a load gives the old queue.
  FailNext("open", "Database.commit", EIO);
  EXPECT_FALSE(db_.SaveQueueDatabase());
  EXPECT_EQ(LoadedRows(), queue_a_);
}

TEST_F(QueueDatabaseSaveTest, LoadCompletesASaveStoppedAfterTheMarker) {
  // The step file is renamed before the task file, so the disk now holds the new Steps.dat beside
  // the old Jobs.dat. The marker tells the next load that the rename still has to be finished;
  // without it this mixed pair would be read as it stands.
  FailNext("rename", "Jobs.dat.new", EIO);
  EXPECT_FALSE(db_.SaveQueueDatabase());
  EXPECT_TRUE(Exists("Database.commit"));
  EXPECT_TRUE(Exists("Jobs.dat.new"));
  EXPECT_FALSE(Exists("Steps.dat.new"));  // already in place
  fs_.SetPlan({});
  // The save returned false and yet its queue is the one loaded: once the marker is there, a
  // failed save is finished later and not undone.
  EXPECT_EQ(LoadedRows(), queue_b_);
  EXPECT_FALSE(Exists("Database.commit"));
  EXPECT_FALSE(Exists("Jobs.dat.new"));
}

// The backup pair is replaced as a unit as well: a save stopped between the
// two renames of the pair is completed by the next load.
TEST_F(QueueDatabaseSaveTest, LoadCompletesABackupPairStoppedBetweenItsRenames) {
  // Pair 2 has a marker of its own, Backup2.commit. SetUp saved once, into pair 1, so there is no
  // older Jobs.bk2 and the stopped rename leaves that name empty.
  FailNext("rename", "Jobs.bk2.new", EIO);
  EXPECT_FALSE(db_.SaveQueueDatabase());
  EXPECT_TRUE(Exists("Backup2.commit"));
  EXPECT_FALSE(Exists("Jobs.bk2"));
  fs_.SetPlan({});
  EXPECT_EQ(LoadedRows(), queue_b_);
  EXPECT_FALSE(Exists("Backup2.commit"));
  EXPECT_EQ(Bytes("Jobs.bk2"), Bytes("Jobs.dat"));
  EXPECT_EQ(Bytes("Steps.bk2"), Bytes("Steps.dat"));
}

TEST_F(QueueDatabaseSaveTest, NextSaveCompletesAStoppedOneBeforeWriting) {
  // Both files are already in place here and just the marker could not be removed. If it stayed,
  // the half-written .new files of a later save could be taken for a finished one, so the next
  // save clears it before it writes.
  FailNext("unlink", "Database.commit", EIO);
  EXPECT_FALSE(db_.SaveQueueDatabase());
  EXPECT_TRUE(Exists("Database.commit"));
  fs_.SetPlan({});
  AddSampleTask(tables_, 3, "C", 1);
  ASSERT_TRUE(db_.SaveQueueDatabase());
  EXPECT_FALSE(Exists("Database.commit"));
  EXPECT_EQ(LoadedRows(), TableRows());
}

// ---- Task numbers ----

TEST_F(QueueDatabaseTest, StoredTaskNumberIsTheLargerOfSettingAndFile) {
  // Text that is no number, an empty file and a value too large for 32 bits count as nothing
  // stored, so the other copy wins. Blanks inside the number are skipped and a half is rounded to
  // the even neighbour: " 4 1 . 5" is read as 41.5 and gives 42, and 42.5 gives 42 too.
  const struct {
    const char* setting;  // nullptr: no value
    const char* file;     // nullptr: no file
    std::int32_t number;
  } cases[] = {
      {nullptr, nullptr, 0},
      {"42", nullptr, 42},
      {nullptr, " 42 \r\n", 42},
      {"50", " 42 \r\n", 50},
      {"42", " 50 \r\n", 50},
      {"abc", " 7 \r\n", 7},
      {"7", "x\r\n", 7},
      {"7", "", 7},
      {"7", " 99999999999 \r\n", 7},
      {nullptr, " 4 1 . 5\r\n", 42},
      {nullptr, "42.5", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "-") + " / " + (c.file ? c.file : "-"));
    std::filesystem::remove(folder_.Path("TaskNO.dat"));
    if (c.file != nullptr) Write("TaskNO.dat", c.file);
    if (c.setting != nullptr) {
      folder_.server_settings().SaveServerSetting("ServerSettings", "JobNumber", c.setting, 0);
    } else {
      // The value of the row before has to be deleted, or it would win over a smaller number in
      // the file.
      folder_.settings().DeleteValue(Hive::kLocalMachine,
                                     std::string(kServerKeyPath) + "\\ServerSettings", "JobNumber");
    }
    EXPECT_EQ(db_.JobNumberStore(false), c.number);
  }
}

TEST_F(QueueDatabaseTest, SavedTaskNumberGoesToFileAndSetting) {
  // The file holds the number between blanks, the setting holds it bare. From 999999 on, 0 is
  // stored in both, so that the number after it is 1; 1000005 ends at 0 in the same way.
  const struct {
    std::int32_t number;
    const char* file;
    const char* setting;
    std::int32_t after;
  } cases[] = {
      {42, "\x20\x34\x32\x20\x0d\x0a", "42", 42},
      {0, " 0 \r\n", "0", 0},
      {999998, " 999998 \r\n", "999998", 999998},
      {999999, " 0 \r\n", "0", 0},
      {1000005, " 0 \r\n", "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    db_.SetJobNumber(c.number);
    ASSERT_TRUE(db_.SaveQueueDatabase());
    EXPECT_EQ(Bytes("TaskNO.dat"), c.file);
    EXPECT_EQ(folder_.server_settings().ReadServerSetting("ServerSettings", "JobNumber", "-"),
              c.setting);
    // The save resets the count in memory along with the stored copies, so the running database
    // and a restarted one go on alike.
    EXPECT_EQ(db_.JobNumber(), c.after);
  }
}

// A number that was stored nowhere would be handed out again after a crash:
// it is not handed out at all. A regular file stands where the folders of
// the data and the settings should be, so nothing can be written below it
// whatever the rights of the process.
TEST_F(QueueDatabaseTest, TaskNumberStoredNowhereIsNotHandedOut) {
  Write("blocker", "");
  const std::string blocker = folder_.Path("blocker");
  // The settings folder would lie below a regular file, so creating it fails.
  SettingsStore refusing(HiveDirsUnder(blocker + "/registry"));
  const struct {
    const char* what;
    bool setting_writable;
    bool file_writable;
  } cases[] = {
      {"both copies", true, true},
      {"the setting only", true, false},
      {"TaskNO.dat only", false, true},
      {"neither", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The task number's setting goes where the tables keep their columns.
    QueueTables tables(ServerSettings(c.setting_writable ? folder_.settings() : refusing));
    QueueDatabase db(tables, messages_, fs_,
                     c.file_writable ? std::string(TempQueueFolder::kDataRel) : Rel("blocker"),
                     log_, clock_, random_);
    db.SetJobNumber(41);
    if (c.setting_writable || c.file_writable) {
      // One stored copy is enough, because a start takes the larger of the two and therefore finds
      // 42 whichever copy was written.
      EXPECT_EQ(db.TakeNextJobNumber(), 42);
      EXPECT_EQ(db.JobNumber(), 42);
      continue;
    }
    EXPECT_EQ(db.TakeNextJobNumber(), std::nullopt) << "a number was handed out";
    // The count is put back, so a later attempt tries 42 again and no number is skipped.
    EXPECT_EQ(db.JobNumber(), 41);
  }
}

TEST_F(QueueDatabaseTest, TakenTaskNumberIsStoredBeforeItIsHandedOut) {
  EXPECT_EQ(db_.JobNumberStore(false), 0);
  EXPECT_EQ(db_.TakeNextJobNumber(), 1);
  db_.SetJobNumber(41);
  EXPECT_EQ(db_.TakeNextJobNumber(), 42);
  // No save has run in this test: taking the number wrote the file and the setting by itself.
  EXPECT_EQ(Bytes("TaskNO.dat"), " 42 \r\n");
  EXPECT_EQ(folder_.server_settings().ReadServerSetting("ServerSettings", "JobNumber", "-"), "42");
  RecordingMessages messages;
  // A second database on the same folder stands for a restart. It knows nothing of the count in
  // db_ and must find 42 in what was stored.
  QueueDatabase restarted(tables_, messages, fs_, std::string(TempQueueFolder::kDataRel), log_,
                          clock_, random_);
  EXPECT_EQ(restarted.JobNumberStore(false), 42);

  db_.SetJobNumber(999998);
  // The last number is still handed out but stored as 0, which makes the following one 1. The
  // number 0 itself is not handed out.
  EXPECT_EQ(db_.TakeNextJobNumber(), 999999);
  EXPECT_EQ(Bytes("TaskNO.dat"), " 0 \r\n");
  EXPECT_EQ(db_.TakeNextJobNumber(), 1);
  db_.SetJobNumber(999999);
  EXPECT_EQ(db_.TakeNextJobNumber(), 1);
}

TEST_F(QueueDatabaseTest, ReservedTaskNumbersAreStoredOnceBeforeTheFirstIsHandedOut) {
  // A crash after the reservation: the next start goes on after the last
  // reserved number, whatever of the run was used.
  db_.SetJobNumber(41);
  // The last number of the run is what gets stored. A crash can then leave 43 and 44 unused, but
  // it cannot hand them out twice.
  EXPECT_EQ(db_.ReserveJobNumbers(3), (std::vector<std::int32_t>{42, 43, 44}));
  EXPECT_EQ(Bytes("TaskNO.dat"), " 44 \r\n");
  EXPECT_EQ(folder_.server_settings().ReadServerSetting("ServerSettings", "JobNumber", "-"), "44");
  RecordingMessages messages;
  QueueDatabase restarted(tables_, messages, fs_, std::string(TempQueueFolder::kDataRel), log_,
                          clock_, random_);
  // The stored number is read and set as two steps; the count then goes on from 44.
  restarted.SetJobNumber(restarted.JobNumberStore(false));
  EXPECT_EQ(restarted.TakeNextJobNumber(), 45);
  EXPECT_EQ(db_.TakeNextJobNumber(), 45);

  // Across the last number, as one by one; nothing asked, nothing stored.
  db_.SetJobNumber(999998);
  EXPECT_EQ(db_.ReserveJobNumbers(3), (std::vector<std::int32_t>{999999, 1, 2}));
  EXPECT_EQ(Bytes("TaskNO.dat"), " 2 \r\n");
  // An empty result also stands for a reservation that could not be stored, as below, so a caller
  // has to know whether it asked for any.
  EXPECT_EQ(db_.ReserveJobNumbers(0), std::vector<std::int32_t>{});
  EXPECT_EQ(Bytes("TaskNO.dat"), " 2 \r\n");

  // Stored nowhere: none handed out, the count where it was.
  Write("blocker", "");
  SettingsStore refusing(HiveDirsUnder(folder_.Path("blocker") + "/registry"));
  // The inner parentheses are needed: without them the line would declare a function with a
  // parameter named refusing, not a variable.
  QueueTables tables((ServerSettings(refusing)));
  QueueDatabase unstored(tables, messages_, fs_, Rel("blocker"), log_, clock_, random_);
  unstored.SetJobNumber(7);
  EXPECT_EQ(unstored.ReserveJobNumbers(5), std::vector<std::int32_t>{});
  EXPECT_EQ(unstored.JobNumber(), 7);
}

TEST_F(QueueDatabaseTest, RaisedTaskNumberIsStoredAndNeverLowered) {
  db_.SetJobNumber(41);
  EXPECT_TRUE(db_.RaiseJobNumberTo(50));
  EXPECT_EQ(Bytes("TaskNO.dat"), " 50 \r\n");
  EXPECT_EQ(db_.TakeNextJobNumber(), 51);
  // True means that the count is at least the number asked for, so a target already passed
  // succeeds without a change.
  EXPECT_TRUE(db_.RaiseJobNumberTo(20));
  EXPECT_EQ(db_.JobNumber(), 51) << "never lowered";
  EXPECT_TRUE(db_.RaiseJobNumberTo(999999));
  EXPECT_EQ(db_.TakeNextJobNumber(), 1) << "past the last number";

  // Stored nowhere: the count where it was.
  Write("blocker", "");
  SettingsStore refusing(HiveDirsUnder(folder_.Path("blocker") + "/registry"));
  QueueTables tables((ServerSettings(refusing)));
  QueueDatabase unstored(tables, messages_, fs_, Rel("blocker"), log_, clock_, random_);
  unstored.SetJobNumber(7);
  // As with taking a number, a raise that cannot be stored is not kept in memory either, and false
  // tells the caller.
  EXPECT_FALSE(unstored.RaiseJobNumberTo(9));
  EXPECT_EQ(unstored.JobNumber(), 7);
}

TEST_F(QueueDatabaseTest, UnusedEndOfAReservationGoesBackAndTheSaveStoresIt) {
  db_.SetJobNumber(41);
  ASSERT_EQ(db_.ReserveJobNumbers(3), (std::vector<std::int32_t>{42, 43, 44}));
  // The numbers given back must be the end of what was handed out: 44 is the current count, so it
  // can fall to 42. The file may lag behind, since a crash before the next save would merely skip
  // 43 and 44.
  db_.ReleaseJobNumbers({43, 44});
  EXPECT_EQ(db_.JobNumber(), 42);
  EXPECT_EQ(Bytes("TaskNO.dat"), " 44 \r\n") << "stored with the next save";
  ASSERT_TRUE(db_.SaveQueueDatabase());
  EXPECT_EQ(Bytes("TaskNO.dat"), " 42 \r\n");
  EXPECT_EQ(db_.TakeNextJobNumber(), 43);

  // A number taken since: nothing goes back. Nothing given: nothing changes.
  ASSERT_EQ(db_.ReserveJobNumbers(2), (std::vector<std::int32_t>{44, 45}));
  ASSERT_EQ(db_.TakeNextJobNumber(), 46);
  // With 46 taken, 45 is no longer the end. Lowering the count to 44 would hand out 46 a second
  // time, so the call is ignored.
  db_.ReleaseJobNumbers({45});
  db_.ReleaseJobNumbers({});
  EXPECT_EQ(db_.JobNumber(), 46);

  // Across the last number, as they were taken.
  db_.SetJobNumber(999997);
  ASSERT_EQ(db_.ReserveJobNumbers(3), (std::vector<std::int32_t>{999998, 999999, 1}));
  // Going back works across the wrap: from 1 over 999999 to 999998, so 999999 comes next. A plain
  // comparison of sizes would fail here, as 1 is the later number.
  db_.ReleaseJobNumbers({999999, 1});
  EXPECT_EQ(db_.TakeNextJobNumber(), 999999);
  db_.ReleaseJobNumbers({999999});
  EXPECT_EQ(db_.TakeNextJobNumber(), 999999);
  ASSERT_EQ(db_.ReserveJobNumbers(2), (std::vector<std::int32_t>{1, 2}));
  db_.ReleaseJobNumbers({1, 2});
  EXPECT_EQ(db_.TakeNextJobNumber(), 1);
}

}  // namespace
}  // namespace vx
