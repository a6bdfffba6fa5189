#include "engine/queue_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/folder_modes.h"
#include "platform/owned_fd.h"
#include "platform/path.h"
#include "store/file_helpers.h"
#include "store/server_log.h"
#include "store/settings.h"
#include "store/task_rows.h"
#include "store/text_cipher.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"

namespace vx::engine {
namespace {

std::string WithoutTrailingSlash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Why the open folder root cannot be a queue root this server made; empty
// when it can. The server's roots are its own, written to by no one else
// (the users group gets r-x), and hold its own data folder. Asked through
// the descriptor, so the path cannot be swapped in between.
std::string WhyNotServerMade(int root) {
  const uid_t self = ::geteuid();
  struct stat st {};
  if (::fstat(root, &st) != 0) return ::strerrordesc_np(errno);
  if (st.st_uid != self) return "it belongs to another account";
  if ((st.st_mode & S_IWOTH) != 0) return "every account may write in it";
  const std::string data(kDataFolderName);
  if (::fstatat(root, data.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != self) {
    return "it holds no data folder of the server's";
  }
  return {};
}

// rel & "/" & name, where rel "" is the queue root itself.
std::string RelChild(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : std::string(rel) + "/" + std::string(name);
}

// A cached group name, else the deciphered setting, else the default.
std::string GroupName(const ServerState& state, std::string* cache, std::string_view setting,
                      std::string_view dflt) {
  if (!cache->empty()) return *cache;
  std::string name;
  try {
    name = state.settings.ReadServerSetting(kSectionServerSettings, setting, "");
    if (!name.empty()) name = DecipherPassword(HexToText(name), state.cipher_key);
  } catch (const std::exception&) {
    name.clear();
  }
  *cache = name.empty() ? std::string(dflt) : name;
  return *cache;
}

// path relative to root when it is root itself or lies below it.
bool RelativeBelow(const std::string& root, std::string_view path, std::string* rel) {
  if (root.empty()) return false;
  if (path == root) {
    rel->clear();
    return true;
  }
  if (path.size() <= root.size() + 1 || path.substr(0, root.size()) != root ||
      path[root.size()] != '/') {
    return false;
  }
  *rel = std::string(path.substr(root.size() + 1));
  return true;
}

bool IsSixDigitName(std::string_view name) {
  return name.size() == 6 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The local last-write time as "yyyy-mm-dd hh:mm:ss", the order pruning uses.
std::string LocalTimeText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  char text[32] = "";
  if (::localtime_r(&seconds, &local) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  }
  return text;
}

// True when the queue root fs is opened on was made by the server (it holds
// Velmora.ctf) or holds nothing but the $Data that the queue's lock makes
// (and its temporary folder): only such a folder may have its rights set.
bool IsQueueOrEmpty(const QueueFs& fs) {
  if (fs.FileExists(kFolderCreationFileName)) return true;
  std::vector<FolderEntry> entries;
  return fs.List("", &entries).ok() &&
         std::all_of(entries.begin(), entries.end(), [](const FolderEntry& entry) {
           return entry.type == EntryType::kFolder &&
                  (entry.name == kDataFolderName || entry.name == kDataFolderTempName);
         });
}

// Why the folder check leaves a folder alone that holds files of others.
std::string ForeignFolderText(std::string_view root) {
  return "The queue folder \"" + EscapeForLog(root) +
         "\" holds files but was not made by the server (no " +
         std::string(kFolderCreationFileName) + "); its rights are left as they are.";
}

}  // namespace

std::string GetAdminGroupName(ServerState& state) {
  return GroupName(state, &state.paths.admin_group, "ServAdm", kDefaultAdminGroup);
}

std::string GetUsersGroupName(ServerState& state) {
  return GroupName(state, &state.paths.users_group, "ServUsers", "Everyone");
}

bool IsPlainFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?') {
      return false;
    }
  }
  return true;
}

