// Submission: a task file dropped into the input folder becomes a queued
// task (task row "Waiting", step rows "Pending", the run folder with the copy
// of the task file, the submit-user file and the first report files), and a
// repeating task gets the queue entry of its next run.
//
// Everything a task file names is checked before it can become a path: the
// server runs as root and writes into folders named after the task, its user
// and domain. The submitter the file claims is checked against the account
// that owns the file. The input file is opened once below the queue root,
// never through a link, and checked and read by the task-file reader; the
// copy kept in the run folder is those very bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_services.h"
#include "engine/queue_folders.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"
#include "store/task_file_records.h"
#include "store/vx_error.h"
#include "store/vx_result.h"

namespace vx::engine {

class TaskReports;

// The copy of the task file in its run folder.
inline constexpr std::string_view kOriginalTaskFileName = "Original Task File.vxf";
// The submitter's global parameter file in the run folder.
inline constexpr std::string_view kSubmitUserFileName = "VxSubmitUser$.$$$";
// Field sizes of the runner's start record that names must fit.
inline constexpr std::size_t kMaxTaskNameBytes = 32;
inline constexpr std::size_t kMaxAccountNameBytes = 40;
inline constexpr std::size_t kMaxUserFolderBytes = 255;

// The taking of task numbers.
class JobNumberSource {
 public:
  virtual ~JobNumberSource() = default;
  // The next task number (QueueDatabase::TakeNextJobNumber); nothing when
  // it could not be stored, and then none was taken.
  virtual std::optional<std::int32_t> TakeNextJobNumber() = 0;
  // The next count numbers, stored at once before they are handed out
  // (QueueDatabase::ReserveJobNumbers), in the order they are taken: count
  // of them, or fewer (none) when they could not be stored. The default
  // takes them one by one.
  virtual std::vector<std::int32_t> ReserveJobNumbers(int count);
  // Gives back the last numbers taken, in the order they were taken, when
  // none was taken after them (QueueDatabase::ReleaseJobNumbers): they are
  // handed out again. The default keeps them used.
  virtual void ReleaseJobNumbers(const std::vector<std::int32_t>& numbers);
  // Moves the last task number used up to number when it is below, stored
  // before it returns (QueueDatabase::RaiseJobNumberTo); false when it
  // could not be stored. The default cannot move it: false.
  virtual bool RaiseJobNumberTo(std::int32_t number);
};

// The folder and report operations submission calls; the queue folders and
// task reports modules provide them (TaskFolderServicesOf).
struct TaskFolderServices {
  TaskFolderMaker* maker = nullptr;  // one folder level with the rights of its mode
  // Deletes the task name's old run folders; may be null.
  RunFolderUpkeep* run_folders = nullptr;
  RunReports* reports = nullptr;  // the task's "Waiting" event into its task report
  TaskInfoFile* info = nullptr;
  ActiveMarkerWriter* marker = nullptr;
  // The open roots (the queue root or a former one) an absolute path may lie
  // below; may be null.
  QueueRoots* roots = nullptr;
  // The window's tree, rebuilt after a change; may be null (no window).
  QueueView* view = nullptr;
};

// The folder services over the queue folders and task reports modules,
// without a view.
TaskFolderServices TaskFolderServicesOf(QueueFolders& folders, TaskReports& reports);

// What submission works on; nothing of it is process-wide.
struct SubmissionContext {
  QueueTables& tables;
  QueueFs& fs;                     // opened on the queue root
  const ResourceClasses& classes;  // the class QP caps
  const Clock& clock;              // SubTime
  JobNumberSource* numbers = nullptr;
  const ServerSettingsReader* settings = nullptr;
  ServerLog* log = nullptr;  // the server log
  // Account names and administrators.
  const AccountDirectory* accounts = nullptr;
  std::string admin_group_name;  // GetAdminGroupName
  TaskFolderServices folders;
  // The accounts and groups names are resolved against, and rights are set for.
  const AccountDatabase* account_database = &SystemAccountDatabase();
};

// The system's accounts: an account database (the system's NSS by
// default), and root or a member (primary or supplementary) of the
// administrators group. With a group name that group is the
// administrators'; without, the group the state's settings name at the time
// of each check (cached in its paths).
class SystemAccounts final : public AccountDirectory {
 public:
  // Without a name or a state the group is the default, "Administrators".
  // accounts must outlive this.
  explicit SystemAccounts(std::optional<std::string> admin_group_name = std::nullopt,
                          ServerState* state = nullptr,
                          const AccountDatabase& accounts = SystemAccountDatabase())
      : admin_group_name_(std::move(admin_group_name)), state_(state), accounts_(accounts) {}
  bool IsAdministrator(uid_t uid) const override;
  std::optional<uid_t> AccountUid(std::string_view user, std::string_view domain) const override;
  std::optional<std::string> AccountName(uid_t uid) const override;

