#include "store/queue_database.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "platform/clock.h"
#include "platform/path.h"
#include "store/data_folder.h"
#include "store/database_files.h"
#include "store/database_record.h"
#include "store/job_number_store.h"
#include "store/queue_records.h"
#include "store/server_log.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr char kSource[] = "LoadQueueDatabase";
constexpr std::string_view kJobsFile = "Jobs.dat";
constexpr std::string_view kStepsFile = "Steps.dat";
// What the last save wrote into Jobs.dat and Steps.dat.
constexpr std::string_view kRecordFile = "Database.sum";
// Present while a save puts its new pair in place.
constexpr std::string_view kCommitMarker = "Database.commit";

constexpr std::string_view kLoadFailed =
    "Error occurred while loading the Velmora Server Queue Database!";
constexpr std::string_view kSaveFailed =
    "Error occurred while saving the Velmora Server Queue Database!";
constexpr std::string_view kRestoreFailed =
    "Error occurred while restoring a backup copy of the Velmora Server Queue Database!";
constexpr std::string_view kNoBackup =
    "There are no backup files to restore the database.\n\n"
    "Velmora Server Queue was deleted.\n\n"
    "Old database files can be found under *.bd1.\n\n"
    "Velmora Server Queue will be stopped.";
constexpr std::string_view kLoadBackupQuestion =
    "Do you want to load a backup copy of Velmora Server Queue Database?\n\n"
    "If you choose NO the database will be deleted!\n\n"
    "If you choose YES Velmora Server Queue will be stopped.\n\n"
    "NOTE: A backup copy may not be an exact copy of original database!!!";

std::string DataFile(std::string_view name) { return JoinPath(DataFolder(), name); }

// The pair is put in place steps first: should anything ever read it half
// done, orphan step rows load harmlessly where missing ones do not. The
// record is a member of the set, so it always changes with its pair.
constexpr std::size_t kStepsIndex = 0;
constexpr std::size_t kJobsIndex = 1;
constexpr std::size_t kRecordIndex = 2;

FileSet DatabaseFiles() {
  return FileSet{WithTrailingSeparator(DataFolder()),
                 {std::string(kStepsFile), std::string(kJobsFile), std::string(kRecordFile)},
                 std::string(kCommitMarker)};
}

std::string BackupRecordFileName(bool second) { return second ? "Backup2.sum" : "Backup1.sum"; }

// A backup pair is replaced as a unit too, with a marker of its own, so a
// restore never meets one file of a save beside the other file of another.
FileSet BackupFiles(bool second) {
  const std::string digit = second ? "2" : "1";
  return FileSet{WithTrailingSeparator(DataFolder()),
                 {"Steps.bk" + digit, "Jobs.bk" + digit, BackupRecordFileName(second)},
                 "Backup" + digit + ".commit"};
}

void CompleteBackupPairs() {
  CompleteReplacement(BackupFiles(false));
  CompleteReplacement(BackupFiles(true));
}

// Rows are added at the end while a table is read; its sort order, if it
// has one, is restored afterwards.
class SortingPaused {
 public:
  explicit SortingPaused(VxList& list) : list_(list), sorted_(list.Sorted()) {
    list_.SetSorted(false);
  }
  ~SortingPaused() { list_.SetSorted(sorted_); }
  SortingPaused(const SortingPaused&) = delete;
  SortingPaused& operator=(const SortingPaused&) = delete;

 private:
  VxList& list_;
  bool sorted_;
};

[[noreturn]] void RaisePartMissing() {
  throw VxError(kErrDatabasePartMissing, kSource, "Part of database is missing.");
}

// Reads the file into the table; a file that is not what the save recorded
// (when there is a record) is missing a part.
void ReadInto(VxList& table, const std::string& path, RecordKind kind,
              const std::optional<FileDigest>& recorded) {
  const std::string text = ReadWholeFile(path);
  if (recorded && DigestOf(text) != *recorded) RaisePartMissing();
  SortingPaused paused(table);
  ReadRecordsText(text, kind, table);
}

