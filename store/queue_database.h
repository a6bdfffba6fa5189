// The queue database: the task and step tables kept across restarts as the
// pair Jobs.dat / Steps.dat in the data folder, replaced as a unit on every
// save together with Database.sum, the record of what the save wrote; two
// backup pairs (Jobs.bk1 / Steps.bk1 with Backup1.sum and Jobs.bk2 /
// Steps.bk2 with Backup2.sum), each replaced as a unit too, that alternate
// from save to save; the recovery that sets a damaged pair aside and falls
// back on the backups; and the task number counter. Every file is reached
// through the QueueFs the owner passes; file failures come back as values
// and are told (box and server log) here, where their texts are formed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "platform/random_source.h"
#include "store/message_service.h"
#include "store/database_files.h"
#include "store/database_record.h"
#include "store/queue_records.h"
#include "store/queue_tables.h"
#include "store/server_log.h"

namespace vx {

// One of the two backup pairs, or none.
enum class BackupSlot : std::uint8_t { kFirst = 1, kSecond = 2, kNone = 3 };

// The name in the data folder of a backup file: "Jobs.bk" (jobs) or
// "Steps.bk", then "2" (second) or "1".
std::string GetBackupFileName(bool jobs, bool second);

// Judged by the last-write times of Jobs.bk1 and Jobs.bk2 in the data folder
// (relative to fs's root) only. For a save the pair to overwrite: a missing
// one, else the older (equal times: the second). For a restore the newest
// pair there is (equal times: the second), or kNone when neither exists.
BackupSlot ChooseBackupSlot(const QueueFs& fs, std::string_view data_folder, bool for_save);

// Told what a load or a save does that whatever is kept beside the tables
// (the lists a window shows of them, their column widths) must follow.
class DatabaseEvents {
 public:
  virtual ~DatabaseEvents() = default;
  // A load emptied the tables: before it reads them, and again after it
  // failed.
  virtual void TablesEmptied() = 0;
  // A save begins: the task number is stored, the files are not written yet.
  virtual void SaveBegins() = 0;
};

class QueueDatabase {
 public:
  // Makes sure that a loaded task's folders and first files exist; False
  // fails the load.
  using PrepareTaskFolders = std::function<bool(const std::string& task_key)>;
  // Told, before the first task is prepared, every task that will be, in
  // that order, so that their folders can be looked at ahead.
  using ForeseeTaskFolders = std::function<void(std::span<const std::string> task_keys)>;

  // The files live in data_folder, relative to the root of fs, which the
  // caller keeps open (and may reopen on another root) for the database's
  // life. Failures go to messages and log; clock names a damaged pair set
  // aside; random salts the enciphered values. All of them must outlive the
  // database. prepare defaults to one that does nothing and succeeds. The
  // task number's setting is kept in the settings the tables keep their
  // columns in.
  QueueDatabase(
      QueueTables& tables, MessageService& messages, QueueFs& fs, std::string data_folder,
      const ServerLogWriter& log, const Clock& clock, RandomSource& random,
      PrepareTaskFolders prepare = [](const std::string&) { return true; });

  // Replaces the operation that loaded tasks are prepared with, and the
  // one told of them ahead (none when empty).
  void SetPrepareTaskFolders(PrepareTaskFolders prepare, ForeseeTaskFolders foresee = {}) {
    prepare_ = std::move(prepare);
    foresee_ = std::move(foresee);
  }
  // From now on events (which must outlive the database, or be replaced
  // first) is told of loads and saves; nullptr: nobody is.
  void SetEvents(DatabaseEvents* events) { events_ = events; }

  // Stores the task number, tells the events that a save begins, replaces
  // the database pair with the tables and copies it into the next backup
  // pair. True when all of it was written; False after a failure, which is
  // reported (message box and server log) unless the last save failed the
  // same way.
  bool SaveQueueDatabase();

  // Empties the tables and loads them from the database, after completing a
  // save (database or backup pair) that a crash interrupted. A pair that
  // does not match its record, or has none beside a backup pair's record, is
  // missing a part; one without a record in a folder that has none was saved
  // before records were kept and is read as it stands.
  // True when the tables hold the database, or when the data folder never
  // held one; False after a reported failure, with the tables empty. The
  // events hear of each emptying.
  bool LoadQueueDatabase();

  // LoadQueueDatabase, and after each failure: puts a copy of the newest
  // backup pair not tried yet in place of the damaged pair, which is kept as
  // Jobs.dat.bd<n> / Steps.dat.bd<n>, and asks whether to load it (with no
  // backup left, renames the damaged pair so). True only when the first load
  // succeeded.
  bool LoadQueueDatabaseSafe();

