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

#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"
#include "store/task_file_records.h"

namespace vx::engine {

class QueueFolders;
class TaskReports;

// The copy of the task file in its run folder.
inline constexpr std::string_view kOriginalTaskFileName = "Original Task File.vxf";
// The submitter's global parameter file in the run folder.
inline constexpr std::string_view kSubmitUserFileName = "VxSubmitUser$.$$$";
// Field sizes of the runner's start record that names must fit.
inline constexpr std::size_t kMaxTaskNameBytes = 32;
inline constexpr std::size_t kMaxAccountNameBytes = 40;
inline constexpr std::size_t kMaxUserFolderBytes = 255;

// The folder and report operations submission calls; the queue folders and
// task reports modules provide them (BindQueueFolders, BindTaskReports).
struct TaskFolderOps {
  // Makes one folder level (absolute path) with the rights of mode for the account.
  std::function<bool(std::string_view user, std::string_view domain, std::string_view path,
                     std::string_view mode)>
      create_task_folder;
  // Deletes the task name's old run folders.
  std::function<bool(std::string_view task_key)> prune_run_folders;
  // Appends the task event's report block to the task report.
  std::function<bool(std::string_view task_key, std::string_view event)> write_task_report;
  // Rewrites the task's Info.vxi.
  std::function<bool(std::string_view task_key)> write_task_info_file;
  // Writes the task's ACTIVE.ACT.
  std::function<bool(std::string_view task_key)> write_active_marker;
  // The open root (the queue root or a former one) an absolute path lies
  // below, with the path relative to it; null when none. May be empty.
  std::function<QueueFs*(std::string_view path, std::string* rel)> root_of;
  // Announces that the task list changed; may be empty (nobody watches).
  std::function<void()> load_tree;
};

// Fills the folder operations from the queue folders module.
void BindQueueFolders(TaskFolderOps& ops, QueueFolders& folders);
// Fills the report operations from the task reports module.
void BindTaskReports(TaskFolderOps& ops, TaskReports& reports);

// What submission works on; nothing of it is process-wide.
struct SubmissionContext {
  QueueTables& tables;
  QueueFs& fs;                       // opened on the queue root
  const ResourceClasses& classes;    // the class QP caps
  const Clock& clock;                // SubTime
  std::function<std::int32_t()> take_job_number;  // QueueDatabase::TakeNextJobNumber
  // A ServerSettings value as text, or dflt when missing.
  std::function<std::string(std::string_view name, std::string_view dflt)> read_setting;
  std::function<void(std::string_view message)> log;  // the server log
  // The account name of a uid, empty when unknown.
  std::function<std::optional<std::string>(uid_t uid)> account_name;
  // True when the uid is root or a member of the administrators group.
  std::function<bool(uid_t uid)> is_administrator;
  std::string admin_group_name;      // GetAdminGroupName
  TaskFolderOps folders;
};

// The system's account lookups for a context: getpwuid_r, and root or a
// member (primary or supplementary) of the named administrators group.
std::function<std::optional<std::string>(uid_t)> SystemAccountNames();
std::function<bool(uid_t)> SystemAdministratorTest(std::string admin_group_name);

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
  std::string task_key;  // the new task's key when queued
  std::string cause;     // why the file was kept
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

// Why the task file's names cannot be taken ("" when they can): task name,
// user, domain and report file name must be plain folder names that fit the
// start record, and the account folder must not be one of the queue's own.
std::string CheckTaskFileNames(const TaskFileGeneral& general, std::string_view queue_root);

// Writes "VxSubmitUser$.$$$" (SUBSERVER/SUBDOMAIN/SUBUSER CR LF) into folder,
// an absolute path below the queue root, readable by the administrators only.
bool WriteSubmitUserFile(SubmissionContext& ctx, std::string_view subUser,
                         std::string_view subDomain, std::string_view subServer,
                         std::string_view folder);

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
// The new key, or nothing after a failure.
std::optional<std::string> CloneTaskEntry(SubmissionContext& ctx, std::string_view taskKey);

}  // namespace vx::engine
