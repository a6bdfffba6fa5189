#include "engine/input_scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/queue_folders.h"
#include "engine/taken_record.h"
#include "platform/ascii.h"
#include "platform/owned_fd.h"
#include "platform/path.h"
#include "store/task_rows.h"
#include "store/value_formats.h"

namespace vx::engine {
namespace {

constexpr std::string_view kTakenPrefix = ".taken-";
constexpr std::string_view kTaskFileSuffix = ".vxf";
constexpr std::size_t kNumberDigits = 6;

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The task number a task key begins with: six digits before the first "-".
std::optional<std::int32_t> KeyNumber(std::string_view task_key) {
  const std::string_view digits = task_key.substr(0, kNumberDigits);
  if (digits.size() != kNumberDigits || !AllDigits(digits)) return std::nullopt;
  if (task_key.size() > kNumberDigits && task_key[kNumberDigits] != '-') return std::nullopt;
  return std::stoi(std::string(digits));
}

std::string Quoted(std::string_view rel) { return "\"" + EscapeForLog(rel) + "\""; }

void Log(InputScanContext& ctx, const std::string& message) {
  if (ctx.log != nullptr) ctx.log->Log(message);
}

// Runs one step of a scan on its own: an error is logged and the scan goes on.
template <typename Step>
bool Guarded(InputScanContext& ctx, std::string_view what, Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    Log(ctx, "Error occurred while " + std::string(what) + ": " + error.what());
  }
  return false;
}

// Reads the record of taken names unless it was read already. Its numbers
// stay recorded until a start-up has dealt with their files.
FsStatus LoadTakenRecord(InputScanContext& ctx) {
  if (ctx.recorded) return {};
  std::set<std::int32_t> numbers;
  if (FsStatus read = ReadTakenRecord(ctx.submission.fs, &numbers); !read.ok()) return read;
  ctx.unsettled = numbers;
  ctx.recorded = std::move(numbers);
  return {};
}

// The numbers of the taken files the server still has: kept, pending, or
// not yet dealt with by a start-up.
std::set<std::int32_t> NumbersInUse(const InputScanContext& ctx) {
  std::set<std::int32_t> numbers = ctx.unsettled;
  for (const auto& [name, kept] : ctx.kept) {
    if (kept.number) numbers.insert(*kept.number);
  }
  for (const std::string& name : ctx.pending) {
    if (const std::optional<std::int32_t> number = TakenFileNumber(name)) numbers.insert(*number);
  }
  return numbers;
}

// Adds numbers to the record of taken names, synced, before any file may
// take a name holding one of them. A write that failed may still have
// reached the disk (its rename done, its folder's sync failed): its numbers
// count as recorded either way, until a later write drops them.
FsStatus RecordNumbers(InputScanContext& ctx, const std::vector<std::int32_t>& numbers) {
  if (FsStatus loaded = LoadTakenRecord(ctx); !loaded.ok()) return loaded;
  std::set<std::int32_t> record = *ctx.recorded;
  record.insert(numbers.begin(), numbers.end());
  if (record == *ctx.recorded) return {};
  FsStatus written = WriteTakenRecord(ctx.submission.fs, record);
  ctx.recorded = std::move(record);
  return written;
}

// Drops from the record the numbers no taken file of the server holds. A
// record that cannot be rewritten keeps them until the next try, logged
// once per cause; none of them goes back to the task counter meanwhile
// (GiveBackUnused). True when the record holds no number beyond those in
// use.
bool TrimTakenRecord(InputScanContext& ctx) {
  if (!ctx.recorded) return false;
  const std::set<std::int32_t> in_use = NumbersInUse(ctx);
  std::set<std::int32_t> record;
  std::ranges::set_intersection(*ctx.recorded, in_use, std::inserter(record, record.end()));
  if (record == *ctx.recorded) return true;
  const FsStatus written = WriteTakenRecord(ctx.submission.fs, record);
  if (!written.ok()) {
    if (std::exchange(ctx.record_fault, written.message) != written.message) {
      Log(ctx, "The record of taken task files could not be rewritten: " + written.message +
                   "\r\nIts numbers stay recorded.");
    }
    return false;
  }
  ctx.record_fault.clear();
  ctx.recorded = std::move(record);
  return true;
}

// Makes the input file of a queued task its write-ahead record: renamed to
// the dot-name holding the task's number (the submission did so already
// unless it could not), deleted after the next save. A file that cannot be
// renamed keeps its name and is deleted after the save as well; the scan
// passes over it meanwhile (it is pending), so it never gives a second task.
// The name the file is pending under; "" when it is gone.
std::string RecordTaken(InputScanContext& ctx, const std::string& name,
                        const std::string& task_key) {
  const std::string from = JoinPath(kInputFolderName, name);
  const std::optional<std::int32_t> number = KeyNumber(task_key);
  FsStatus renamed{EINVAL, "the task key \"" + EscapeForLog(task_key) + "\" holds no task number"};
  std::string taken;
  if (number) {
    taken = TakenFileName(*number);
    renamed = ctx.submission.fs.Rename(from, JoinPath(kInputFolderName, taken));
  }
  if (renamed.ok()) {
    ctx.pending.push_back(taken);
    return taken;
  }
  // Gone already (its owner took it back after it was read): the task
  // stands, and nothing is left to delete.
  if (renamed.error == ENOENT) return "";
  Log(ctx, "The task file " + Quoted(from) + " was submitted as task " + EscapeForLog(task_key) +
               " but could not be renamed: " + renamed.message +
               "\r\nIt is deleted once the queue database is saved.");
  ctx.pending.push_back(name);
  return name;
}

// Saves the queue database when a task was queued or taken files are
// pending, then deletes the pending files. Files whose task may be missing
// from the saved database (the save failed) stay for the next save; a file
// that could not be deleted is tried again after the next save.
void SaveThenDeleteTaken(InputScanContext& ctx, bool queued) {
  if (!queued && ctx.pending.empty()) return;
  bool saved = false;
  Guarded(ctx, "saving the queue database", [&] { saved = ctx.save->SaveQueueDatabase(); });
  if (!saved) return;
  // The server can write again: the kept files are tried at the next scan.
  for (auto& [name, kept] : ctx.kept) kept.retry_at = std::chrono::steady_clock::time_point{};
  std::vector<std::string> kept;
  for (std::string& name : ctx.pending) {
    const std::string rel = JoinPath(kInputFolderName, name);
    const FsStatus removed = ctx.submission.fs.Remove(rel);
    if (removed.ok() || removed.error == ENOENT) continue;
    Log(ctx, "The taken task file " + Quoted(rel) + " could not be deleted: " + removed.message);
    kept.push_back(std::move(name));
  }
  ctx.pending = std::move(kept);
  // The deleted files' numbers leave the record; a failure (logged) is
  // tried again.
  TrimTakenRecord(ctx);
}

// Deletes the links, FIFOs and other special entries of the input folder:
// no client hands in a task that way, and a reader could be led out of the
// queue or made to wait. Each is logged; at most kMaxTaskFilesPerScan per scan.
void RemoveSpecialEntries(InputScanContext& ctx, const std::vector<FolderEntry>& entries) {
  int removed_count = 0;
  for (const FolderEntry& entry : entries) {
    if (entry.type != EntryType::kLink && entry.type != EntryType::kOther) continue;
    if (++removed_count > kMaxTaskFilesPerScan) return;
    const std::string rel = JoinPath(kInputFolderName, entry.name);
    const std::string path = Quoted(JoinPath(ctx.submission.fs.root_path(), rel));
    const FsStatus removed = ctx.submission.fs.Remove(rel);
    if (removed.error == ENOENT) continue;
    const std::string what = entry.type == EntryType::kLink
                                 ? " is a symbolic link; it was deleted without being followed."
                                 : " is not a regular file; it was deleted unread.";
    Log(ctx, "The input folder entry " + path +
                 (removed.ok() ? what
                               : what.substr(0, what.find(';')) +
                                     "; it could not be deleted: " + removed.message));
  }
}

// The regular files of the input folder, in byte order of their names,
// after its special entries were deleted; nothing (logged) when the folder
// cannot be listed.
std::optional<std::vector<FolderEntry>> InputFiles(InputScanContext& ctx) {
  std::vector<FolderEntry> entries;
  const FsStatus listed = ctx.submission.fs.List(kInputFolderName, &entries);
  if (!listed.ok()) {
    Log(ctx, "The input folder cannot be listed: " + listed.message);
    return std::nullopt;
  }
  RemoveSpecialEntries(ctx, entries);
  std::erase_if(entries, [](const FolderEntry& entry) { return entry.type != EntryType::kFile; });
  return entries;
}

// Keeps a file (name as it was handed in, now kept_name) whose submission
// failed for a reason of the server's own, logging the cause once, with
// what the submission logged on the way (held), until it changes.
void RecordKept(InputScanContext& ctx, const std::string& name, const std::string& kept_name,
                const std::string& cause, const std::vector<std::string>& held = {}) {
  KeptFile& kept = ctx.kept[kept_name];
  if (kept.cause != cause) {
    const std::string path =
        JoinPath(ctx.submission.fs.root_path(), JoinPath(kInputFolderName, name));
    const std::string as = kept_name == name ? "" : " as " + Quoted(kept_name);
    std::string entry = "The task file " + Quoted(path) +
                        " could not be submitted; it stays in the input folder" + as +
                        " for a later scan.\r\n" + cause;
    for (const std::string& message : held) entry += "\r\n" + message;
    Log(ctx, entry);
  }
  kept.cause = cause;
  kept.number = TakenFileNumber(kept_name);
  kept.retry_at = std::chrono::steady_clock::now() + ctx.kept_retry;
}

// Holds the server log's entries back while it lives, when the context can.
class HeldEntries {
 public:
  explicit HeldEntries(ServerLogHold* hold) : hold_(hold) {
    if (hold_ != nullptr) hold_->HoldEntriesIn(&entries_);
  }
  ~HeldEntries() { End(); }
  HeldEntries(const HeldEntries&) = delete;
  HeldEntries& operator=(const HeldEntries&) = delete;
  // Ends the hold; the messages held, in the order they came.
  std::vector<std::string> Take() {
    End();
    return std::move(entries_);
  }