// The record beside the database pair; nothing when the pair is older than
// records. A record that cannot be read whole proves nothing, so the pair
// counts as missing a part.
std::optional<PairRecord> DatabaseRecord() {
  const std::string path = DataFile(kRecordFile);
  if (!IsRegularFile(path)) return std::nullopt;
  std::optional<PairRecord> record = ParseRecord(ReadWholeFile(path));
  if (!record) RaisePartMissing();
  return record;
}

// True when a backup pair, or a part of one, exists: the folder held a
// database once.
bool AnyBackupFile() {
  for (const bool jobs : {true, false}) {
    for (const bool second : {false, true}) {
      if (IsRegularFile(GetBackupFileName(jobs, second))) return true;
    }
  }
  return false;
}

// A task's step count; without one, which of its step rows belong to the
// database is unknown, so that part of it counts as missing.
std::int32_t AllStepsOf(const VxList& tasks, const std::string& key) {
  try {
    return ToInt32(tasks.Cell(key, "AllSteps"));
  } catch (const VxError&) {
    RaisePartMissing();
  }
}

// A suffix, unused by either file, for an older damaged pair: the current
// time, and a counter should that be taken too.
std::string FreeSuffix(const std::string& jobs, const std::string& steps) {
  std::string stamp = FormatDateTime(DefaultClock().Now());
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::replace(stamp.begin(), stamp.end(), ' ', '-');
  std::string suffix = "." + stamp;
  for (int k = 2; IsRegularFile(jobs + suffix) || IsRegularFile(steps + suffix); ++k) {
    suffix = "." + stamp + "-" + std::to_string(k);
  }
  return suffix;
}

// Renames from to to if from exists, ignoring failure.
void TryRename(const std::string& from, const std::string& to) {
  if (!IsRegularFile(from)) return;
  try {
    RenameFile(from, to);
  } catch (const VxError&) {
  }
}

// Gives from the further name to if from exists, ignoring failure: setting a
// damaged file aside never stops a recovery.
void TryKeepUnderSecondName(const std::string& from, const std::string& to) {
  if (!IsRegularFile(from)) return;
  try {
    KeepUnderSecondName(from, to);
  } catch (const VxError&) {
  }
}

std::string DamagedSuffix(int n) { return ".bd" + std::to_string(n); }

int PairIndex(BackupSlot slot) { return slot == BackupSlot::kSecond ? 1 : 0; }

}  // namespace

std::string GetBackupFileName(bool jobs, bool second) {
  return DataFile(std::string(jobs ? "Jobs.bk" : "Steps.bk") + (second ? "2" : "1"));
}

BackupSlot ChooseBackupSlot(bool for_save) {
  const std::optional<std::int64_t> first = RegularFileTime(GetBackupFileName(true, false));
  const std::optional<std::int64_t> second = RegularFileTime(GetBackupFileName(true, true));
  if (for_save) {
    if (!first) return BackupSlot::kFirst;
    if (!second) return BackupSlot::kSecond;
    return *first < *second ? BackupSlot::kFirst : BackupSlot::kSecond;
  }
  if (first && second) return *first > *second ? BackupSlot::kFirst : BackupSlot::kSecond;
  if (first) return BackupSlot::kFirst;
  if (second) return BackupSlot::kSecond;
  return BackupSlot::kNone;
}

QueueDatabase::QueueDatabase(QueueTables& tables, MessageService& messages,
                             PrepareTaskFolders prepare)
    : tables_(tables), messages_(messages), prepare_(std::move(prepare)) {}

bool QueueDatabase::SaveQueueDatabase() {
  JobNumberStore(true);
  tables_.SaveColumnWidths();
  try {
    FileSetReplacement database(DatabaseFiles());
    // An interrupted backup copy is completed before the pairs' times are judged.
    CompleteBackupPairs();
    const bool second = backup_chosen_ ? !backup_second_
                                       : ChooseBackupSlot(true) == BackupSlot::kSecond;
    FileSetReplacement backup(BackupFiles(second));
    // Each text goes to its database file and its backup file before the
    // next one is built, so the disk writes while the next text is built.
    const auto write = [&](std::size_t index, std::string_view text) {
      database.Write(index, text);
      backup.Write(index, text);
    };
    const auto write_table = [&](const VxList& table, RecordKind kind, std::size_t index) {
      const std::string text = BuildRecordsText(table, kind);
      write(index, text);
      return DigestOf(text);
    };
    // The larger step text first: the smaller task text then has the less
    // to wait for when everything is synced.
    PairRecord record;
    record.steps = write_table(tables_.StepTable(), RecordKind::kStep, kStepsIndex);
    record.jobs = write_table(tables_.TaskTable(), RecordKind::kTask, kJobsIndex);
    write(kRecordIndex, RecordText(record));
    database.Commit();
    // The pair switches only once both database files were written.
    backup_chosen_ = true;
    backup_second_ = second;
    backup.Commit();
    told_save_failure_.clear();
    return true;
  } catch (const std::exception& e) {
    // Saves are tried again at every scan while task files wait: one cause
    // is told once, not a box and an entry every few seconds.
    if (told_save_failure_ != e.what()) {
      told_save_failure_ = e.what();
      Report(kSaveFailed, e.what(), MessageIcon::kNone);
    }
    return false;
  }
}

