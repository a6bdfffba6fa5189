// The queue database: the task and step tables kept across restarts as the
// pair Jobs.dat / Steps.dat in the data folder, replaced as a unit on every
// save together with Database.sum, the record of what the save wrote; two
// backup pairs (Jobs.bk1 / Steps.bk1 with Backup1.sum and Jobs.bk2 /
// Steps.bk2 with Backup2.sum), each replaced as a unit too, that alternate
// from save to save; the recovery that sets a damaged pair aside and falls
// back on the backups; and the task number counter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "store/message_service.h"
#include "store/queue_tables.h"

namespace vx {

// Steps are missing for a task, or one of the two files is missing.
inline constexpr int kErrDatabasePartMissing = 77;
// A loaded task's folders or first files could not be made.
inline constexpr int kErrDatabaseNotValid = 78;

// One of the two backup pairs, or none.
enum class BackupSlot : std::uint8_t { kFirst = 1, kSecond = 2, kNone = 3 };

// The data folder's "Jobs.bk" (jobs) or "Steps.bk", then "2" (second) or "1".
std::string GetBackupFileName(bool jobs, bool second);

// Judged by the last-write times of Jobs.bk1 and Jobs.bk2 only. For a save
// the pair to overwrite: a missing one, else the older (equal times: the
// second). For a restore the newest pair there is (equal times: the second),
// or kNone when neither exists.
BackupSlot ChooseBackupSlot(bool for_save);

class QueueDatabase {
 public:
  // Makes sure that a loaded task's folders and first files exist; False
  // fails the load.
  using PrepareTaskFolders = std::function<bool(const std::string& task_key)>;

  // prepare defaults to one that does nothing and succeeds.
  QueueDatabase(QueueTables& tables, MessageService& messages,
                PrepareTaskFolders prepare = [](const std::string&) { return true; });

  // Replaces the operation that loaded tasks are prepared with.
  void SetPrepareTaskFolders(PrepareTaskFolders prepare) { prepare_ = std::move(prepare); }

  // Stores the task number and the column widths, replaces the database pair
  // with the tables and copies it into the next backup pair. True when all
  // of it was written; False after a failure, which is reported (message box
  // and server log) unless the last save failed the same way.
  bool SaveQueueDatabase();

  // Empties the four lists and loads the tables from the database, after
  // completing a save (database or backup pair) that a crash interrupted. A
  // pair that does not match its record is missing a part; one without a
  // record was saved before records were kept and is read as it stands.
  // True when the tables hold the database, or when the data folder never
  // held one; False after a reported failure, with the four lists empty.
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
  // before handing it out, so a crash can never hand it out twice. Raises
  // "The task number could not be stored." (75), taking nothing, when
  // neither the setting nor TaskNO.dat could be written.
  std::int32_t TakeNextJobNumber();

 private:
  // Empties the task view, task table, step view and step table.
  void ClearLists();
  // Fills the tables from the database files; raises on any failure.
  void ReadTables();
  // Raises 77 unless every task has a numeric AllSteps and its step rows 1
  // to AllSteps.
  void RequireStepRows() const;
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
  PrepareTaskFolders prepare_;
  std::int32_t job_number_ = 0;
  bool backup_chosen_ = false;  // a pair was chosen by an earlier save
  bool backup_second_ = false;  // the last save wrote the second pair
  // The failure of the last save when it was told; empty after a success.
  std::string told_save_failure_;
};

}  // namespace vx