 private:
  void End() {
    if (hold_ != nullptr) std::exchange(hold_, nullptr)->HoldEntriesIn(nullptr);
  }

  ServerLogHold* hold_;
  std::vector<std::string> entries_;
};

// Logs each message as an entry of its own.
void LogEach(InputScanContext& ctx, const std::vector<std::string>& messages) {
  for (const std::string& message : messages) Log(ctx, message);
}

// Submits one input file (under number, when it is a taken file's own) and
// records it when it became a task or was kept. What the submission logs
// (its folders, reports and info file failing one by one on a full disk)
// belongs to a kept file's one entry, told again only when the cause
// changes; any other outcome logs it as it came.
SubmitOutcome SubmitAndRecord(InputScanContext& ctx, std::string_view name,
                              std::chrono::seconds quiet, std::optional<std::int32_t> number) {
  HeldEntries held(ctx.log_hold);
  SubmitOutcome outcome;
  try {
    outcome = SubmitTaskFile(ctx.submission, name, quiet, number, TakenFileName);
  } catch (...) {
    LogEach(ctx, held.Take());
    throw;
  }
  const std::vector<std::string> logged = held.Take();
  const std::string file(name);
  if (outcome.result == SubmitResult::kKept) {
    if (outcome.input_name != file) ctx.kept.erase(file);
    RecordKept(ctx, file, outcome.input_name, outcome.cause, logged);
    return outcome;
  }
  LogEach(ctx, logged);
  if (outcome.result != SubmitResult::kNotReady) ctx.kept.erase(file);
  if (outcome.result == SubmitResult::kQueued) {
    SubmitOutcome taken = outcome;
    taken.input_name = RecordTaken(ctx, outcome.input_name, outcome.task_key);
    return taken;
  }
  return outcome;
}

// True when a kept file's wait is over.
bool KeptFileDue(const KeptFile& kept) { return std::chrono::steady_clock::now() >= kept.retry_at; }

// Forgets the kept files that have left the input folder.
void ForgetGoneKeptFiles(InputScanContext& ctx, const std::vector<FolderEntry>& files) {
  std::unordered_set<std::string> present;
  for (const FolderEntry& file : files) present.insert(file.name);
  std::erase_if(ctx.kept, [&](const auto& kept) { return !present.contains(kept.first); });
}

// A file the scan takes: its name, the number a kept taken file is tried
// again under, and how long it must have been quiet.
struct ScanFile {
  std::string name;
  std::optional<std::int32_t> number;
  std::chrono::seconds quiet;
};

// The files of the listing this scan takes, in name order, at most
// kMaxTaskFilesPerScan: task files not pending and quiet, and kept files
// whose wait is over.
std::vector<ScanFile> FilesToTake(const InputScanContext& ctx,
                                  const std::vector<FolderEntry>& files) {
  // A file renamed earlier keeps its name only when its rename failed; it
  // already has its task.
  const std::unordered_set<std::string> pending(ctx.pending.begin(), ctx.pending.end());
  std::vector<ScanFile> take;
  for (const FolderEntry& file : files) {
    if (take.size() >= static_cast<std::size_t>(kMaxTaskFilesPerScan)) break;
    // A kept taken file is tried again under its own number.
    std::optional<std::int32_t> number;
    if (const auto kept = ctx.kept.find(file.name); kept != ctx.kept.end()) {
      if (!KeptFileDue(kept->second)) continue;
      number = kept->second.number;
    } else if (!IsTaskFileName(file.name) || pending.contains(file.name)) {
      continue;
    }
    // Still being written: neither read nor counted, so that files in
    // writing cannot hold back the finished ones behind them. A taken
    // name is the server's own and written already.
    const std::chrono::seconds quiet = number ? std::chrono::seconds(0) : ctx.quiet;
    if (ChangedWithin(file.changed, quiet)) continue;
    take.push_back({file.name, number, quiet});
  }
  return take;
}

// Deletes whatever holds the taken name of a number just reserved and
// recorded: no file of the server can hold it yet, so a client made it, and
// a folder there would keep the task file from taking the name. A folder
// goes with what it holds, links unfollowed. Logged.
void ClearTakenName(InputScanContext& ctx, std::int32_t number) {
  const std::string rel = JoinPath(kInputFolderName, TakenFileName(number));
  FolderEntry entry;
  const FsStatus found = ctx.submission.fs.Inspect(rel, &entry);
  if (found.error == ENOENT) return;
  const std::string path = Quoted(JoinPath(ctx.submission.fs.root_path(), rel));
  const std::string what = " held the taken name of task number " +
                           FormatZeroPadded(number, kNumberDigits) +
                           " before the server gave it; it ";
  if (!found.ok()) {
    Log(ctx, "The input folder entry " + path + what + "could not be deleted: " + found.message);
    return;
  }
  const FsStatus removed = entry.type == EntryType::kFolder ? ctx.submission.fs.RemoveTree(rel)
                                                            : ctx.submission.fs.Remove(rel);
  if (removed.error == ENOENT) return;
  Log(ctx, "The input folder entry " + path + what +
               (removed.ok() ? "was deleted." : "could not be deleted: " + removed.message));
}

// The task numbers reserved for one scan (or one explicit submission),
// stored and recorded as numbers taken names may hold before the first is
// handed out, then handed out in turn without a store each. Once they are
// used up, or when the reservation failed, it gives what the failure would
// have given each submission (no number, or the fault raised again).
// Nothing is reserved until Reserve, or until the first number is asked
// for: a submission that ends before it needs a number (no file, a file in
// writing, a refused one) stores and writes nothing.
class ReservedNumbers final : public JobNumberSource {
 public:
  ReservedNumbers(InputScanContext& ctx, int count)
      : ctx_(ctx), source_(*ctx.submission.numbers), count_(count) {}
  // Reserves, stores and records the numbers, once. The record is written
  // synced, so it must not run inside a sync batch.
  void Reserve() {
    if (std::exchange(reserved_, true) || count_ <= 0) return;
    try {
      // A counter behind the taken files (the start-up could not move it,
      // or the queue root changed) would hand out a number one of them
      // holds.
      if (const FsStatus loaded = LoadTakenRecord(ctx_); !loaded.ok()) {
        fault_ = "The record of taken task files could not be read: " + loaded.message;
        return;
      }
      const std::set<std::int32_t> in_use = NumbersInUse(ctx_);
      if (!in_use.empty() && !source_.RaiseJobNumberTo(*in_use.rbegin())) {
        fault_ = "The task number could not be moved past the taken task files: up to " +
                 FormatZeroPadded(*in_use.rbegin(), kNumberDigits) + ".";
        return;
      }
      numbers_ = source_.ReserveJobNumbers(count_);
    } catch (const std::exception& error) {
      fault_ = error.what();
      return;
    }
    if (numbers_.empty()) return;
    const FsStatus recorded = RecordNumbers(ctx_, numbers_);
    if (recorded.ok()) {
      for (const std::int32_t number : numbers_) ClearTakenName(ctx_, number);
      return;
    }
    // A name the record does not hold would be refused after a crash: no
    // file may take one. Numbers whose write failed may be on the disk's
    // record: they go back only once a later write drops them
    // (GiveBackUnused); a record that could not be read holds none of them.
    fault_ = std::string("The record of taken task files could not be ") +
             (ctx_.recorded ? "written: " : "read: ") + recorded.message;
    if (ctx_.recorded) return;
    source_.ReleaseJobNumbers(numbers_);
    numbers_.clear();
  }
  std::optional<std::int32_t> TakeNextJobNumber() override {
    Reserve();
    if (fault_) throw std::runtime_error(*fault_);
    if (next_ == numbers_.size()) return std::nullopt;
    return numbers_[next_++];
  }
  // Gives the numbers not handed out back to the source once the record
  // holds none of them; else they stay used.
  void GiveBackUnused() {
    if (next_ == numbers_.size()) return;
    const std::vector<std::int32_t> unused(numbers_.begin() + static_cast<std::ptrdiff_t>(next_),
                                           numbers_.end());
    if (!TrimTakenRecord(ctx_) ||
        std::ranges::any_of(unused, [&](std::int32_t n) { return ctx_.recorded->contains(n); })) {
      return;
    }
    source_.ReleaseJobNumbers(unused);
    numbers_.resize(next_);
  }