 private:
  std::optional<std::string> admin_group_name_;
  ServerState* state_;
  const AccountDatabase& accounts_;
};

// How one input file fared.
enum class SubmitResult {
  kQueued,    // task and step rows added; the caller saves, then removes the input file
  kNoFile,    // no such regular file name (or a path, or a wildcard): nothing done
  kNotReady,  // written less than the quiet period ago: left for a later scan
  kInvalid,   // unreadable or no task file: logged, input deleted
  kRejected,  // refused or failed after parsing: logged, input deleted, no rows left
  // Failed for a reason of the server's own (no space, an I/O error, a
  // folder it cannot make): no rows and no run folder left, the input file
  // kept for a later scan (under its taken name once it has a number); the
  // caller logs the cause.
  kKept,
};

struct SubmitOutcome {
  SubmitResult result = SubmitResult::kNoFile;
  std::string task_key;    // the new task's key when queued
  std::string cause;       // why the file was kept
  std::string input_name;  // the input file's name now (its taken name once renamed)
};

// Gives the name an input file takes once its task has a number.
using TakenNameOf = std::function<std::string(std::int32_t number)>;

// The Boolean the automation interface reports: True for kQueued, kNoFile,
// kNotReady and kKept (the scan will take it) and kInvalid (deleted), False
// for a file that was refused after parsing.
bool SubmitSucceeded(SubmitResult result);

// True when a file whose change time (st_ctim) is `changed` changed less
// than `quiet` ago; a change time ahead of the clock counts as now.
bool ChangedWithin(std::chrono::system_clock::time_point changed, std::chrono::seconds quiet);

// Submits the task file fileName of the input folder ($InQ). Only a plain
// regular file with one link, at most kMaxTaskFileSize and unchanged for
// quiet is taken (an owner's explicit submission passes zero). On kQueued
// the input file is left for the caller to delete once the queue database
// holding the task is saved; a refused file is deleted here, a kept one
// left. With taken_name, the file is renamed to the name that records its
// task number before anything of the task is made, so that whatever a crash
// leaves behind is named by a file. A given number is one that an
// interrupted submission of this file took: the task gets it again, and a
// run folder that submission made is removed first.
SubmitOutcome SubmitTaskFile(SubmissionContext& ctx, std::string_view fileName,
                             std::chrono::seconds quiet = std::chrono::seconds(2),
                             std::optional<std::int32_t> number = std::nullopt,
                             const TakenNameOf& taken_name = {});

// Takes back a task that SubmitTaskFile queued when what it wrote could not
// be made durable: its task and step rows and its run folder go, and the
// input file can be submitted again under the same number. "" when the run
// folder is gone, else a sentence for the log that says why it stays.
// Raises when the task has no row.
std::string WithdrawSubmission(SubmissionContext& ctx, std::string_view taskKey);

// The first line (with its CR LF) of the log entry of a refused task file
// at path; the reason follows it.
std::string InvalidFileEntry(std::string_view path);

// Why the task file's names cannot be taken ("" when they can): task name,
// user, domain and report file name must be plain folder names that fit the
// start record, and the account folder must not be one of the queue's own.
std::string CheckTaskFileNames(const TaskFileGeneral& general, std::string_view queue_root);

// Writes "VxSubmitUser$.$$$" (SUBSERVER/SUBDOMAIN/SUBUSER CR LF) into folder,
// an absolute path below the queue root, readable by the administrators only.
bool WriteSubmitUserFile(SubmissionContext& ctx, std::string_view subUser,
                         std::string_view subDomain, std::string_view subServer,
                         std::string_view folder);

// The task's folder names from its row, checked like a task file's, with
// its RF cell below the queue root in *rf_rel; raises VxError when a name
// cannot be a folder or the RF cell is not the task's own run folder.
TaskFileGeneral CheckedTaskFolderNames(SubmissionContext& ctx, std::string_view taskKey,
                                       std::string* rf_rel);
// Why the run folder run_rel (below the queue root) could not be made or
// taken, judged by what holds its name (never followed).
std::string RunFolderFault(const QueueFs& fs, std::string_view run_rel);
// Logs that checking a task's folders failed, and why.
void LogFolderCheckError(SubmissionContext& ctx, const VxError& error);

// Makes sure the task's four folder levels, first report entry, ACTIVE.ACT
// and Info.vxi exist; the result of the info file write, False after a
// logged error, with the reason in *why when given.
bool PrepareTaskFolders(SubmissionContext& ctx, std::string_view taskKey,
                        std::string* why = nullptr);

// The class a task's class letter names (any case); class A for any other text.
const ResourceClass& ClassOf(const ResourceClasses& classes, std::string_view letter);

// root/[domain/]user/task name/id: a task's run folder (RF).
std::string RunFolderPath(std::string_view root, std::string_view domain, std::string_view user,
                          std::string_view task_name, std::string_view id);

// True when anything (folder, file or link) already has the name of the run
// folder run_rel (relative to the queue root).
bool RunFolderTaken(const QueueFs& fs, std::string_view run_rel);

// Sets the task's RF cell from its Domain, UserName, task name and ID; raises.
void SetRunFolderColumn(SubmissionContext& ctx, std::string_view taskKey);

// Adds the queue entry of the task's next repetition: new number and key,
// counters reset, AllR + 1, the class's highest queue priority, the copy of
// the task file. Rows of a clone that fails half-way are taken out again.
// The new key once the entry is made (a failing copy of its files is then
// logged); else why no next run was queued, worded to follow "because",
// which the caller logs with the end of the series.
VxResult<std::string> CloneTaskEntry(SubmissionContext& ctx, std::string_view taskKey);

}  // namespace vx::engine
