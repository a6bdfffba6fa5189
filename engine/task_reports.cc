/*
 * Writes a task's report, info file and active marker into its run folder, and keeps one open
 * report file per runner slot. Callers get a bool or nothing: failures of files, folders and rows
 * are turned into log text here. A run calls OpenActiveReport first, which copies the task report
 * into the slot's file; events then go into that file, CopySlotFileToReport brings it back, and
 * CloseActiveReport comes last because the copy reads through the open descriptor. The slots'
 * files are shared state held by RunnerSlots, while the faults already logged are kept in this
 * object.
 */
#include "engine/task_reports.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "store/task_rows.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

// New files get what the run folder's default ACL allows.
constexpr mode_t kFileMode = 0666;
// A report larger than this is not copied into the active report.
constexpr std::uint64_t kMaxReportBytes = 256ull << 20;

// Why a run-folder file could not be written, none when it was. The file
// layer's errno, the run folder's refusal and an unreadable row all end as
// the text of one log line, so no number is carried.
using Failure = std::optional<std::string>;

// The failure of a file-layer call; none when it succeeded.
Failure FailureOf(const FsStatus& status) {
  if (status.ok()) return std::nullopt;
  return status.message;
}

FsStatus Errno(std::string_view what) {
  // Saved before the strings are built, since an allocation may change errno.
  const int error = errno;
  return {error, std::string(what) + ": " + std::strerror(error)};
}

// A plain file name: one path level, not "." or "..".
bool PlainName(std::string_view name) {
  // A zero byte would end the name early in a system call that takes a C string. Empty text
  // passes, but ReportPath has added ".txt" before it asks.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name != "." && name != "..";
}

// Writes at a given offset and leaves the descriptor's own position alone. A short write goes on
// with the rest: if 10 of 25 bytes reach offset 100, the other 15 go to 110. A signal before any
// byte was written just repeats the call.
FsStatus WriteAll(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

}  // namespace