 private:
  InputScanContext& ctx_;
  JobNumberSource& source_;
  int count_;
  bool reserved_ = false;
  std::vector<std::int32_t> numbers_;
  std::size_t next_ = 0;
  std::optional<std::string> fault_;
};

// Gives the submission the scan's reserved numbers while it lives.
class ScanNumbers {
 public:
  ScanNumbers(SubmissionContext& submission, JobNumberSource* numbers)
      : submission_(submission), saved_(std::exchange(submission.numbers, numbers)) {}
  ~ScanNumbers() { submission_.numbers = saved_; }
  ScanNumbers(const ScanNumbers&) = delete;
  ScanNumbers& operator=(const ScanNumbers&) = delete;

 private:
  SubmissionContext& submission_;
  JobNumberSource* saved_;
};

// Keeps the queue's sync batch open while it lives. A scope left by a fault
// that the scan does not know still syncs what was written.
class SyncBatchScope {
 public:
  explicit SyncBatchScope(QueueFs& fs) : fs_(fs) { fs_.BeginSyncBatch(); }
  ~SyncBatchScope() {
    if (open_) (void)fs_.CommitSyncBatch();
  }
  SyncBatchScope(const SyncBatchScope&) = delete;
  SyncBatchScope& operator=(const SyncBatchScope&) = delete;
  // Syncs the batch; its first failure.
  FsStatus Commit() {
    open_ = false;
    return fs_.CommitSyncBatch();
  }

