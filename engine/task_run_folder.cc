// The run folder side of submission: the task's folder levels and first
// files, the submit-user file, the RF cell and the entry of a task's next
// repetition.
#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "engine/task_submission.h"
#include "engine/usage_accounting.h"
#include "platform/access_lists.h"
#include "platform/accounts.h"
#include "platform/path.h"
#include "store/task_file_reader.h"
#include "store/task_rows.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

// The path below the queue root of an absolute path that lies in it.
bool ToQueueRel(const QueueFs& fs, std::string_view path, std::string* rel) {
  if (path == fs.root_path()) {
    rel->clear();
    return true;
  }
  const std::string prefix = WithTrailingSeparator(fs.root_path());
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = path.substr(prefix.size());
  if (rest.back() == '/') rest.remove_suffix(1);
  *rel = std::string(rest);
  return true;
}

FsStatus Refusal(std::string message) { return FsStatus{EACCES, std::move(message)}; }

// The fault of a clone that queued no next run, worded to end the server
// log's "Task (key) will not be executed again because ..." sentence.
VxError NoNextRun(int number, std::string_view cause) {
  if (cause.ends_with('.')) cause.remove_suffix(1);
  return VxError(number, "CloneTaskEntry",
                 "its next run could not be queued: " + std::string(cause));
}

}  // namespace

std::string RunFolderPath(std::string_view root, std::string_view domain, std::string_view user,
                          std::string_view task_name, std::string_view id) {
  return JoinPath(root, JoinPath(JoinPath(JoinPath(domain, user), task_name), id));
}

bool RunFolderTaken(const QueueFs& fs, std::string_view run_rel) {
  const std::size_t slash = run_rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? "" : run_rel.substr(0, slash);
  const std::string_view name = run_rel.substr(slash == std::string_view::npos ? 0 : slash + 1);
  std::vector<FolderEntry> entries;
  // A task-name folder that cannot be listed holds no run folder yet, or is
  // no folder at all; making the run folder then fails on its own.
  if (!fs.List(parent, &entries).ok()) return false;
  return std::any_of(entries.begin(), entries.end(),
                     [&](const FolderEntry& entry) { return entry.name == name; });
}

bool WriteSubmitUserFile(SubmissionContext& ctx, std::string_view subUser,
                         std::string_view subDomain, std::string_view subServer,
                         std::string_view folder) {
  const std::string path = JoinPath(folder, kSubmitUserFileName);
  std::string folder_rel;
  FsStatus written = Refusal("not below the queue root");
  if (ToQueueRel(ctx.fs, folder, &folder_rel)) {
    const std::string line =
        std::string(subServer) + "/" + std::string(subDomain) + "/" + std::string(subUser) + "\r\n";
    // The rights are set on the new file before it takes the name, so the
    // file is never readable by others, not even for a moment.
    auto admins_only = [&](int fd) -> FsStatus {
      const RightsTarget target{fd, path};
      const std::string emptied = SetFilePermissions(target, "", AccountKind::kUser, 0, 0, 0);
      if (emptied.empty() || emptied[0] != '1') return Refusal(emptied);
      const std::string granted =
          SetFilePermissions(target, ctx.admin_group_name, AccountKind::kGroup, kGenericAll, 0, 1,
                             SystemAccessListCalls(), *ctx.account_database);
      if (granted.empty() || granted[0] != '1') return Refusal(granted);
      return {};
    };
    written =
        ctx.fs.ReplaceFile(JoinPath(folder_rel, kSubmitUserFileName), line, 0600, admins_only);
  }
  if (written.ok()) return true;
  ctx.log->Log("Error occurred while writing submit user data file.\n\nPath: " +
               EscapeForLog(path));
  return false;
}

void SetRunFolderColumn(SubmissionContext& ctx, std::string_view taskKey) {
  TaskRow task(ctx.tables, taskKey);
  task.SetRunFolder(
      RunFolderPath(ctx.fs.root_path(), task.Domain(), task.UserName(), task.Name(), task.Id()));
}

TaskFileGeneral CheckedTaskFolderNames(SubmissionContext& ctx, std::string_view taskKey,
                                       std::string* rf_rel) {
  const TaskRowReader task(ctx.tables, taskKey);
  TaskFileGeneral names;
  names.task_name = task.Name();
  names.user = task.UserName();
  names.domain = task.Domain();
  names.report_file = task.ReportName();
  const std::string rf = task.RunFolder();
  // A row read back from the database is checked like a task file: its
  // names become folders that the server, as root, sets rights on.
  if (std::string bad = CheckTaskFileNames(names, ctx.fs.root_path()); !bad.empty()) {
    throw VxError(kErrInvalidArgument, "PrepareTaskFolders", bad);
  }
  if (!ToQueueRel(ctx.fs, rf, rf_rel) ||
      rf !=
          RunFolderPath(ctx.fs.root_path(), names.domain, names.user, names.task_name, task.Id())) {
    throw VxError(kErrInvalidArgument, "PrepareTaskFolders",
                  "The run folder \"" + EscapeForLog(rf) + "\" is not the task's own.");
  }
  return names;
}

