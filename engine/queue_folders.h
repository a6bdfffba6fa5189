// The queue folder tree: where the queue folder is, the check that it and
// its four subfolders exist with their rights, the creation of every folder
// the server makes (a folder holding Velmora.ctf counts as made and is never
// permissioned again), the two account groups that receive rights, the
// pruning of a task's old run folders and the removal of a run folder's
// active marker.
//
// Every file operation goes through a QueueFs opened on the queue root, so a
// symlink or ".." planted in a path a task's user controls is refused
// instead of followed. Paths given to these operations are full paths
// ("/" separated); they must lie in the queue root.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_window.h"
#include "platform/access_lists.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "platform/queue_lock.h"
#include "engine/queue_subfolders.h"
#include "engine/server_state.h"
#include "store/queue_tables.h"

namespace vx::engine {

// The creation-time file that marks a folder as made by the server.
inline constexpr std::string_view kFolderCreationFileName = "Velmora.ctf";
// A run folder's active marker.
inline constexpr std::string_view kActiveMarkerName = "ACTIVE.ACT";
// The account whose folders are made without any rights change.
inline constexpr std::string_view kLocalUserName = "$LOCALUSER$";
// The file in $Data that names the process of the server serving the queue,
// for the operator; the lock is held on $Data itself.
inline constexpr std::string_view kQueueHolderName = "Queue.lock";
// The name under which a missing $Data is made and locked before it takes
// its own name.
inline constexpr std::string_view kDataFolderTempName = ".$Data.new";

// Locks $Data of the queue root fs is open on, the lock a server holds while
// it serves the queue (see QueueLock). A missing $Data is made already locked
// when the root is a queue or empty; kNoFolder when the root holds files but
// no queue (nothing is made there then).
QueueLockResult LockQueueData(QueueFs& fs, QueueLock* lock);
// Why a server may not serve the queue at root, for the operator.
std::string QueueLockRefusal(std::string_view root, const QueueLockResult& result);
// Writes this process's id into $Data/Queue.lock of the queue root fs is
// open on.
FsStatus WriteQueueHolder(QueueFs& fs);

// The administrators group that gets rights on every folder: the name
// cached in the state's paths, else the deciphered setting ServAdm, else
// "Administrators" (then cached).
std::string GetAdminGroupName(ServerState& state);
// The administrators group when the settings name none.
inline constexpr std::string_view kDefaultAdminGroup = "Administrators";
// The users group, as GetAdminGroupName with ServUsers and "Everyone".
std::string GetUsersGroupName(ServerState& state);

// The four levels of a task's folders; names are checked, never trusted.
struct TaskFolderPaths {
  std::string domain_folder;     // mode "1"; the queue root itself when the domain is empty
  std::string account_folder;    // mode "2"
  std::string task_name_folder;  // mode "3"
  std::string run_folder;        // mode "4", the task's RF cell
};

// True when name may be one level of a task's folders: not empty, not "."
// or "..", no "/", "\", ":", "*", "?", NUL or other control byte, and not
// one of the queue's own subfolder names (ASCII case-insensitive).
bool IsPlainFolderName(std::string_view name);

// The levels for domain, user, task name and task number under root (with
// or without trailing "/"). False, with *why set, when a name is no plain
// folder name (an empty domain is allowed) or the number is outside 1 to
// 999999.
bool BuildTaskFolderPaths(std::string_view root, std::string_view domain, std::string_view user,
                          std::string_view task_name, int task_number, TaskFolderPaths* paths,
                          std::string* why);

// The operations on the queue folder tree of one queue root.
// The open roots of the queue: its root and the former roots of a moved queue.
class QueueRoots {
 public:
  virtual ~QueueRoots() = default;
  // The open root that the absolute path lies below, with the path relative
  // to it in *rel; null when none.
  virtual QueueFs* RootOf(std::string_view path, std::string* rel) = 0;
};

// The run folders of a task's name.
class RunFolderUpkeep {
 public:
  virtual ~RunFolderUpkeep() = default;
  // Deletes ACTIVE.ACT in the task's run folder; false after a logged failure.
  virtual bool DeleteActiveMarker(std::string_view task_key) = 0;
  // Deletes the oldest run folders of the task's name; false after a logged
  // failure.
  virtual bool PruneRunFolders(std::string_view task_key) = 0;
};

// The making of one queue folder level for an account.
class TaskFolderMaker {
 public:
  virtual ~TaskFolderMaker() = default;
  // Makes the folder (absolute path) with the rights of mode for the
  // account; false after a logged failure.
  virtual bool CreateTaskFolder(std::string_view user, std::string_view domain,
                                std::string_view path, std::string_view mode) = 0;
};

class QueueFolders final : public QueueRoots, public RunFolderUpkeep, public TaskFolderMaker {
 public:
  // tables: the task table PruneRunFolders and DeleteActiveMarker read;
  // state: the queue paths LoadServPath sets and the group names, the
  // clock that dates Velmora.ctf and the server log, and the calendar,
  // which reads its file through the queue root opened here.
  QueueFolders(const QueueTables& tables, ServerState& state,
               const AccessListCalls& calls = SystemAccessListCalls(),
               const AccountDatabase& accounts = SystemAccountDatabase());
  // Points the state's calendar away from the root closed here.
  ~QueueFolders() override;
  QueueFolders(const QueueFolders&) = delete;
  QueueFolders& operator=(const QueueFolders&) = delete;