 private:
  QueueFs& fs_;
  bool open_ = true;
};

// A task this scan queued and the names of its file: as handed in, and as
// it is pending now ("" when it is gone).
struct QueuedFile {
  std::string name;
  std::string pending_name;
  std::string task_key;
};

// Takes back the tasks of a scan whose files could not be made durable:
// each task goes, and its file, the record of the task, is kept for a later
// scan under its number. A task whose file is gone stands.
void WithdrawQueued(InputScanContext& ctx, const std::vector<QueuedFile>& queued,
                    const FsStatus& failure) {
  const std::string cause = "What its submission wrote could not be synced: " + failure.message;
  for (const QueuedFile& file : queued) {
    const auto pending = std::find(ctx.pending.begin(), ctx.pending.end(), file.pending_name);
    if (file.pending_name.empty() || pending == ctx.pending.end()) continue;
    Guarded(ctx, "taking back task " + EscapeForLog(file.task_key), [&] {
      const std::string stays = WithdrawSubmission(ctx.submission, file.task_key);
      ctx.pending.erase(pending);
      RecordKept(ctx, file.name, file.pending_name, cause + stays);
    });
  }
  if (ctx.submission.folders.view != nullptr) ctx.submission.folders.view->LoadTree();
}

// Submits the scan's files with the numbers reserved for them, under one
// sync batch that is committed before the caller saves; *queued when a task
// was queued. False when the batch could not be synced: its tasks were
// taken back, and nothing may be saved.
bool SubmitScanFiles(InputScanContext& ctx, const std::vector<ScanFile>& take, bool* queued) {
  if (take.empty()) return true;
  const auto needs_number = [](const ScanFile& file) { return !file.number; };
  // Reserved, stored and recorded before the first file is renamed and the
  // first folder exists, outside the batch: a restart never hands out a
  // number whose run folder was made, nor refuses a name the scan gave.
  ReservedNumbers numbers(ctx,
                          static_cast<int>(std::count_if(take.begin(), take.end(), needs_number)));
  numbers.Reserve();
  const ScanNumbers scan_numbers(ctx.submission, &numbers);
  std::vector<QueuedFile> queued_now;
  SyncBatchScope batch(ctx.submission.fs);
  for (const ScanFile& file : take) {
    Guarded(ctx, "submitting " + Quoted(file.name), [&] {
      const SubmitOutcome outcome = SubmitAndRecord(ctx, file.name, file.quiet, file.number);
      if (outcome.result == SubmitResult::kQueued) {
        queued_now.push_back({file.name, outcome.input_name, outcome.task_key});
      }
    });
  }
  const FsStatus synced = batch.Commit();
  if (!synced.ok()) WithdrawQueued(ctx, queued_now, synced);
  // Before the save stores the task number: what no file took goes back.
  numbers.GiveBackUnused();
  if (!synced.ok()) return false;
  *queued = !queued_now.empty();
  return true;
}

// Deletes at start-up a taken file whose task was saved before the file
// could be deleted, logged.
void DeleteSavedTakenFile(InputScanContext& ctx, const std::string& name) {
  const std::string rel = JoinPath(kInputFolderName, name);
  const FsStatus removed = ctx.submission.fs.Remove(rel);
  if (removed.error == ENOENT) return;
  Log(ctx, "The taken task file " + Quoted(rel) +
               (removed.ok() ? " was deleted: its task is in the saved queue."
                             : " could not be deleted: " + removed.message));
}

// Deletes at start-up the folders under taken names, with what they hold,
// links unfollowed: the server takes only files, so a client made them.
// Logged, each.
void RemoveTakenNameFolders(InputScanContext& ctx) {
  std::vector<FolderEntry> entries;
  if (!ctx.submission.fs.List(kInputFolderName, &entries).ok()) return;  // InputFiles logs it
  for (const FolderEntry& entry : entries) {
    if (entry.type != EntryType::kFolder || !TakenFileNumber(entry.name)) continue;
    const std::string rel = JoinPath(kInputFolderName, entry.name);
    const FsStatus removed = ctx.submission.fs.RemoveTree(rel);
    if (removed.error == ENOENT) continue;
    Log(ctx, "The input folder entry " + Quoted(JoinPath(ctx.submission.fs.root_path(), rel)) +
                 " is a folder under a taken name; it " +
                 (removed.ok() ? "was deleted with what it held."
                               : "could not be deleted: " + removed.message));
  }
}

// Sets aside the taken files a server from before the record of taken
// names left (there is no record at all): none can be told from a file a
// client made, so none is submitted, and none is the server's to delete.
// Each is renamed to ".unrecorded-NNNNNN.vxf", a dot-name the server leaves
// alone; one entry names them all.
void SetAsideUnrecordedFiles(InputScanContext& ctx, const std::vector<FolderEntry>& files) {
  std::string names;
  std::string failures;
  for (const FolderEntry& file : files) {
    const std::optional<std::int32_t> number = TakenFileNumber(file.name);
    if (!number) continue;
    const std::string aside = ".unrecorded-" + FormatZeroPadded(*number, kNumberDigits) + ".vxf";
    names += (names.empty() ? "" : ", ") + Quoted(file.name);
    const FsStatus renamed = ctx.submission.fs.Rename(JoinPath(kInputFolderName, file.name),
                                                      JoinPath(kInputFolderName, aside));
    if (!renamed.ok()) failures += "\r\n" + Quoted(file.name) + " stays: " + renamed.message;
  }
  if (names.empty()) return;
  Log(ctx, "The taken task files " + names +
               " were left by a server that kept no record of taken names; they cannot be told "
               "from files a client made and are set aside in the input folder as "
               "\".unrecorded-NNNNNN.vxf\". An administrator submits one again by giving it a "
               "name ending in \".vxf\" when its task is not in the queue." +
               failures);
}

// Refuses a taken name that the record does not hold, as any refused task
// file: no task file was taken under it (a client made it), so no task and
// no task number come from it.
void RefuseUnrecordedName(InputScanContext& ctx, const std::string& name) {
  const std::string rel = JoinPath(kInputFolderName, name);
  Log(ctx, InvalidFileEntry(JoinPath(ctx.submission.fs.root_path(), rel)) +
               "Error #: 0 - The server took no task file under this name.");
  const FsStatus removed = ctx.submission.fs.Remove(rel);
  if (!removed.ok() && removed.error != ENOENT) {
    Log(ctx, "The taken task file " + Quoted(rel) + " could not be deleted: " + removed.message);
  }
}

}  // namespace