std::string RunFolderFault(const QueueFs& fs, std::string_view run_rel) {
  const std::string shown =
      "The run folder \"" + EscapeForLog(JoinPath(fs.root_path(), run_rel)) + "\"";
  const std::size_t slash = run_rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? "" : run_rel.substr(0, slash);
  const std::string_view name = run_rel.substr(slash == std::string_view::npos ? 0 : slash + 1);
  std::vector<FolderEntry> entries;
  if (!fs.List(parent, &entries).ok()) {
    return shown + " cannot be reached: its task-name folder cannot be read.";
  }
  for (const FolderEntry& entry : entries) {
    if (entry.name != name) continue;
    switch (entry.type) {
      case EntryType::kLink:
        return shown + " is a link, which the server does not follow.";
      case EntryType::kFolder:
        return shown + " was not made by the server.";
      case EntryType::kFile:
      case EntryType::kOther:
        break;
    }
    return shown + " is not a folder.";
  }
  return shown + " cannot be made.";
}

void LogFolderCheckError(SubmissionContext& ctx, const VxError& error) {
  ctx.log->Log("Error occurred while checking the task's folders!\n" + error.description());
}

bool PrepareTaskFolders(SubmissionContext& ctx, std::string_view taskKey, std::string* why) {
  std::string fault;
  try {
    std::string rf_rel;
    const TaskFileGeneral names = CheckedTaskFolderNames(ctx, taskKey, &rf_rel);
    const std::string root = ctx.fs.root_path();
    const std::string account = JoinPath(root, JoinPath(names.domain, names.user));
    const std::string task_folder = JoinPath(account, names.task_name);
    const std::string rf = JoinPath(root, rf_rel);
    // An empty domain puts the account folder into the queue root, which
    // the queue folder check has made already.
    if (!names.domain.empty()) {
      (void)ctx.folders.maker->CreateTaskFolder(names.user, names.domain,
                                                JoinPath(root, names.domain), "1");
    }
    (void)ctx.folders.maker->CreateTaskFolder(names.user, names.domain, account, "2");
    (void)ctx.folders.maker->CreateTaskFolder(names.user, names.domain, task_folder, "3");
    // Nothing is written into a run folder the server did not make.
    if (!ctx.folders.maker->CreateTaskFolder(names.user, names.domain, rf, "4")) {
      fault = RunFolderFault(ctx.fs, rf_rel);
    } else {
      if (!ctx.fs.FileExists(JoinPath(rf_rel, names.report_file + ".txt"))) {
        ctx.folders.reports->WriteRunEvent(taskKey, "Waiting", "", 0, -1);
      }
      if (!ctx.fs.FileExists(JoinPath(rf_rel, "ACTIVE.ACT"))) {
        (void)ctx.folders.marker->WriteActiveMarker(taskKey);
      }
      if (ctx.folders.info->WriteTaskInfoFile(taskKey)) return true;
      fault = "The info file of the run folder \"" + EscapeForLog(rf) + "\" cannot be written.";
    }
  } catch (const VxError& error) {
    LogFolderCheckError(ctx, error);
    fault = error.description();
  }
  if (why != nullptr) *why = std::move(fault);
  return false;
}

