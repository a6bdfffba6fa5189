#include "store/queue_database.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/path.h"
#include "store/job_number_store.h"
#include "store/queue_records.h"
#include "store/server_log.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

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

// The pair is put in place steps first: should anything ever read it half
// done, orphan step rows load harmlessly where missing ones do not. The
// record is a member of the set, so it always changes with its pair.
constexpr std::size_t kStepsIndex = 0;
constexpr std::size_t kJobsIndex = 1;
constexpr std::size_t kRecordIndex = 2;

constexpr std::string_view kPartMissing = "Part of database is missing.";

std::string BackupRecordFileName(bool second) { return second ? "Backup2.sum" : "Backup1.sum"; }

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

// A task's step count; nothing when it has none, so that which of its step
// rows belong to the database is unknown.
// Read by row number: the walk over every task needs no look-up by key.
std::optional<std::int32_t> AllStepsOf(const VxList& tasks, int n) {
  try {
    return ToInt32(tasks.CellAt(n, tasks.ColumnIndex("AllSteps") + 1));
  } catch (const VxError&) {
    return std::nullopt;
  }
}

// A suffix, unused by either file, for an older damaged pair: the current
// time, and a counter should that be taken too.
std::string FreeSuffix(const QueueFs& fs, DateTime now, const std::string& jobs,
                       const std::string& steps) {
  std::string stamp = FormatDateTime(now);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::replace(stamp.begin(), stamp.end(), ' ', '-');
  std::string suffix = "." + stamp;
  for (int k = 2; IsRegularFile(fs, jobs + suffix) || IsRegularFile(fs, steps + suffix); ++k) {
    suffix = "." + stamp + "-" + std::to_string(k);
  }
  return suffix;
}

std::string DamagedSuffix(int n) { return ".bd" + std::to_string(n); }

int PairIndex(BackupSlot slot) { return slot == BackupSlot::kSecond ? 1 : 0; }

}  // namespace

std::string GetBackupFileName(bool jobs, bool second) {
  return std::string(jobs ? "Jobs.bk" : "Steps.bk") + (second ? "2" : "1");
}