// With the root "/q", "/q/a/b/" gives "a/b". On false *rel is left as it was.
bool QueueRelative(const QueueFs& fs, std::string_view path, std::string* rel) {
  const std::string& root = fs.root_path();
  // The character after the root must be a slash, or "/q2/a" would count as lying below "/q". The
  // size test comes first, so that this character exists.
  if (root.empty() || path.size() <= root.size() || path.substr(0, root.size()) != root ||
      path[root.size()] != '/') {
    return false;
  }
  std::string_view rest = path.substr(root.size() + 1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return false;
  *rel = std::string(rest);
  return true;
}

// Keeps references only, so all six objects must outlive this one.
TaskReports::TaskReports(QueueFs& fs, const QueueTables& tables, const ResourceClasses& classes,
                         RunnerSlots& slots, const Clock& clock, ServerLog& log)
    : fs_(fs), tables_(tables), classes_(classes), slots_(slots), clock_(clock), log_(log) {}

// Tries the current root first and the former ones after it. The returned root and *rel belong
// together: a path relative to a former root means another folder under fs_. A missing task row
// ends in *why, so callers need no handler for this call.
QueueFs* TaskReports::RunFolder(std::string_view task_key, std::string* rel,
                                std::string* why) const {
  try {
    const std::string rf = TaskRowReader(tables_, task_key).RunFolder();
    if (QueueRelative(fs_, rf, rel)) return &fs_;
    if (roots_ != nullptr) {
      QueueFs* former = roots_->RootOf(rf, rel);
      // An empty *rel would be the former root itself, which is no run folder.
      if (former != nullptr && former != &fs_ && !rel->empty()) return former;
    }
    *why = "The run folder is not below the queue folder: " + EscapeForLog(rf);
  } catch (const VxError& e) {
    *why = e.description();
  }
  return nullptr;
}

// Must be called after successes too, as these clear the entry. The failures A, A, B, A log A, B
// and A: just the last text is remembered, so a changed reason is reported at once.
void TaskReports::LogOnce(std::string_view task_key, std::string_view file, bool ok,
                          std::string_view text) {
  // The line feed ends the task key; ForgetGoneTasks cuts the key there again.
  const std::string key = std::string(task_key) + "\n" + std::string(file);
  const auto known = logged_faults_.find(key);
  if (ok) {
    if (known != logged_faults_.end()) logged_faults_.erase(known);
    return;
  }
  if (known != logged_faults_.end() && known->second == text) return;
  log_.Log(text);
  logged_faults_.insert_or_assign(key, std::string(text));
}

// The name "job7" gives "job7.txt", or "Active-job7.txt" for the active report. It raises for a
// missing row or a name with a slash, so it has to be called inside a try block.
std::string TaskReports::ReportPath(std::string_view run_folder, std::string_view task_key,
                                    bool active) const {
  const std::string name = TaskRowReader(tables_, task_key).ReportName() + ".txt";
  if (!PlainName(name)) {
    throw VxError(kErrPathFileAccess, "TaskReports",
                  "The report file name is not a plain name: " + EscapeForLog(name));
  }
  return std::string(run_folder) + "/" + (active ? "Active-" : "") + name;
}

void TaskReports::ForgetGoneTasks() {
  // Besides keeping the map small, this lets a later task with the same key have its first failure
  // logged.
  std::erase_if(logged_faults_, [this](const auto& fault) {
    const std::string_view key = fault.first;
    return !tables_.TaskTable().HasRow(key.substr(0, key.find('\n')));
  });
}

bool TaskReports::WriteTaskReport(std::string_view task_key, std::string_view event, bool is_step,
                                  std::string_view text, int slot, std::int32_t position) {
  if (text.empty() && event == kEventData) return true;
  std::string block;
  try {
    block = BuildReportBlock(tables_, classes_, task_key, event, is_step, text, clock_.Now());
  } catch (const VxError& e) {
    log_.Log("Error occurred while gethering data for report!\n" + e.description());
    return false;
  }
  // An event without a block returns false with no log line, so false alone does not prove a
  // failure.
  if (block.empty()) return false;
  if (slot < 0) return AppendToReportFile(block, task_key);
  return WriteSlotText(block, slot, position);
}

bool TaskReports::AppendToReportFile(std::string_view block, std::string_view task_key) {
  std::string folder;
  std::string why;
  Failure failure;
  if (QueueFs* root = RunFolder(task_key, &folder, &why); root == nullptr) {
    failure = why;
  } else {
    try {
      // The CR LF between blocks is added just here; blocks written into a slot's file go in
      // without it.
      failure = FailureOf(root->AppendFile(ReportPath(folder, task_key, false),
                                           std::string(block) + "\r\n", kFileMode));
    } catch (const VxError& e) {
      failure = e.description();
    }
  }
  // Called on success as well, to clear the remembered fault; the text is ignored then.
  LogOnce(task_key, "report", !failure,
          std::string(task_key) + "\nError occurred while writing to task report!\n" +
              failure.value_or(""));
  return !failure;
}

// The position counts from 1, so position 1 writes at offset 0. -1 means the end of the file,
// while 0 and anything below -1 are refused before a negative offset can reach the write.
bool TaskReports::WriteSlotText(std::string_view block, int slot, std::int32_t position) {
  FsStatus status;
  const SlotReportFile* file = slots_.FindReportFile(slot);
  // A slot can exist without an open file, for instance after CloseActiveReport.
  if (file == nullptr || !file->fd) {
    status = {EBADF, "Bad file number"};
  } else {
    off_t offset = position - 1;
    if (position == -1) {
      offset = ::lseek(file->fd.get(), 0, SEEK_END);
      if (offset < 0) status = Errno("seek");
    } else if (position < 1) {
      status = {EINVAL, "Bad record number"};
    }
    if (status.ok()) status = WriteAll(file->fd.get(), block, offset);
  }
  if (status.ok()) return true;
  // The block goes into the log too, so its text is not lost with the failed write.
  log_.Log("Error occurred while writing to active report!\n" + std::string(block) + "\n" +
           status.message);
  return false;
}

void TaskReports::WriteRunEvent(std::string_view task_key, std::string_view event,
                                std::string_view text, std::int32_t step_no, int slot) {
  // A step number alone does not make a step event: "Data" with step 2 still carries its text.
  // "Running" with step 2 passes "2" as the body, which StepBlock turns into the row key.
  const bool is_step = step_no > 0 && event != kEventData;
  const std::string body = is_step ? std::to_string(step_no) : std::string(text);
  (void)WriteTaskReport(task_key, event, is_step, body, slot, -1);
}

// Reads through the slot's open descriptor, so it has to run before CloseActiveReport. The task
// report is replaced only after the whole read succeeded; a failed read leaves the old one in
// place.
void TaskReports::CopySlotFileToReport(int slot, std::string_view task_key) {
  Failure failure;
  std::string folder;
  std::string why;
  try {
    const SlotReportFile* file = slots_.FindReportFile(slot);
    std::string content;
    if (file == nullptr || !file->fd) {
      failure = "Bad file number";
    } else if (QueueFs* root = RunFolder(task_key, &folder, &why); root == nullptr) {
      failure = why;
    } else if (failure = FailureOf(root->ReadOpenFile(
                   file->fd.get(), ReportPath(folder, task_key, true), &content));
               !failure) {
      failure = FailureOf(
          root->ReplaceFile(ReportPath(folder, task_key, false), content + "\r\n", kFileMode));
    }
  } catch (const VxError& e) {
    failure = e.description();
  }
  if (!failure) return;
  log_.Log(std::string(task_key) + "\r\nError occurred while copying task report!\r\n" + *failure);
}

bool TaskReports::OpenActiveReport(int slot, std::string_view task_key) {
  Failure failure;
  std::string folder;
  std::string why;
  SlotReportFile* file = slots_.FindReportFile(slot);
  if (file != nullptr) {
    // The slot's former file is let go before anything can fail, so a failed open leaves the slot
    // empty and later writes cannot land in another task's report.
    file->fd.reset();
    file->task_key.clear();
  }
  try {
    if (file == nullptr) {
      failure = "Bad file number";
    } else if (QueueFs* root = RunFolder(task_key, &folder, &why); root == nullptr) {
      failure = why;
    } else {
      std::string content;
      InputFileInfo info;
      FsStatus status =
          root->ReadFile(ReportPath(folder, task_key, false), kMaxReportBytes, &content, &info);
      // A report that a user deleted must not stop the run: it starts anew.
      if (status.error == ENOENT) status = {};
      const std::string active = ReportPath(folder, task_key, true);
      // Each step runs only if the one before succeeded. The file is opened after it was replaced,
      // so the lock is held on the new content, and the slot gets its task key last, once the file
      // is really open.
      if (status.ok()) status = root->ReplaceFile(active, content, kFileMode);
      if (status.ok()) status = root->OpenLockedFile(active, &file->fd);
      if (status.ok()) file->task_key = std::string(task_key);
      failure = FailureOf(status);
    }
  } catch (const VxError& e) {
    failure = e.description();
  }
  if (!failure) return true;
  log_.Log(std::string(task_key) + "\nError occurred while opening active report!\n" + *failure);
  return false;
}

void TaskReports::CloseActiveReport(int slot) {
  // No such slot holds nothing to close.
  if (SlotReportFile* file = slots_.FindReportFile(slot); file != nullptr) {
    // Calling this twice does no harm. Later writes to the slot fail with "Bad file number" until
    // it is opened again.
    file->fd.reset();
    file->task_key.clear();
  }
}

bool TaskReports::WriteTaskInfoFile(std::string_view task_key) {
  Failure failure;
  std::string folder;
  std::string why;
  try {
    // Built inside the try block, so a missing row or unreadable figure becomes the same kind of
    // failure as a refused write, and LogOnce keeps it from being logged at every tick.
    const std::string content = BuildInfoFile(tables_, task_key);
    if (QueueFs* root = RunFolder(task_key, &folder, &why); root == nullptr) {
      failure = why;
    } else {
      // Only shown, and rewritten for every running task at every monitor
      // tick: syncing it would cost the tick two disk flushes per task.
      failure = FailureOf(
          root->ReplaceFileUnsynced(folder + "/" + std::string(kInfoFileName), content, kFileMode));
    }
  } catch (const VxError& e) {
    failure = e.description();
  }
  LogOnce(task_key, kInfoFileName, !failure,
          "Error occurred while writing task info file! (" + std::string(task_key) + ")\n" +
              failure.value_or(""));
  return !failure;
}

// Needs no try block of its own: RunFolder catches an unreadable row, and the fixed name does not
// go through ReportPath.
bool TaskReports::WriteActiveMarker(std::string_view task_key) {
  std::string folder;
  std::string why;
  Failure failure;
  if (QueueFs* root = RunFolder(task_key, &folder, &why); root == nullptr) {
    failure = why;
  } else {
    // The file is replaced whole, so writing the marker again leaves one line, not two.
    failure = FailureOf(root->ReplaceFile(folder + "/" + std::string(kActiveMarkerName),
                                          std::string(kActiveMarkerText) + "\r\n", kFileMode));
  }
  if (!failure) return true;
  log_.Log(std::string(task_key) + "\nError occurred while writing the active marker!\n" +
           *failure);
  return false;
}

}  // namespace vx::engine