VxResult<std::string> CloneTaskEntry(SubmissionContext& ctx, std::string_view taskKey) {
  VxList& tasks = ctx.tables.TaskTable();
  VxList& steps = ctx.tables.StepTable();
  std::vector<std::string> added_steps;
  std::string new_key;
  bool task_added = false;
  try {
    const TaskRowReader old_task(ctx.tables, taskKey);
    const std::string name = old_task.Name();
    const std::int32_t all_steps = old_task.AllSteps();
    const std::int64_t all_r = old_task.RepetitionNumber() + 1LL;
    const std::int64_t queue_priority = ClassOf(ctx.classes, old_task.Class()).max_queue_priority;
    TaskFileGeneral names;
    names.task_name = name;
    names.user = old_task.UserName();
    names.domain = old_task.Domain();
    names.report_file = old_task.ReportName();
    if (std::string why = CheckTaskFileNames(names, ctx.fs.root_path()); !why.empty()) {
      ctx.log->Log("Error occurred while repeating task " + EscapeForLog(taskKey) + "!\n" + why);
      return NoNextRun(kErrInvalidArgument, why);
    }
    const std::optional<std::int32_t> taken = ctx.numbers->TakeNextJobNumber();
    if (!taken) return NoNextRun(kErrDeviceIo, "no task number could be stored");
    const std::int32_t number = *taken;
    new_key = FormatZeroPadded(number, 6) + "-" + name;
    if (tasks.HasRow(new_key))
      throw VxError(kErrKeyNotUnique, "CloneTaskEntry", "Key is not unique in collection");
    const std::string run_rel =
        RunFolderPath("", names.domain, names.user, name, FormatZeroPadded(number, 6));
    if (RunFolderTaken(ctx.fs, run_rel)) {
      const std::string why = "The run folder \"" + EscapeForLog(run_rel) + "\" exists already.";
      ctx.log->Log("Error occurred while repeating task " + EscapeForLog(taskKey) + "!\n" + why);
      return NoNextRun(kErrPathFileAccess, why);
    }
    for (std::int32_t i = 1; i <= all_steps; ++i) {
      const std::string old_step = StepRowKey(taskKey, i);
      const std::string step = StepRowKey(new_key, i);
      steps.AddRow(step, steps.RowText(old_step));
      added_steps.push_back(step);
      StepRow reset(ctx.tables, step);
      reset.CopyCellsOf(old_step);
      reset.SetParent(new_key);
      reset.SetStatus(kStepPending);
      reset.SetStepRc(0);
      reset.SetCpuMillis(0);
      reset.SetIo(0);
      reset.SetPeakMem(0);
      reset.SetUnits(0);
      reset.SetMemUnits(0);
    }
    tasks.AddRow(new_key, name);
    task_added = true;
    TaskRow reset(ctx.tables, new_key);
    reset.CopyCellsOf(taskKey);
    reset.SetStatus(kStatusWaiting);
    reset.SetId(number);
    reset.SetCurStep(0);
    reset.SetCpuMillis(0);
    reset.SetQueuePriority(queue_priority);
    reset.SetIo(0);
    reset.SetPeakMem(0);
    reset.SetUnits(0);
    reset.ClearStart();
    reset.ClearEnd();
    reset.SetJobRc(1);
    reset.SetRepetition(all_r);
    SetRunFolderColumn(ctx, new_key);
  } catch (const std::exception& error) {
    // A half-made entry would break the next load of the queue database
    // (a task without its steps, steps without their task): take it out.
    for (auto it = added_steps.rbegin(); it != added_steps.rend(); ++it) steps.RemoveRow(*it);
    if (task_added) tasks.RemoveRow(new_key);
    const auto* vx_error = dynamic_cast<const VxError*>(&error);
    return NoNextRun(vx_error != nullptr ? vx_error->number() : kErrDeviceIo, error.what());
  }
  // The entry is whole from here on: the next run is queued, and a failure
  // with its files is logged (its folders are made again before it runs).
  std::string fault;
  try {
    if (ctx.folders.view != nullptr) ctx.folders.view->LoadTree();
    (void)PrepareTaskFolders(ctx, new_key);
    std::string old_rel;
    std::string new_rel;
    std::string bytes;
    InputFileInfo info;
    // The run that ends may have gone on under the root the queue left.
    QueueFs* old_root = &ctx.fs;
    const std::string old_rf = TaskRowReader(ctx.tables, taskKey).RunFolder();
    if (!ToQueueRel(ctx.fs, old_rf, &old_rel)) {
      old_root =
          ctx.folders.roots != nullptr ? ctx.folders.roots->RootOf(old_rf, &old_rel) : nullptr;
    }
    if (old_root == nullptr ||
        !ToQueueRel(ctx.fs, TaskRowReader(ctx.tables, new_key).RunFolder(), &new_rel)) {
      fault = "The task file cannot be copied: the run folder \"" + EscapeForLog(old_rf) +
              "\" lies outside the queue.";
    } else {
      // The old run folder belongs to the task's account: its copy is read
      // like any client file, never through a link.
      FsStatus copied = old_root->ReadFile(JoinPath(old_rel, kOriginalTaskFileName),
                                           kMaxTaskFileSize, &bytes, &info);
      if (copied.ok()) {
        copied = ctx.fs.ReplaceFile(JoinPath(new_rel, kOriginalTaskFileName), bytes, 0660);
      }
      if (!copied.ok()) fault = copied.message;
    }
  } catch (const std::exception& error) {
    fault = error.what();
  }
  if (!fault.empty()) {
    ctx.log->Log("Error occurred while repeating task " + EscapeForLog(taskKey) + "!\n" + fault);
  }
  return new_key;
}

std::optional<std::string> SystemAccounts::AccountName(uid_t uid) const {
  int error = 0;
  const std::optional<AccountId> found = accounts_.FindUserById(uid, &error);
  if (!found) return std::nullopt;
  return found->name;
}

std::optional<uid_t> SystemAccounts::AccountUid(std::string_view user,
                                                std::string_view domain) const {
  const AccountLookup found = ResolveAccount(domain, user, AccountKind::kUser, accounts_);
  if (!found.account) return std::nullopt;
  return static_cast<uid_t>(found.account->id);
}

bool SystemAccounts::IsAdministrator(uid_t uid) const {
  const std::string group = admin_group_name_ ? *admin_group_name_
                            : state_          ? GetAdminGroupName(*state_)
                                              : std::string(kDefaultAdminGroup);
  if (uid == 0) return true;
  const AccountLookup admins = ResolveAccount("", group, AccountKind::kGroup, accounts_);
  if (!admins.account || admins.account->kind != AccountKind::kGroup) return false;
  int error = 0;
  const std::optional<AccountId> user = accounts_.FindUserById(uid, &error);
  if (!user) return false;
  const std::optional<std::vector<uint32_t>> groups =
      accounts_.GroupIdsOf(user->name, user->primary_group);
  if (!groups) return false;
  return std::find(groups->begin(), groups->end(), admins.account->id) != groups->end();
}

}  // namespace vx::engine