BackupSlot ChooseBackupSlot(const QueueFs& fs, std::string_view data_folder, bool for_save) {
  const auto first = RegularFileTime(fs, JoinPath(data_folder, GetBackupFileName(true, false)));
  const auto second = RegularFileTime(fs, JoinPath(data_folder, GetBackupFileName(true, true)));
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

QueueDatabase::QueueDatabase(QueueTables& tables, MessageService& messages, QueueFs& fs,
                             std::string data_folder, const ServerLogWriter& log,
                             const Clock& clock, RandomSource& random, PrepareTaskFolders prepare)
    : tables_(tables),
      messages_(messages),
      fs_(fs),
      folder_(std::move(data_folder)),
      log_(log),
      clock_(clock),
      random_(random),
      prepare_(std::move(prepare)) {}

std::string QueueDatabase::DataFile(std::string_view name) const { return JoinPath(folder_, name); }

FileSet QueueDatabase::DatabaseFiles() const {
  return FileSet{folder_,
                 {std::string(kStepsFile), std::string(kJobsFile), std::string(kRecordFile)},
                 std::string(kCommitMarker)};
}

// A backup pair is replaced as a unit too, with a marker of its own, so a
// restore never meets one file of a save beside the other file of another.
FileSet QueueDatabase::BackupFiles(bool second) const {
  const std::string digit = second ? "2" : "1";
  return FileSet{folder_,
                 {"Steps.bk" + digit, "Jobs.bk" + digit, BackupRecordFileName(second)},
                 "Backup" + digit + ".commit"};
}

FileOutcome QueueDatabase::CompleteBackupPairs() {
  if (FileOutcome failed = CompleteReplacement(fs_, BackupFiles(false))) return failed;
  return CompleteReplacement(fs_, BackupFiles(true));
}

bool QueueDatabase::SaveQueueDatabase() {
  JobNumberStore(true);
  if (events_ != nullptr) events_->SaveBegins();
  FileSetReplacement database(fs_, DatabaseFiles());
  FileOutcome failed = database.Start();
  // An interrupted backup copy is completed before the pairs' times are judged.
  if (!failed) failed = CompleteBackupPairs();
  const bool second = backup_chosen_ ? !backup_second_
                                     : ChooseBackupSlot(fs_, folder_, true) == BackupSlot::kSecond;
  FileSetReplacement backup(fs_, BackupFiles(second));
  // Each text goes to its database file and its backup file before the
  // next one is built, so the disk writes while the next text is built.
  const auto write = [&](std::size_t index, std::string_view text) {
    if (!failed) failed = database.Write(index, text);
    if (!failed) failed = backup.Write(index, text);
  };
  // A table's text goes out a piece at a time, each piece to both files, so
  // that it is never held whole: fresh memory the size of the file costs
  // more to touch than the disk takes to write it.
  const auto write_table = [&](const VxList& table, RecordKind kind, std::size_t index) {
    DigestBuilder digest;
    if (!failed) failed = database.Begin(index);
    if (!failed) failed = backup.Begin(index);
    if (failed) return FileDigest{};
    WriteRecordsText(table, kind, random_, [&](std::string_view piece) {
      digest.Add(piece);
      failed = database.Append(index, piece);
      if (!failed) failed = backup.Append(index, piece);
      return !failed;
    });
    if (failed) return FileDigest{};
    database.End(index);
    backup.End(index);
    return digest.Digest();
  };
  // The larger step text first: the smaller task text then has the less
  // to wait for when everything is synced.
  PairRecord record;
  record.steps = write_table(tables_.StepTable(), RecordKind::kStep, kStepsIndex);
  record.jobs = write_table(tables_.TaskTable(), RecordKind::kTask, kJobsIndex);
  write(kRecordIndex, RecordText(record));
  if (!failed) failed = database.Commit();
  if (!failed) {
    // The pair switches only once both database files were written.
    backup_chosen_ = true;
    backup_second_ = second;
    failed = backup.Commit();
  }
  if (!failed) {
    told_save_failure_.clear();
    return true;
  }
  // Saves are tried again at every scan while task files wait: one cause
  // is told once, not a box and an entry every few seconds.
  const std::string text = FailureText(*failed);
  if (told_save_failure_ != text) {
    told_save_failure_ = text;
    Report(kSaveFailed, text, MessageIcon::kNone);
  }
  return false;
}

bool QueueDatabase::LoadQueueDatabase() {
  ClearTables();
  std::optional<std::string> failure;
  if (FileOutcome failed = CompleteReplacement(fs_, DatabaseFiles())) {
    failure = FailureText(*failed);
  } else {
    // The database does not depend on its backups: a pair left marked is
    // completed by the next save, or by a restore before it is read.
    (void)CompleteBackupPairs();
    failure = ReadTables();
  }
  if (!failure) return true;
  ClearTables();
  Report(kLoadFailed, *failure, MessageIcon::kExclamation);
  return false;
}

void QueueDatabase::ClearTables() {
  tables_.TaskTable().ClearRows();
  tables_.StepTable().ClearRows();
  if (events_ != nullptr) events_->TablesEmptied();
}

// The file is read a piece at a time and its records are added as they
// come, so that it is never held whole: fresh memory the size of the file
// costs more to touch than reading it does. A file that does not match its
// record is missing a part, whatever its text would have raised: reading
// goes on to the end for the checksum once a record failed.
std::optional<std::string> QueueDatabase::ReadInto(VxList& table, const std::string& rel,
                                                   RecordKind kind,
                                                   const std::optional<FileDigest>& recorded) {
  SortingPaused paused(table);
  RecordsTextReader reader(kind, table);
  DigestBuilder digest;
  std::optional<std::string> unreadable;
  const auto read = [&](const auto& step) {
    try {
      step();
    } catch (const std::exception& error) {
      unreadable = error.what();
    }
  };
  const FileOutcome failed =
      ReadFileInPieces(fs_, rel, kRecordsPieceSize, [&](std::string_view piece) {
        digest.Add(piece);
        if (!unreadable) read([&] { reader.Add(piece); });
      });
  if (failed) return FailureText(*failed);
  if (recorded && digest.Digest() != *recorded) return std::string(kPartMissing);
  if (!unreadable) read([&] { reader.Finish(); });
  return unreadable;
}

// A record that cannot be read whole proves nothing, so the pair counts as
// missing a part. Every save writes the pair's record before a backup pair's,
// so a backup's record beside no record of the pair means the pair's was
// lost, not that the pair is older than records.
bool QueueDatabase::ReadDatabaseRecord(std::optional<PairRecord>* record,
                                       std::string* failure) const {
  const std::string rel = DataFile(kRecordFile);
  record->reset();
  if (!IsRegularFile(fs_, rel)) {
    if (!AnyBackupRecord()) return true;
    *failure = kPartMissing;
    return false;
  }
  std::string text;
  if (FileOutcome failed = ReadWholeFile(fs_, rel, &text)) {
    *failure = FailureText(*failed);
    return false;
  }
  *record = ParseRecord(text);
  if (!*record) *failure = kPartMissing;
  return record->has_value();
}

bool QueueDatabase::AnyBackupRecord() const {
  return IsRegularFile(fs_, DataFile(BackupRecordFileName(false))) ||
         IsRegularFile(fs_, DataFile(BackupRecordFileName(true)));
}

bool QueueDatabase::AnyBackupFile() const {
  for (const bool jobs : {true, false}) {
    for (const bool second : {false, true}) {
      if (IsRegularFile(fs_, DataFile(GetBackupFileName(jobs, second)))) return true;
    }
  }
  return false;
}

std::optional<std::string> QueueDatabase::ReadTables() {
  const std::string jobs = DataFile(kJobsFile);
  const std::string steps = DataFile(kStepsFile);
  if (!IsRegularFile(fs_, jobs)) {
    // Only a folder that never held a database is a new queue.
    if (IsRegularFile(fs_, steps) || IsRegularFile(fs_, DataFile(kRecordFile)) || AnyBackupFile()) {
      return std::string(kPartMissing);
    }
    return std::nullopt;
  }
  std::optional<PairRecord> record;
  std::string failure;
  if (!ReadDatabaseRecord(&record, &failure)) return failure;
  if (auto failed = ReadInto(tables_.TaskTable(), jobs, RecordKind::kTask,
                             record ? std::optional(record->jobs) : std::nullopt)) {
    return failed;
  }
  if (!IsRegularFile(fs_, steps)) return std::string(kPartMissing);
  if (auto failed = ReadInto(tables_.StepTable(), steps, RecordKind::kStep,
                             record ? std::optional(record->steps) : std::nullopt)) {
    return failed;
  }
  if (!HasStepRows()) return std::string(kPartMissing);
  const VxList& tasks = tables_.TaskTable();
  // Copies: preparing may write the rows.
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(tasks.RowCount()));
  for (int n = 1; n <= tasks.RowCount(); ++n) keys.emplace_back(tasks.RowKeyAt(n));
  if (foresee_) foresee_(keys);
  for (const std::string& key : keys) {
    if (!prepare_(key)) {
      return "Data in database or directory structure is not valid (" + key + ")";
    }
  }
  return std::nullopt;
}