bool QueueDatabase::LoadQueueDatabase() {
  ClearLists();
  try {
    CompleteReplacement(DatabaseFiles());
    try {
      CompleteBackupPairs();
    } catch (const VxError&) {
      // The database does not depend on its backups: a pair left marked is
      // completed by the next save, or by a restore before it is read.
    }
    ReadTables();
    return true;
  } catch (const std::exception& e) {
    ClearLists();
    Report(kLoadFailed, e.what(), MessageIcon::kExclamation);
    return false;
  }
}

void QueueDatabase::ClearLists() {
  tables_.TaskView().ClearRows();
  tables_.TaskTable().ClearRows();
  tables_.StepView().ClearRows();
  tables_.StepTable().ClearRows();
}

void QueueDatabase::ReadTables() {
  const std::string jobs = DataFile(kJobsFile);
  const std::string steps = DataFile(kStepsFile);
  if (!IsRegularFile(jobs)) {
    // Only a folder that never held a database is a new queue.
    if (IsRegularFile(steps) || IsRegularFile(DataFile(kRecordFile)) || AnyBackupFile()) {
      RaisePartMissing();
    }
    return;
  }
  const std::optional<PairRecord> record = DatabaseRecord();
  ReadInto(tables_.TaskTable(), jobs, RecordKind::kTask,
           record ? std::optional(record->jobs) : std::nullopt);
  if (!IsRegularFile(steps)) RaisePartMissing();
  ReadInto(tables_.StepTable(), steps, RecordKind::kStep,
           record ? std::optional(record->steps) : std::nullopt);
  RequireStepRows();
  const VxList& tasks = tables_.TaskTable();
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    const std::string& key = tasks.RowKeyAt(n);
    if (!prepare_(key)) {
      throw VxError(kErrDatabaseNotValid, kSource,
                    "Data in database or directory structure is not valid (" + key + ")");
    }
  }
}

void QueueDatabase::RequireStepRows() const {
  const VxList& tasks = tables_.TaskTable();
  const VxList& steps = tables_.StepTable();
  if (steps.RowCount() < tasks.RowCount()) RaisePartMissing();
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    const std::string& key = tasks.RowKeyAt(n);
    const std::int32_t all_steps = AllStepsOf(tasks, key);
    std::string step_key = key + "-Step";
    const std::size_t number_at = step_key.size();
    for (std::int32_t step = 1; step <= all_steps; ++step) {
      step_key.resize(number_at);
      step_key += std::to_string(step);
      if (!steps.HasRow(step_key)) RaisePartMissing();
    }
  }
}

void QueueDatabase::Report(std::string_view heading, std::string_view description,
                           MessageIcon icon) {
  std::string text(heading);
  text += "\n\n";
  text += description;
  ShowAndLog(text, icon);
}

void QueueDatabase::ShowAndLog(std::string_view text, MessageIcon icon) {
  messages_.Show(text, MessageButtons::kOk, icon, MessageAnswer::kOk);
  WriteServerLog(text);
}

namespace {

// A restore copies, so a pair that was tried is still there: skip it.
BackupSlot NewestUntriedPair(const bool tried[2]) {
  const BackupSlot newest = ChooseBackupSlot(false);
  if (newest == BackupSlot::kNone || !tried[PairIndex(newest)]) return newest;
  const BackupSlot other = newest == BackupSlot::kFirst ? BackupSlot::kSecond : BackupSlot::kFirst;
  const bool other_exists = IsRegularFile(GetBackupFileName(true, other == BackupSlot::kSecond));
  return other_exists && !tried[PairIndex(other)] ? other : BackupSlot::kNone;
}

}  // namespace