bool BuildTaskFolderPaths(std::string_view root, std::string_view domain, std::string_view user,
                          std::string_view task_name, int task_number, TaskFolderPaths* paths,
                          std::string* why) {
  auto refuse = [why](std::string_view what, std::string_view name) {
    *why = std::string(what) + " \"" + EscapeForLog(name) + "\" is no plain folder name";
    return false;
  };
  if (!domain.empty() && !IsPlainFolderName(domain)) return refuse("domain", domain);
  if (!IsPlainFolderName(user)) return refuse("user", user);
  if (!IsPlainFolderName(task_name)) return refuse("task name", task_name);
  // The first level below the root must not land in one of the queue's own
  // folders: an empty domain puts the account folder there.
  const std::string_view first = domain.empty() ? user : domain;
  for (std::string_view own : {kInputFolderName, kJobQueueFolderName, kAnswerFolderName,
                               kDataFolderName, kDataFolderTempName}) {
    if (AsciiEqualsNoCase(first, own)) return refuse("first folder level", first);
  }
  if (task_number < 1 || task_number > 999999) {
    *why = "task number " + std::to_string(task_number) + " is outside 1 to 999999";
    return false;
  }
  char number[8];
  std::snprintf(number, sizeof number, "%06d", task_number);
  const std::string base = WithoutTrailingSlash(root);
  paths->domain_folder = domain.empty() ? base : JoinPath(base, domain);
  paths->account_folder = JoinPath(paths->domain_folder, user);
  paths->task_name_folder = JoinPath(paths->account_folder, task_name);
  paths->run_folder = JoinPath(paths->task_name_folder, number);
  return true;
}

QueueFolders::QueueFolders(const QueueTables& tables, ServerState& state,
                           const AccessListCalls& calls, const AccountDatabase& accounts)
    : tables_(tables), state_(state), calls_(calls), accounts_(accounts) {
  // The calendar file lies under the queue root like every other queue file,
  // so it is read through the same open root.
  state_.calendar.Repoint(&fs_);
}

QueueFolders::~QueueFolders() { state_.calendar.Repoint(nullptr); }

bool QueueFolders::LoadServPath() {
  try {
    SetQueueRoot(state_, state_.settings.ReadServerSetting(kSectionServerSettings, "ServPath", ""));
    const std::string& root = state_.paths.root;
    if (root.empty() || !FolderExists(root)) return false;
    // A root that cannot be opened is reported by CheckQueueFolders.
    std::string ignored;
    OpenQueueRoot(root, &ignored);
    return true;
  } catch (const std::exception& e) {
    state_.log.Write(std::string("Error occurred while trying to get server path!\n") + e.what());
    return false;
  }
}

bool QueueFolders::OpenQueueRoot(std::string_view root, std::string* why) {
  const std::string path = WithoutTrailingSlash(root);
  if (IsForbiddenQueueRoot(path)) {
    *why = "the queue folder \"" + EscapeForLog(path) +
           "\" is the file-system root or a system folder, whose rights must "
           "not be rewritten";
    return false;
  }
  QueueFs opened;
  const FsStatus status = QueueFs::Open(path, &opened);
  if (!status.ok()) {
    *why = status.message;
    return false;
  }
  fs_ = std::move(opened);
  state_.calendar.Forget();
  return true;
}

void QueueFolders::CheckQueueShare(EngineWindow& window) {
  // The share that reaches the queue folder from other machines is not made
  // here; only the folder itself is tested.
  const std::string& root = state_.paths.root;
  if (!root.empty() && FolderExists(root)) return;
  // Without a queue folder there is no data folder and so no server log:
  // the reason goes to standard error alone (the caller says what to do).
  if (window.ShowQueueFolderDialog().empty()) {
    const std::string stored =
        root.empty() ? std::string("no queue folder is set")
                     : "the queue folder \"" + EscapeForLog(root) + "\" cannot be reached";
    std::fprintf(stderr, "VxServ: %s and no queue folder was chosen.\n", stored.c_str());
  }
}