SubmitOutcome SubmitInputFile(InputScanContext& ctx, std::string_view name, uid_t caller) {
  // A file already taken and waiting for its save is no new task; a dot-name
  // or another kind of file is none at all.
  if (!IsTaskFileName(name) || name.find('/') != std::string_view::npos) return {};
  for (const std::string& pending : ctx.pending) {
    if (pending == name) return {};
  }
  // Only the file's owner can know that it is complete: anyone else's file
  // waits for its quiet period, as the scan would let it. Only the owner is
  // looked at here; the submission checks the file.
  OwnedFd fd;
  InputFileInfo info;
  const FsStatus opened = ctx.submission.fs.OpenInputFile(
      JoinPath(kInputFolderName, name), std::numeric_limits<std::uint64_t>::max(), &fd, &info);
  const std::chrono::seconds quiet =
      opened.ok() && info.owner == caller ? std::chrono::seconds(0) : ctx.quiet;
  fd.reset();
  const ScanLookups lookups(ctx.submission, ctx.lookups);
  // Reserved only once the file asks for its number, outside any batch.
  ReservedNumbers numbers(ctx, 1);
  const ScanNumbers scan_numbers(ctx.submission, &numbers);
  const SubmitOutcome outcome = SubmitAndRecord(ctx, name, quiet, std::nullopt);
  numbers.GiveBackUnused();
  return outcome;
}