bool QueueDatabase::HasStepRows() const {
  const VxList& tasks = tables_.TaskTable();
  const VxList& steps = tables_.StepTable();
  if (steps.RowCount() < tasks.RowCount()) return false;
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    const std::string_view key = tasks.RowKeyAt(n);
    const std::optional<std::int32_t> all_steps = AllStepsOf(tasks, n);
    if (!all_steps) return false;
    std::string step_key(key);
    step_key += "-Step";
    const std::size_t number_at = step_key.size();
    for (std::int32_t step = 1; step <= *all_steps; ++step) {
      step_key.resize(number_at);
      step_key += std::to_string(step);
      if (!steps.HasRow(step_key)) return false;
    }
  }
  return true;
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
  log_.Write(text);
}

namespace {

// A restore copies, so a pair that was tried is still there: skip it.
BackupSlot NewestUntriedPair(const QueueFs& fs, std::string_view folder, const bool tried[2]) {
  const BackupSlot newest = ChooseBackupSlot(fs, folder, false);
  if (newest == BackupSlot::kNone || !tried[PairIndex(newest)]) return newest;
  const BackupSlot other = newest == BackupSlot::kFirst ? BackupSlot::kSecond : BackupSlot::kFirst;
  const bool other_exists =
      IsRegularFile(fs, JoinPath(folder, GetBackupFileName(true, other == BackupSlot::kSecond)));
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
    const BackupSlot slot = NewestUntriedPair(fs_, folder_, tried);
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

void QueueDatabase::TryRename(const std::string& from, const std::string& to) {
  if (IsRegularFile(fs_, from)) (void)RenameFile(fs_, from, to);
}

void QueueDatabase::MoveEarlierDamagedPairAside(int n) {
  const std::string jobs = DataFile(kJobsFile) + DamagedSuffix(n);
  const std::string steps = DataFile(kStepsFile) + DamagedSuffix(n);
  if (!IsRegularFile(fs_, jobs) && !IsRegularFile(fs_, steps)) return;
  // A damaged pair of an earlier start-up is kept, never deleted.
  const std::string suffix = FreeSuffix(fs_, clock_.Now(), jobs, steps);
  TryRename(jobs, jobs + suffix);
  TryRename(steps, steps + suffix);
}

void QueueDatabase::SetDamagedPairAside(int n) {
  for (std::string_view name : {kJobsFile, kStepsFile}) {
    TryRename(DataFile(name), DataFile(name) + DamagedSuffix(n));
  }
}

bool QueueDatabase::RestoreBackupPair(BackupSlot slot, int n) {
  FileOutcome failed = CopyBackupPair(slot == BackupSlot::kSecond, n);
  if (failed) Report(kRestoreFailed, FailureText(*failed), MessageIcon::kExclamation);
  return !failed;
}

// The damaged pair gets its .bd<n> names beside its own before the restored
// pair is committed, and leaves its own names only with that commit: a crash
// at any point leaves the damaged pair in place, to be recovered again, or
// the restored pair.
FileOutcome QueueDatabase::CopyBackupPair(bool second, int n) {
  if (FileOutcome failed = CompleteReplacement(fs_, BackupFiles(second))) return failed;
  FileSetReplacement database(fs_, DatabaseFiles());
  if (FileOutcome failed = database.Start()) return failed;
  PairRecord found;  // for a pair saved before records were kept
  const auto copy = [&](bool jobs, std::size_t index, FileDigest* digest) -> FileOutcome {
    std::string bytes;
    if (FileOutcome failed =
            ReadWholeFile(fs_, DataFile(GetBackupFileName(jobs, second)), &bytes)) {
      return failed;
    }
    *digest = DigestOf(bytes);
    return database.Write(index, bytes);
  };
  if (FileOutcome failed = copy(false, kStepsIndex, &found.steps)) return failed;
  if (FileOutcome failed = copy(true, kJobsIndex, &found.jobs)) return failed;
  const std::string record_rel = DataFile(BackupRecordFileName(second));
  std::string record = RecordText(found);
  if (IsRegularFile(fs_, record_rel)) {
    if (FileOutcome failed = ReadWholeFile(fs_, record_rel, &record)) return failed;
  }
  if (FileOutcome failed = database.Write(kRecordIndex, record)) return failed;
  // Setting a damaged file aside never stops a recovery.
  for (std::string_view name : {kJobsFile, kStepsFile}) {
    const std::string from = DataFile(name);
    if (IsRegularFile(fs_, from)) (void)KeepUnderSecondName(fs_, from, from + DamagedSuffix(n));
  }
  return database.Commit();
}

std::int32_t QueueDatabase::JobNumberStore(bool save) {
  if (job_number_ >= kLastJobNumber) job_number_ = 0;
  if (!save) return LoadJobNumber(tables_.settings(), fs_, folder_);
  SaveJobNumber(tables_.settings(), fs_, folder_, job_number_);
  return 0;
}

std::optional<std::int32_t> QueueDatabase::TakeNextJobNumber() {
  const std::vector<std::int32_t> taken = ReserveJobNumbers(1);
  if (taken.empty()) return std::nullopt;
  return taken.front();
}

std::vector<std::int32_t> QueueDatabase::ReserveJobNumbers(int count) {
  if (count <= 0) return {};
  const std::int32_t before = job_number_;
  std::vector<std::int32_t> numbers;
  for (int n = 0; n < count; ++n) {
    if (job_number_ >= kLastJobNumber) job_number_ = 0;
    numbers.push_back(++job_number_);
  }
  if (job_number_ >= kLastJobNumber) job_number_ = 0;
  if (!SaveJobNumber(tables_.settings(), fs_, folder_, job_number_)) {
    // Not handed out: after a restart the same numbers would come again.
    job_number_ = before;
    return {};
  }
  return numbers;
}

bool QueueDatabase::RaiseJobNumberTo(std::int32_t number) {
  if (number <= job_number_ || number > kLastJobNumber) return true;
  const std::int32_t before = job_number_;
  // After the last number the count stands at 0, as TakeNextJobNumber leaves it.
  job_number_ = number >= kLastJobNumber ? 0 : number;
  if (SaveJobNumber(tables_.settings(), fs_, folder_, job_number_)) return true;
  job_number_ = before;
  return false;
}

void QueueDatabase::ReleaseJobNumbers(const std::vector<std::int32_t>& numbers) {
  if (numbers.empty()) return;
  // After the last number the count stands at 0, as TakeNextJobNumber leaves it.
  const std::int32_t last = numbers.back() >= kLastJobNumber ? 0 : numbers.back();
  if (job_number_ != last) return;
  job_number_ = numbers.front() - 1;
}

}  // namespace vx