bool QueueFolders::CheckQueueFolders(std::string_view root) {
  struct Level {
    std::string_view name;
    std::string_view mode;
  };
  static constexpr Level kLevels[] = {{"", "1"},
                                      {kInputFolderName, "6"},
                                      {kJobQueueFolderName, "7"},
                                      {kAnswerFolderName, "8"},
                                      {kDataFolderName, "0"}};
  std::string error;
  bool ok = false;
  const std::string base = WithoutTrailingSlash(root);
  // The root is made like any other level: one folder whose parent exists.
  const bool existed = FolderExists(base);
  if (!IsForbiddenQueueRoot(base) && !existed && ::mkdir(base.c_str(), 0700) != 0) {
    error = "Unable to create \"" + EscapeForLog(base) + "\": " + ::strerrordesc_np(errno);
  } else if (OpenQueueRoot(base, &error) && existed && !IsQueueOrEmpty(fs_)) {
    error = ForeignFolderText(base);
  } else if (error.empty()) {
    ok = true;
    for (const Level& level : kLevels) {
      const std::string path = level.name.empty() ? base : JoinPath(base, level.name);
      ok = CreateTaskFolder("Everyone", "", path, level.mode);
      if (!ok) break;
    }
  }
  const std::string chosen =
      state_.settings.ReadServerSetting(kSectionServerSettings, "ServPath", "");
  if (ok) {
    ok = !chosen.empty() && FolderExists(chosen) && !FindFileName(JoinPath(chosen, "*")).empty();
  }
  if (ok) {
    const FsStatus written =
        fs_.ReplaceFile(RelChild(kJobQueueFolderName, "QPath"), chosen + "\r\n", 0644);
    ok = written.ok();
    if (!ok) error = written.message;
  }
  if (!ok) {
    // No message box here: the callers end the program, and the log is
    // what a server without a display leaves the operator.
    state_.log.Write("Error occurred while doing directory check!\nPath: \"" + chosen + "\"\n" +
                     error);
  }
  return ok;
}

bool QueueFolders::ToRelative(std::string_view path, std::string* rel) const {
  return RelativeBelow(fs_.root_path(), path, rel);
}

bool QueueFolders::KeepFormerRoot(std::string_view root) { return KeepRoot(root, true); }

bool QueueFolders::KeepServedRoot(std::string_view root) { return KeepRoot(root, false); }

bool QueueFolders::KeepRoot(std::string_view root, bool check_maker) {
  const std::string path = WithoutTrailingSlash(root);
  for (const QueueFs& kept : former_roots_) {
    if (kept.root_path() == path) return true;
  }
  QueueFs former;
  const FsStatus opened = QueueFs::Open(path, &former);
  if (!opened.ok()) {
    state_.log.Write("Error occurred while keeping the former queue folder open!\n" +
                     opened.message);
    return false;
  }
  const std::string why = check_maker ? WhyNotServerMade(former.root_fd()) : std::string();
  if (!why.empty()) {
    state_.log.Write("The former queue folder \"" + EscapeForLog(path) + "\" is not used: " + why +
                     ".");
    return false;
  }
  former_roots_.push_back(std::move(former));
  return true;
}

QueueFs* QueueFolders::RootOf(std::string_view path, std::string* rel) {
  const std::string folder = WithoutTrailingSlash(path);
  if (RelativeBelow(fs_.root_path(), folder, rel)) return &fs_;
  for (QueueFs& former : former_roots_) {
    if (RelativeBelow(former.root_path(), folder, rel)) return &former;
  }
  return nullptr;
}

void QueueFolders::DropUnusedFormerRoots() {
  if (former_roots_.empty()) return;
  const VxList& tasks = tables_.TaskTable();
  std::erase_if(former_roots_, [&](const QueueFs& former) {
    std::string rel;
    for (int n = 1; n <= tasks.RowCount(); ++n) {
      if (RelativeBelow(former.root_path(), TaskRowReader(tables_, tasks.RowKeyAt(n)).RunFolder(),
                        &rel)) {
        return false;
      }
    }
    return true;
  });
}

QueueLockResult LockQueueData(QueueFs& fs, QueueLock* lock) {
  // A folder of others never gets a $Data: the folder check leaves it alone.
  return lock->Acquire(fs, kDataFolderName, kDataFolderTempName, IsQueueOrEmpty(fs));
}