  // A JobNumber of kLastJobNumber or more becomes 0 first. Saving stores
  // JobNumber and gives 0; loading gives the stored task number.
  std::int32_t JobNumberStore(bool save);

  // The last task number used.
  std::int32_t JobNumber() const { return job_number_; }
  // Sets it (queue start-up: SetJobNumber(JobNumberStore(false))).
  void SetJobNumber(std::int32_t number) { job_number_ = number; }
  // Takes the next task number (after kLastJobNumber: 1) and stores it
  // before handing it out, so a crash can never hand it out twice. Nothing,
  // taking nothing, when neither the setting nor TaskNO.dat could be written.
  std::optional<std::int32_t> TakeNextJobNumber();
  // Takes the next count numbers at once (wrapping after kLastJobNumber as
  // TakeNextJobNumber does) and stores only the last of them, before handing
  // them out: a run of submissions pays one store, and a crash still never
  // hands one out twice. The numbers in the order they are taken; none,
  // taking none, when the store failed.
  std::vector<std::int32_t> ReserveJobNumbers(int count);
  // Gives back the last numbers taken (the end of a reservation that was
  // not handed out), in the order they were taken, when no number was taken
  // after them: the next number is the first of them again. Stored with the
  // next save, as JobNumberStore stores it.
  void ReleaseJobNumbers(const std::vector<std::int32_t>& numbers);
  // Moves the last task number used up to number (at most kLastJobNumber)
  // when it is below, and stores it before it returns; false, moving
  // nothing, when the store failed.
  bool RaiseJobNumberTo(std::int32_t number);

 private:
  // The path below the root of a file of the data folder.
  std::string DataFile(std::string_view name) const;
  // The database pair with its record, and a backup pair with its.
  FileSet DatabaseFiles() const;
  FileSet BackupFiles(bool second) const;
  // Completes both backup pairs, should a crash have interrupted either.
  FileOutcome CompleteBackupPairs();
  // Empties the task table and the step table and tells the events.
  void ClearTables();
  // Fills the tables from the database files; the failure's text, if any.
  std::optional<std::string> ReadTables();
  // Reads the file into the table; a file that is not what the save
  // recorded (when there is a record) is missing a part.
  std::optional<std::string> ReadInto(VxList& table, const std::string& rel, RecordKind kind,
                                      const std::optional<FileDigest>& recorded);
  // The record beside the database pair (nothing when the folder is older
  // than records); false, with the failure's text, when it cannot be read or
  // is missing beside a backup pair's record.
  bool ReadDatabaseRecord(std::optional<PairRecord>* record, std::string* failure) const;
  // True when a backup pair's record exists: records were kept here.
  bool AnyBackupRecord() const;
  // True when a backup pair, or a part of one, exists: the folder held a
  // database once.
  bool AnyBackupFile() const;
  // False unless every task has a numeric AllSteps and its step rows 1 to
  // AllSteps.
  bool HasStepRows() const;
  // Renames from to to if from exists; failures are ignored.
  void TryRename(const std::string& from, const std::string& to);
  // The restore of the pair of slot over the database pair; RestoreBackupPair
  // reports its failure.
  FileOutcome CopyBackupPair(bool second, int n);
  // Shows heading, two line feeds and description, and logs the same text.
  void Report(std::string_view heading, std::string_view description, MessageIcon icon);
  // Shows text in a box with only OK and logs it: the message service logs
  // only questions.
  void ShowAndLog(std::string_view text, MessageIcon icon);
  // Renames a pair Jobs.dat.bd<n> / Steps.dat.bd<n> of an earlier start-up
  // to a further suffix; failures are ignored.
  void MoveEarlierDamagedPairAside(int n);
  // Renames the database pair to Jobs.dat.bd<n> / Steps.dat.bd<n>; failures
  // are ignored.
  void SetDamagedPairAside(int n);
  // Replaces the database pair and its record with copies of a backup pair
  // and its record, keeping the damaged pair as Jobs.dat.bd<n> /
  // Steps.dat.bd<n>; False after a reported failure, with the damaged pair
  // still in place.
  bool RestoreBackupPair(BackupSlot slot, int n);

  QueueTables& tables_;
  MessageService& messages_;
  QueueFs& fs_;
  std::string folder_;  // the data folder, relative to the root of fs_
  const ServerLogWriter& log_;
  const Clock& clock_;
  RandomSource& random_;
  PrepareTaskFolders prepare_;
  ForeseeTaskFolders foresee_;
  DatabaseEvents* events_ = nullptr;
  std::int32_t job_number_ = 0;
  bool backup_chosen_ = false;  // a pair was chosen by an earlier save
  bool backup_second_ = false;  // the last save wrote the second pair
  // The failure of the last save when it was told; empty after a success.
  std::string told_save_failure_;
};

}  // namespace vx