  // Sets the queue root from the setting ServPath; True when it is not empty and
  // names an existing folder, which is then opened as the queue root.
  bool LoadServPath();
  // Opens root (with or without trailing "/") as the queue root for the
  // other operations and the calendar, whose cached days are dropped; False
  // with *why set when it is missing, a link, the file-system root or a
  // system folder.
  bool OpenQueueRoot(std::string_view root, std::string* why);
  // Lets the operator choose a queue folder while QueueRoot cannot be
  // reached. There is no network share here: the share test is left out,
  // and a server without a dialog (headless) writes a log entry instead.
  void CheckQueueShare(EngineWindow& window);
  // Makes root (mode "1") and $InQ ("6"), $JobQ ("7"), $JobR ("8"), $Data
  // ("0") with their rights and writes $JobQ/QPath with ServPath's value.
  // Refuses the file-system root and system folders. False after a logged
  // failure.
  bool CheckQueueFolders(std::string_view root);
  // Makes the folder path (one level; a trailing "/" is ignored) unless it
  // holds Velmora.ctf, sets its rights for mode for the account of user and
  // domain, and writes Velmora.ctf. True when done or already made; False
  // after a logged failure (the folder then stays without Velmora.ctf).
  bool CreateTaskFolder(std::string_view user, std::string_view domain, std::string_view path,
                        std::string_view mode) override;
  // Deletes the oldest run folders of the task's name beyond the setting CLF
  // (default 10), sparing those still queued or holding ACTIVE.ACT. Links
  // are never followed. False after a logged failure.
  bool PruneRunFolders(std::string_view task_key) override;
  // Deletes ACTIVE.ACT in the task's run folder (its RF cell); False after a
  // logged failure, also when the file is missing.
  bool DeleteActiveMarker(std::string_view task_key) override;

  // The open queue root (closed before CheckQueueFolders or LoadServPath).
  QueueFs& fs() { return fs_; }

  // Opens root again as a former queue root, for the runs that go on or
  // ended in their run folders there after the queue moved; true when it is
  // open already. False, logged, when it cannot be opened or is no longer a
  // folder this server made (those runs then cannot write or show their
  // files).
  bool KeepFormerRoot(std::string_view root);
  // As KeepFormerRoot for the root served until now, which the server has
  // just checked as its queue folder.
  bool KeepServedRoot(std::string_view root);
  // The open root that the absolute path lies below, the queue root before
  // the former ones, with the path relative to it in *rel; null when none.
  QueueFs* RootOf(std::string_view path, std::string* rel) override;
  // Closes the former roots that no task's run folder lies below any more.
  void DropUnusedFormerRoots();

 private:
  bool KeepRoot(std::string_view root, bool check_maker);
  bool ToRelative(std::string_view path, std::string* rel) const;
  bool WriteFolderCreationFile(std::string_view folder, std::string_view folder_rel,
                               bool set_permissions, std::string_view account, bool clear_first);

  const QueueTables& tables_;
  ServerState& state_;
  const AccessListCalls& calls_;
  const AccountDatabase& accounts_;
  QueueFs fs_;
  std::vector<QueueFs> former_roots_;
  std::set<std::string> logged_notes_;  // notes of applied rights already logged
};

}  // namespace vx::engine
