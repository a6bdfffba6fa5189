#include "engine/leftover_files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "engine/queue_folders.h"
#include "platform/beneath.h"
#include "platform/path.h"
#include "store/task_rows.h"

namespace vx::engine {
namespace {

constexpr std::string_view kQueueTempPrefix = ".vxtmp-";  // QueueFs's temporary files
constexpr std::string_view kDataTempInfix = ".tmp.";      // TextFile's, in $Data
// The entry that names the deleted files lists at most this many.
constexpr std::size_t kMaxNamesLogged = 20;

bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// True while a process other than this one has the pid: its file may be
// in the middle of being written.
bool OtherProcessRuns(int pid) {
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The path below the queue root of an absolute path in it; "" for others.
std::string BelowRoot(const QueueFs& fs, std::string_view path) {
  const std::string prefix = fs.root_path() + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return "";
  std::string rel(path.substr(prefix.size()));
  while (rel.ends_with('/')) rel.pop_back();
  return IsPlainRelativePath(rel) ? rel : "";
}

// The folders to look in: the queue's own, and each loaded task's run
// folder with the task, account and domain folders above it.
std::set<std::string> FoldersToClean(const QueueFs& fs, const QueueTables& tables) {
  std::set<std::string> folders = {std::string(kDataFolderName), std::string(kJobQueueFolderName),
                                   std::string(kAnswerFolderName)};
  const VxList& tasks = tables.TaskTable();
  for (int row = 1; row <= tasks.RowCount(); ++row) {
    std::string rel = BelowRoot(fs, TaskRowReader(tables, tasks.RowKeyAt(row)).RunFolder());
    while (!rel.empty()) {
      folders.insert(rel);
      const std::size_t slash = rel.rfind('/');
      rel = slash == std::string::npos ? "" : rel.substr(0, slash);
    }
  }
  return folders;
}

}  // namespace

bool IsServerTempName(std::string_view name, bool in_data, int* pid) {
  if (name.starts_with(kQueueTempPrefix)) {
    const std::string_view rest = name.substr(kQueueTempPrefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !AllDigits(rest.substr(0, dash)) ||
        !AllDigits(rest.substr(dash + 1))) {
      return false;
    }
    *pid = std::stoi(std::string(rest.substr(0, dash)));
    return true;
  }
  const std::size_t infix = name.rfind(kDataTempInfix);
  if (!in_data || infix == std::string_view::npos || infix == 0) return false;
  const std::string_view digits = name.substr(infix + kDataTempInfix.size());
  if (!AllDigits(digits)) return false;
  *pid = std::stoi(std::string(digits));
  return true;
}

std::vector<std::string> RemoveLeftoverTempFiles(QueueFs& fs, const QueueTables& tables,
                                                 ServerLog& log) {
  std::vector<std::string> removed;
  std::string failures;
  for (const std::string& folder : FoldersToClean(fs, tables)) {
    std::vector<FolderEntry> entries;
    // A folder that cannot be listed (a task's folder that is missing or
    // not a folder) is the load's to report.
    if (!fs.List(folder, &entries).ok()) continue;
    const bool in_data = folder == kDataFolderName;
    for (const FolderEntry& entry : entries) {
      int pid = 0;
      if (entry.type != EntryType::kFile || !IsServerTempName(entry.name, in_data, &pid) ||
          OtherProcessRuns(pid)) {
        continue;
      }
      const std::string rel = JoinPath(folder, entry.name);
      const FsStatus status = fs.Remove(rel);
      if (status.ok()) {
        removed.push_back(rel);
      } else if (status.error != ENOENT) {
        failures += "\r\n" + status.message;
      }
    }
  }
  if (removed.empty() && failures.empty()) return removed;
  std::string entry = "The start-up deleted " + std::to_string(removed.size()) +
                      " temporary files left by an earlier server:";
  for (std::size_t n = 0; n < removed.size() && n < kMaxNamesLogged; ++n) {
    entry += "\r\n" + EscapeForLog(JoinPath(fs.root_path(), removed[n]));
  }
  if (removed.size() > kMaxNamesLogged) {
    entry += "\r\nand " + std::to_string(removed.size() - kMaxNamesLogged) + " more.";
  }
  if (!failures.empty()) entry += "\r\nThese could not be deleted:" + failures;
  log.Log(entry);
  return removed;
}

}  // namespace vx::engine