std::string QueueLockRefusal(std::string_view root, const QueueLockResult& result) {
  const std::string folder = "The queue folder \"" + EscapeForLog(root) + "\"";
  switch (result.outcome) {
    case QueueLockOutcome::kHeldElsewhere:
      return folder + " is served by another Velmora Server (" +
             (result.holder > 0 ? "process " + std::to_string(result.holder)
                                : std::string("its process is not known")) +
             ").";
    case QueueLockOutcome::kNoFolder:
      return ForeignFolderText(WithoutTrailingSlash(root));
    case QueueLockOutcome::kAcquired:
    case QueueLockOutcome::kFailed:
      break;
  }
  return folder + " cannot be locked for this server.\n" + result.message;
}

FsStatus WriteQueueHolder(QueueFs& fs) {
  return fs.ReplaceFile(RelChild(kDataFolderName, kQueueHolderName),
                        std::to_string(::getpid()) + "\r\n", 0600);
}

bool QueueFolders::CreateTaskFolder(std::string_view user, std::string_view domain,
                                    std::string_view path, std::string_view mode) {
  const std::string folder = WithoutTrailingSlash(path);
  const std::string shown = EscapeForLog(folder);
  std::string rel;
  if (!ToRelative(folder, &rel)) {
    state_.log.Write("Error occurred while creating folder!\n\nPath: " + shown +
                     "\n\nThe folder is not inside the queue folder \"" +
                     EscapeForLog(fs_.root_path()) + "\".");
    return false;
  }
  if (fs_.FileExists(RelChild(rel, kFolderCreationFileName))) return true;
  // A run folder is made new for its task number; one that is there without
  // the creation file was made by someone else and is not taken over.
  if (mode == "4" && fs_.FolderExists(rel)) {
    state_.log.Write("Error occurred while creating folder!\n\nPath: " + shown +
                     "\n\nThe run folder exists already and was not made by the server.");
    return false;
  }
  if (!fs_.FolderExists(rel)) {
    const FsStatus made = fs_.MakeFolder(rel, 0700);
    if (!made.ok()) {
      state_.log.Write("Error occurred while creating folder!\n\nPath: " + shown + "\n\n" +
                       made.message);
      return false;
    }
  }
  if (AsciiEqualsNoCase(user, kLocalUserName)) {
    WriteFolderCreationFile(folder, rel, false, "", false);
    return true;
  }
  OwnedFd fd;
  const FsStatus opened = fs_.OpenFolder(rel, &fd);
  FolderModeResult rights;
  if (opened.ok()) {
    const FolderGrantees who{GetAdminGroupName(state_), GetUsersGroupName(state_),
                             std::string(user), std::string(domain)};
    rights = ApplyFolderMode({fd.get(), folder}, mode, who, calls_, accounts_);
  } else {
    rights.message = opened.message;
  }
  if (!rights.ok) {
    state_.log.Write("Error occurred while applying directory permissions.\n\nPath: " + shown +
                     "\n\n" + rights.message);
    return false;
  }
  // A note (an account mapping, say) holds for every folder alike: log it once.
  if (!rights.note.empty() && logged_notes_.insert(rights.note).second) {
    state_.log.Write("Rights of " + shown + ": " + rights.note);
  }
  const bool keeps_inherited = mode == "3" || mode == "4";
  WriteFolderCreationFile(folder, rel, true,
                          keeps_inherited ? TaskAccountName(user, domain) : std::string(),
                          !keeps_inherited);
  return true;
}

bool QueueFolders::WriteFolderCreationFile(std::string_view folder, std::string_view folder_rel,
                                           bool set_permissions, std::string_view account,
                                           bool clear_first) {
  const std::string file_path = JoinPath(folder, kFolderCreationFileName);
  const std::string line =
      "Velmora Folder Created On: " + FormatGeneralDate(state_.clock.Now()) + "\r\n";
  // The file's own rights are set on the temporary file before it takes its
  // name; like the folder's, their failures do not stop the file.
  BeforeRename set_rights = [&](int fd) -> FsStatus {
    if (!set_permissions) return {};
    const RightsTarget file{fd, file_path};
    if (clear_first) SetFilePermissions(file, "", AccountKind::kUser, 0, 0, 0, calls_, accounts_);
    SetFilePermissions(file, GetAdminGroupName(state_), AccountKind::kGroup, kGenericAll, 0, 1,
                       calls_, accounts_);
    if (!clear_first && !account.empty()) {
      SetFilePermissions(file, account, AccountKind::kUser, kGenericAll, 0, 1, calls_, accounts_);
    }
    return {};
  };
  const FsStatus written =
      fs_.ReplaceFile(RelChild(folder_rel, kFolderCreationFileName), line, 0664, set_rights);
  if (!written.ok()) {
    state_.log.Write("Error occurred while writing creation time file.\n\nPath: " +
                     EscapeForLog(file_path) + "\n\n" + written.message);
    return false;
  }
  return true;
}