std::string TakenFileName(std::int32_t task_number) {
  return std::string(kTakenPrefix) + FormatZeroPadded(task_number, kNumberDigits) +
         std::string(kTaskFileSuffix);
}

std::optional<std::int32_t> TakenFileNumber(std::string_view name) {
  if (name.size() != kTakenPrefix.size() + kNumberDigits + kTaskFileSuffix.size() ||
      !name.starts_with(kTakenPrefix) || !name.ends_with(kTaskFileSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kTakenPrefix.size(), kNumberDigits);
  if (!AllDigits(digits)) return std::nullopt;
  return std::stoi(std::string(digits));
}

bool IsTaskFileName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() <= kTaskFileSuffix.size()) return false;
  return AsciiEqualsNoCase(name.substr(name.size() - kTaskFileSuffix.size()), kTaskFileSuffix);
}

TickOutcome InputScanTick(InputScanContext& ctx) {
  if (ctx.in_tick) return TickOutcome::kSkipped;
  TickMark mark(ctx.in_tick);
  const ScanLookups lookups(ctx.submission, ctx.lookups);
  const std::optional<std::vector<FolderEntry>> files = InputFiles(ctx);
  bool queued = false;
  bool synced = true;
  if (files) {
    ForgetGoneKeptFiles(ctx, *files);
    synced = SubmitScanFiles(ctx, FilesToTake(ctx, *files), &queued);
  }
  if (ctx.requests != nullptr) {
    try {
      ctx.requests->ProcessRequests();
    } catch (const std::exception& error) {
      Log(ctx, std::string("Error occurred while checking for requests!\n") + error.what());
    }
  }
  // Without the sync no save: the files it left unsynced stay the record.
  if (synced) SaveThenDeleteTaken(ctx, queued);
  return files ? TickOutcome::kRan : TickOutcome::kFailed;
}

