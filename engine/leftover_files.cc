/*
 * Turns folder listings into a list of leftover temporary files and deletes those whose writer is
 * gone. A name is parsed for the pid it carries, and that pid decides at deletion whether the file
 * may still be in use. Files found by the load's own listings are merged with those from the three
 * queue folders listed here, then sorted and stripped of duplicates before anything is deleted.
 * Deletions and failures are gathered into a single log entry.
 */
#include "engine/leftover_files.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "engine/queue_folders.h"
#include "platform/path.h"

namespace vx::engine {
namespace {

constexpr std::string_view kQueueTempPrefix = ".vxtmp-";  // QueueFs's temporary files
constexpr std::string_view kDataTempInfix = ".tmp.";      // TextFile's, in $Data
// The entry that names the deleted files lists at most this many.
constexpr std::size_t kMaxNamesLogged = 20;

// The limit of nine digits keeps std::stoi from throwing: 999999999 still fits a 32-bit int.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// True while a process other than this one has the pid: its file may be
// in the middle of being written.
bool OtherProcessRuns(int pid) {
  // A file bearing this process's own pid counts as left over, from an earlier process that had
  // the same number. The cleanup must therefore run before this process has a temporary file of
  // its own in progress.
  if (pid == ::getpid()) return false;
  // Signal 0 only tests for existence; EPERM means the process exists but may not be signalled.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

// *pid is written only when the result is true. ".vxtmp-412-7" gives 412, while ".vxtmp-412-7-1"
// is refused because "7-1" is not all digits.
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
  // The last infix counts, as the file's own name may contain one: "a.tmp.b.tmp.31" gives 31.
  const std::size_t infix = name.rfind(kDataTempInfix);
  if (!in_data || infix == std::string_view::npos || infix == 0) return false;
  const std::string_view digits = name.substr(infix + kDataTempInfix.size());
  if (!AllDigits(digits)) return false;
  *pid = std::stoi(std::string(digits));
  return true;
}

void CollectLeftoverFiles(std::string_view folder, const std::vector<FolderName>& entries,
                          std::vector<LeftoverFile>* found) {
  const bool in_data = folder == kDataFolderName;
  for (const FolderName& entry : entries) {
    int pid = 0;
    if (entry.type == EntryType::kFile && IsServerTempName(entry.name, in_data, &pid)) {
      found->push_back({std::string(folder), entry.name, pid});
    }
  }
}

std::vector<std::string> RemoveLeftoverTempFiles(QueueFs& fs, std::vector<LeftoverFile> found,
                                                 ServerLog& log) {
  // A folder that cannot be opened or listed is passed over without a log entry.
  for (std::string_view folder : {kDataFolderName, kJobQueueFolderName, kAnswerFolderName}) {
    OwnedFd dir;
    std::vector<FolderName> entries;
    if (fs.OpenFolder(folder, &dir).ok() && fs.ListAt(dir.get(), folder, &entries).ok()) {
      CollectLeftoverFiles(folder, entries, &found);
    }
  }
  // Named in the log by folder, then by name; a folder listed twice counts once.
  const auto order = [](const LeftoverFile& a, const LeftoverFile& b) {
    return std::tie(a.folder, a.name) < std::tie(b.folder, b.name);
  };
  const auto same = [](const LeftoverFile& a, const LeftoverFile& b) {
    return a.folder == b.folder && a.name == b.name;
  };
  std::sort(found.begin(), found.end(), order);
  // std::unique drops only neighbouring duplicates, so it relies on the sort above.
  found.erase(std::unique(found.begin(), found.end(), same), found.end());
  std::vector<std::string> removed;
  std::string failures;
  for (const LeftoverFile& file : found) {
    if (OtherProcessRuns(file.pid)) continue;
    const std::string rel = JoinPath(file.folder, file.name);
    const FsStatus status = fs.Remove(rel);
    if (status.ok()) {
      removed.push_back(rel);
    } else if (status.error != ENOENT) {
      failures += "\r\n" + status.message;
    }
  }
  if (removed.empty() && failures.empty()) return removed;
  std::string entry = "The start-up deleted " + std::to_string(removed.size()) +
                      " temporary files left by an earlier server:";
  // With 23 files deleted, 20 are named and "and 3 more." follows; failures are listed without a
  // limit.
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