bool QueueFolders::PruneRunFolders(std::string_view task_key) {
  std::string active_path;  // the ACTIVE.ACT of the last folder examined
  try {
    const int keep =
        ToInt32(state_.settings.ReadServerSetting(kSectionServerSettings, "CLF", "10"));
    if (keep <= 0) return true;
    const std::string key(task_key);
    const std::string task_name(tables_.TaskTable().RowText(key));
    const TaskRowReader task(tables_, key);
    const std::string domain = task.Domain();
    const std::string user = task.UserName();
    TaskFolderPaths paths;
    std::string why;
    if (!BuildTaskFolderPaths(fs_.root_path(), domain, user, task_name, 1, &paths, &why)) {
      throw std::runtime_error(why);
    }
    std::string name_rel;
    if (!ToRelative(paths.task_name_folder, &name_rel)) {
      throw std::runtime_error("the queue folder is not open");
    }
    std::vector<FolderEntry> entries;
    const FsStatus listed = fs_.List(name_rel, &entries);
    if (!listed.ok()) throw std::runtime_error(listed.message);

    // Only real folders count: a link named like a run folder is neither
    // counted nor touched.
    std::vector<std::pair<std::string, std::string>> runs;  // time text, name
    for (const FolderEntry& entry : entries) {
      if (entry.type == EntryType::kFolder && IsSixDigitName(entry.name)) {
        runs.emplace_back(LocalTimeText(entry.mtime), entry.name);
      }
    }
    if (static_cast<int>(runs.size()) <= keep) return true;
    std::sort(runs.begin(), runs.end());
    runs.resize(runs.size() - static_cast<std::size_t>(keep));
    for (const auto& [time_text, name] : runs) {
      const std::string run_rel = RelChild(name_rel, name);
      active_path = JoinPath(JoinPath(paths.task_name_folder, name), kActiveMarkerName);
      if (tables_.ItemExists(ListSelector::kTaskTable, name + "-" + task_name)) continue;
      std::vector<FolderEntry> files;
      // A folder swapped for a link since the listing fails here: spared.
      if (!fs_.List(run_rel, &files).ok()) continue;
      const bool active = std::any_of(files.begin(), files.end(), [](const FolderEntry& f) {
        return f.name == kActiveMarkerName;
      });
      if (active) continue;
      // Not recursive: a folder a step left a subfolder in stays.
      for (const FolderEntry& file : files) {
        if (file.type != EntryType::kFolder) fs_.Remove(RelChild(run_rel, file.name));
      }
      fs_.RemoveFolder(run_rel);
    }
    return true;
  } catch (const std::exception& e) {
    state_.log.Write("Error occurred clearing project folder! (" + std::string(task_key) + ")\n" +
                     active_path + "\n" + e.what());
    return false;
  }
}

bool QueueFolders::DeleteActiveMarker(std::string_view task_key) {
  std::string path;
  std::string error;
  try {
    path = JoinPath(WithoutTrailingSlash(TaskRowReader(tables_, task_key).RunFolder()),
                    kActiveMarkerName);
    std::string rel;
    QueueFs* root = RootOf(path, &rel);
    if (root == nullptr) {
      error = "The file is not inside the queue folder.";
    } else {
      const FsStatus removed = root->Remove(rel);
      if (removed.ok()) return true;
      error = removed.message;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  state_.log.Write("Error occurred while deleting \"" + EscapeForLog(path) + "\"!\r\n" + error);
  return false;
}

}  // namespace vx::engine