void ForgetQueueRoot(InputScanContext& ctx) {
  ctx.pending.clear();
  ctx.kept.clear();
  ctx.recorded.reset();
  ctx.unsettled.clear();
  ctx.record_fault.clear();
}

int RecoverTakenFiles(InputScanContext& ctx) {
  // Without the record no taken name can be told from a planted one.
  if (const FsStatus loaded = LoadTakenRecord(ctx); !loaded.ok()) {
    Log(ctx, "The record of taken task files cannot be read: " + loaded.message +
                 "\r\nThe taken task files wait for the next start.");
    return 0;
  }
  // Every recorded number must be at or below the stored counter, before
  // any new number is handed out.
  if (!ctx.recorded->empty() &&
      !ctx.submission.numbers->RaiseJobNumberTo(*ctx.recorded->rbegin())) {
    Log(ctx, "The task number could not be moved past the recorded taken task files: up to " +
                 FormatZeroPadded(*ctx.recorded->rbegin(), kNumberDigits) + ".");
  }
  const bool record_exists = ctx.submission.fs.FileExists(TakenRecordPath());
  RemoveTakenNameFolders(ctx);
  const std::optional<std::vector<FolderEntry>> files = InputFiles(ctx);
  if (!files) return 0;
  if (!record_exists) {
    SetAsideUnrecordedFiles(ctx, *files);
    return 0;
  }
  // The numbers of the loaded tasks, by key and by ID cell. Without all of
  // them a saved task could be submitted twice: the files wait for the next
  // start instead.
  std::unordered_set<std::int32_t> known;
  const bool read = Guarded(ctx, "reading the task numbers", [&] {
    const VxList& tasks = ctx.submission.tables.TaskTable();
    for (int row = 1; row <= tasks.RowCount(); ++row) {
      const std::string_view key = tasks.RowKeyAt(row);
      if (const std::optional<std::int32_t> number = KeyNumber(key)) known.insert(*number);
      const std::string id = TaskRowReader(ctx.submission.tables, key).Id();
      if (id.size() == kNumberDigits && AllDigits(id)) known.insert(std::stoi(id));
    }
  });
  if (!read) return 0;
  const ScanLookups lookups(ctx.submission, ctx.lookups);
  int resubmitted = 0;
  // The recorded numbers whose files reached no outcome: they stay recorded
  // for the next start, which tries them again.
  std::set<std::int32_t> unsettled;
  for (const FolderEntry& file : *files) {
    const std::optional<std::int32_t> number = TakenFileNumber(file.name);
    if (!number) continue;
    if (!ctx.recorded->contains(*number)) {
      RefuseUnrecordedName(ctx, file.name);
      continue;
    }
    if (known.contains(*number)) {
      DeleteSavedTakenFile(ctx, file.name);
      continue;
    }
    // Its task never reached the saved database: it is submitted again
    // under its own number, in place of what the interrupted submission made.
    const bool dealt_with = Guarded(ctx, "submitting " + Quoted(file.name) + " again", [&] {
      const SubmitOutcome outcome =
          SubmitAndRecord(ctx, file.name, std::chrono::seconds(0), number);
      if (outcome.result == SubmitResult::kQueued) ++resubmitted;
    });
    if (!dealt_with) unsettled.insert(*number);
  }
  // Every other recorded file has been dealt with: kept, pending or gone.
  ctx.unsettled = std::move(unsettled);
  SaveThenDeleteTaken(ctx, resubmitted > 0);
  // A failure is logged, and tried again after the next save.
  TrimTakenRecord(ctx);
  return resubmitted;
}

}  // namespace vx::engine