bool QueueDatabase::LoadQueueDatabaseSafe() {
  bool result = true;
  bool tried[2] = {false, false};  // by PairIndex: the pairs restored so far
  for (int n = 1;; ++n) {
    if (LoadQueueDatabase()) return result;
    result = false;
    MoveEarlierDamagedPairAside(n);
    const BackupSlot slot = NewestUntriedPair(tried);
    if (slot == BackupSlot::kNone) {
      SetDamagedPairAside(n);
      // Logged too, so that an unattended server records why its queue is empty.
      ShowAndLog(kNoBackup, MessageIcon::kExclamation);
      return false;
    }
    tried[PairIndex(slot)] = true;
    if (!RestoreBackupPair(slot, n)) return false;
    if (messages_.Show(kLoadBackupQuestion, MessageButtons::kYesNo, MessageIcon::kExclamation,
                       MessageAnswer::kYes) == MessageAnswer::kNo) {
      return false;
    }
  }
}

void QueueDatabase::MoveEarlierDamagedPairAside(int n) {
  const std::string jobs = DataFile(kJobsFile) + DamagedSuffix(n);
  const std::string steps = DataFile(kStepsFile) + DamagedSuffix(n);
  if (!IsRegularFile(jobs) && !IsRegularFile(steps)) return;
  // A damaged pair of an earlier start-up is kept, never deleted.
  const std::string suffix = FreeSuffix(jobs, steps);
  TryRename(jobs, jobs + suffix);
  TryRename(steps, steps + suffix);
}

void QueueDatabase::SetDamagedPairAside(int n) {
  for (std::string_view name : {kJobsFile, kStepsFile}) {
    TryRename(DataFile(name), DataFile(name) + DamagedSuffix(n));
  }
}

// The damaged pair gets its .bd<n> names beside its own before the restored
// pair is committed, and leaves its own names only with that commit: a crash
// at any point leaves the damaged pair in place, to be recovered again, or
// the restored pair.
bool QueueDatabase::RestoreBackupPair(BackupSlot slot, int n) {
  const bool second = slot == BackupSlot::kSecond;
  try {
    CompleteReplacement(BackupFiles(second));
    FileSetReplacement database(DatabaseFiles());
    PairRecord found;  // for a pair saved before records were kept
    const auto copy = [&](bool jobs, std::size_t index) {
      const std::string bytes = ReadWholeFile(GetBackupFileName(jobs, second));
      database.Write(index, bytes);
      return DigestOf(bytes);
    };
    found.steps = copy(false, kStepsIndex);
    found.jobs = copy(true, kJobsIndex);
    const std::string record = DataFile(BackupRecordFileName(second));
    database.Write(kRecordIndex,
                   IsRegularFile(record) ? ReadWholeFile(record) : RecordText(found));
    for (std::string_view name : {kJobsFile, kStepsFile}) {
      TryKeepUnderSecondName(DataFile(name), DataFile(name) + DamagedSuffix(n));
    }
    database.Commit();
    return true;
  } catch (const std::exception& e) {
    Report(kRestoreFailed, e.what(), MessageIcon::kExclamation);
    return false;
  }
}

std::int32_t QueueDatabase::JobNumberStore(bool save) {
  if (job_number_ >= kLastJobNumber) job_number_ = 0;
  if (!save) return LoadJobNumber();
  SaveJobNumber(job_number_);
  return 0;
}

std::int32_t QueueDatabase::TakeNextJobNumber() {
  const std::int32_t before = job_number_;
  if (job_number_ >= kLastJobNumber) job_number_ = 0;
  const std::int32_t taken = ++job_number_;
  if (job_number_ >= kLastJobNumber) job_number_ = 0;
  if (!SaveJobNumber(job_number_)) {
    // Not handed out: after a restart the same number would come again.
    job_number_ = before;
    throw VxError(kErrPathFileAccess, "TakeNextJobNumber", "The task number could not be stored.");
  }
  return taken;
}

}  // namespace vx
