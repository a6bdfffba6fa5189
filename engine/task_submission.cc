#include "engine/task_submission.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/usage_accounting.h"
#include "platform/accounts.h"
#include "platform/ascii.h"
#include "platform/beneath.h"
#include "platform/path.h"
#include "store/task_file_checks.h"
#include "store/task_rows.h"
#include "store/text_cipher.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/task_file_reader.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

constexpr std::string_view kInputFolder = "$InQ";
// Why a file is kept when no task number could be stored for it.
constexpr std::string_view kNumberNotStored = "The task number could not be stored.";
constexpr std::string_view kQueueFolderNames[] = {"$InQ", "$JobQ", "$JobR", "$Data"};
constexpr char kQuote = '"';

// A plain folder name: IsSafePathLevel, and none of the characters that
// Windows clients could not put into a name either.
bool IsPlainName(std::string_view name) {
  return IsSafePathLevel(name) && name.find_first_of(":*?") == std::string_view::npos;
}

bool IsQueueFolderName(std::string_view name) {
  for (std::string_view own : kQueueFolderNames) {
    if (AsciiEqualsNoCase(name, own)) return true;
  }
  return false;
}

std::string NameProblem(std::string_view field, std::string_view value, bool may_be_empty,
                        std::size_t max_bytes) {
  if (value.empty() && may_be_empty) return "";
  if (!IsPlainName(value)) {
    return std::string(field) + " \"" + EscapeForLog(value) + "\" cannot name a folder.";
  }
  if (value.size() > max_bytes) {
    return std::string(field) + " \"" + EscapeForLog(value) + "\" is longer than " +
           std::to_string(max_bytes) + " bytes.";
  }
  return "";
}

// A failure of the server's own during a submission: the file is not to
// blame and is kept for a later scan.
class ServerFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes room for the run folder that an interrupted submission of the same
// file made under the same number: whatever has its name goes, never
// followed. Raises ServerFault when something still has the name.
void ClearLeftoverRunFolder(QueueFs& fs, const std::string& run_rel) {
  if (!RunFolderTaken(fs, run_rel)) return;
  FsStatus removed = fs.RemoveTree(run_rel);
  if (!removed.ok()) removed = fs.Remove(run_rel);  // a link or a file in its place
  if (RunFolderTaken(fs, run_rel)) {
    throw ServerFault("The run folder of an interrupted submission could not be removed: " +
                      removed.message);
  }
}

// Removes the run folder a failed submission made; "" when it is gone,
// else a sentence for the log entry that says why it stays.
std::string RemoveFailedRunFolder(SubmissionContext& ctx, const std::string& run_rel, bool ours) {
  if (!ours || !RunFolderTaken(ctx.fs, run_rel)) return "";
  const FsStatus removed = ctx.fs.RemoveTree(run_rel);
  if (removed.ok()) return "";
  return "\r\nIts run folder could not be removed: " + removed.message;
}

// The whole-number reading of a task-file value; raises 13 or 6.
std::int32_t WholeNumber(std::string_view text) { return ToInt32(text); }

std::int64_t QueuePriorityOf(const SubmissionContext& ctx, const TaskFileGeneral& general) {
  std::int64_t value = 0;
  switch (WholeNumber(general.queue_priority)) {
    case 1:
      value = 1;
      break;
    case 2:
      value = ToInt32(ctx.settings->ReadServerSetting("JQPL", "100"));
      break;
    case 3:
      value = ToInt32(ctx.settings->ReadServerSetting("JQPN", "200"));
      break;
    case 4:
      value = ToInt32(ctx.settings->ReadServerSetting("JQPH", "300"));
      break;
    case 5:
      value = ToInt32(ctx.settings->ReadServerSetting("JQPIE", "500"));
      break;
    default:
      value = 0;
      break;
  }
  const ResourceClass& cls = ClassOf(ctx.classes, general.task_class);
  if (cls.max_queue_priority < value) value = cls.max_queue_priority;
  return value;
}

// The numbers and times of a new task's cells; every conversion that can
// fail happens here, before the first row exists.
struct NewTask {
  std::int32_t max_rc = 0;
  std::int64_t queue_priority = 0;
  std::int32_t cpu_priority = 0;
  DateTime sch_time;
  std::int32_t max_run_time = 0;
  DateTime sub_time;
  std::int32_t number = 0;
  std::string run_folder;
};

NewTask NewTaskOf(const SubmissionContext& ctx, const TaskFileGeneral& general, std::int32_t number,
                  const std::string& run_folder) {
  const bool default_max_rc = general.max_rc.empty() || general.max_rc == "0";
  NewTask task;
  task.max_rc = default_max_rc ? 8 : WholeNumber(general.max_rc);
  task.queue_priority = QueuePriorityOf(ctx, general);
  task.cpu_priority = WholeNumber(general.cpu_priority);
  task.sch_time = ParseDate(general.scheduled_time);
  task.max_run_time = WholeNumber(general.max_time);
  task.sub_time = ctx.clock.Now();
  task.number = number;
  task.run_folder = run_folder;
  return task;
}

// The task's cells: the file's texts and the new task's figures, its run
// not begun.
void WriteNewTask(TaskRow& row, const TaskFileGeneral& general, const NewTask& task) {
  row.SetStatus(kStatusWaiting);
  row.SetUserName(general.user);
  row.SetPasswordHex(general.password);
  row.SetDomain(general.domain);
  row.SetServer(general.sub_server);
  row.SetReportName(general.report_file);
  row.SetDependency(general.dependent);
  row.SetQueuePriority(task.queue_priority);
  row.SetCpuPriority(task.cpu_priority);
  row.SetMaxRc(task.max_rc);
  row.SetSchTime(task.sch_time);
  row.SetMaxRunTime(task.max_run_time);
  row.SetClass(general.task_class);
  row.SetRepeatRule(general.repeat);
  row.ClearCurRepeat();
  row.SetSubTime(task.sub_time);
  row.SetCurStep(0);
  row.SetCpuMillis(0);
  row.SetRepetition(1);
  row.SetIo(0);
  row.SetPeakMem(0);
  row.SetUnits(0);
  row.SetRunFolder(task.run_folder);
  row.SetJobRc(1);
  row.SetRepCancelText(general.repeat_cancel);
  row.SetId(task.number);
}

// The figures of a new step's cells, read before the first row exists.
struct NewStep {
  std::string min_rc;  // as the file wrote it; "1" for 0
  std::string max_rc;  // as the file wrote it; MinRC when below it
  bool executes = false;
  std::int32_t buffer_height = 0;
  std::int32_t buffer_width = 0;
};

NewStep NewStepOf(const TaskFileStep& step) {
  NewStep values;
  values.min_rc = step.min_rc;
  std::int32_t min_value = WholeNumber(step.min_rc);
  if (min_value == 0) {
    values.min_rc = "1";
    min_value = 1;
  }
  values.max_rc = step.max_rc;
  if (WholeNumber(step.max_rc) < min_value) values.max_rc = values.min_rc;
  values.executes = WholeNumber(step.execute) % 2 != 0;
  values.buffer_height = WholeNumber(step.buff_height);
  values.buffer_width = WholeNumber(step.buff_width);
  return values;
}

// The step's cells: the file's texts and figures, the step not yet run.
void WriteNewStep(StepRow& row, const TaskFileStep& step, const NewStep& values,
                  const std::string& task_key) {
  row.SetCommand(step.command);
  row.SetFileRc(step.file_rc);
  row.SetExecutes(values.executes);
  row.SetWorkDir(step.working_directory.empty() ? "%VxS%" : step.working_directory);
  row.SetEnvironment(step.environment);
  row.SetBufferHeight(values.buffer_height);
  row.SetBufferWidth(values.buffer_width);
  row.SetStatus(kStepPending);
  row.SetStepRc(0);
  row.SetMinRcText(values.min_rc);
  row.SetMaxRcText(values.max_rc);
  row.SetCpuMillis(0);
  row.SetParent(task_key);
  row.SetIo(0);
  row.SetPeakMem(0);
  row.SetUnits(0);
  row.SetMemUnits(0);
}

// Takes out the task row and its step rows that a failed submission added.
void RemoveRows(SubmissionContext& ctx, const std::string& task_key, std::size_t steps) {
  for (std::size_t n = steps; n >= 1; --n) {
    const std::string key = StepRowKey(task_key, static_cast<std::int64_t>(n));
    if (ctx.tables.StepTable().HasRow(key)) ctx.tables.StepTable().RemoveRow(key);
  }
  if (ctx.tables.TaskTable().HasRow(task_key)) ctx.tables.TaskTable().RemoveRow(task_key);
}

// Adds the task and step rows; on any failure none of them remains.
void AddRows(SubmissionContext& ctx, const TaskFileGeneral& general,
             const std::vector<TaskFileStep>& steps, const std::string& task_key,
             const NewTask& task) {
  std::vector<NewStep> step_values;
  for (const TaskFileStep& step : steps) step_values.push_back(NewStepOf(step));
  VxList& tasks = ctx.tables.TaskTable();
  VxList& step_table = ctx.tables.StepTable();
  if (tasks.HasRow(task_key))
    throw VxError(kErrKeyNotUnique, "SubmitTaskFile", "Key is not unique in collection");
  try {
    tasks.AddRow(task_key, general.task_name);
    TaskRow row(ctx.tables, task_key);
    WriteNewTask(row, general, task);
    for (std::size_t n = 1; n <= steps.size(); ++n) {
      const std::string key = StepRowKey(task_key, static_cast<std::int64_t>(n));
      step_table.AddRow(key, "Step " + FormatZeroPadded(static_cast<std::int64_t>(n), 4));
      StepRow step_row(ctx.tables, key);
      WriteNewStep(step_row, steps[n - 1], step_values[n - 1], task_key);
    }
    row.SetAllSteps(static_cast<std::int64_t>(steps.size()));
  } catch (const std::exception&) {
    RemoveRows(ctx, task_key, steps.size());
    throw;
  }
}

// Why the file's owner may not hand in this file ("" when it may): the
// submitter the file names must be the owner, in this machine's domain,
// unless the owner is root or an administrator.
std::string SubmitterProblem(const SubmissionContext& ctx, const TaskFileGeneral& general,
                             uid_t owner) {
  if (ctx.accounts->IsAdministrator(owner)) return "";
  const std::optional<std::string> name = ctx.accounts->AccountName(owner);
  const std::string shown = name ? EscapeForLog(*name) : "uid " + std::to_string(owner);
  if (!name || general.sub_user != *name) {
    return "The submitting user \"" + EscapeForLog(general.sub_user) +
           "\" is not the owner of the file (" + shown + ").";
  }
  if (!IsLocalDomain(general.sub_domain, *ctx.account_database)) {
    return "The submitting domain \"" + EscapeForLog(general.sub_domain) +
           "\" is not this machine's; the owner of the file (" + shown + ") is a local account.";
  }
  return "";
}

// True when the first-level folder name holds account folders: a task
// names it as its domain, or one of its subfolders holds a folder that is
// no run folder (an account folder's grandchildren are all run folders).
bool IsDomainFolder(const SubmissionContext& ctx, const std::string& name) {
  const VxList& tasks = ctx.tables.TaskTable();
  for (int row = 1; row <= tasks.RowCount(); ++row) {
    if (AsciiEqualsNoCase(TaskRowReader(ctx.tables, tasks.RowKeyAt(row)).Domain(), name)) {
      return true;
    }
  }
  std::vector<FolderEntry> children;
  if (!ctx.fs.List(name, &children).ok()) return false;
  for (const FolderEntry& child : children) {
    if (child.type != EntryType::kFolder) continue;
    std::vector<FolderEntry> grandchildren;
    if (!ctx.fs.List(JoinPath(name, child.name), &grandchildren).ok()) continue;
    for (const FolderEntry& entry : grandchildren) {
      const bool run_folder =
          entry.name.size() == 6 && entry.name.find_first_not_of("0123456789") == std::string::npos;
      if (entry.type != EntryType::kFile && !run_folder) return true;
    }
  }
  return false;
}

// Why folders may not be made or steps run for the task's account ("" when
// they may). A domain that is a local account's name would put the task
// into that account's folders; an account folder that is a domain's folder
// would hand the task that domain's accounts; root and the system accounts
// run nothing unless ServerSettings\AllowSystemAccounts is "1".
std::string AccountProblem(const SubmissionContext& ctx, const TaskFileGeneral& general) {
  const AccountDatabase& accounts = *ctx.account_database;
  if (!IsLocalDomain(general.domain, accounts)) {
    int error = 0;
    if (accounts.FindUser(general.domain, &error) ||
        accounts.FindUser(AsciiLower(general.domain), &error)) {
      return "The domain \"" + EscapeForLog(general.domain) +
             "\" is a local account; its folder belongs to that account.";
    }
  } else if (general.domain.empty() && IsDomainFolder(ctx, general.user)) {
    return "The account folder \"" + EscapeForLog(general.user) + "\" is a domain's folder.";
  }
  if (ctx.settings->ReadServerSetting("AllowSystemAccounts", "0") == "1") return "";
  const AccountLookup found =
      ResolveAccount(general.domain, general.user, AccountKind::kUser, accounts);
  if (!found.account || found.account->kind != AccountKind::kUser) return "";
  const std::uint32_t uid = found.account->id;
  if (uid != 0 && uid >= accounts.FirstOrdinaryUid()) return "";
  return "The account \"" + EscapeForLog(general.user) + "\" is a system account (uid " +
         std::to_string(uid) + "); tasks do not run as system accounts.";
}

}  // namespace

std::string InvalidFileEntry(std::string_view path) {
  return std::string("File ") + kQuote + EscapeForLog(path) + kQuote +
         " is invalid and it will be deleted.\r\n";
}

const ResourceClass& ClassOf(const ResourceClasses& classes, std::string_view letter) {
  if (letter.size() == 1) {
    const char upper = AsciiUpper(letter)[0];
    if (upper >= 'A' && upper <= 'Z') return classes.table[static_cast<std::size_t>(upper - 'A')];
  }
  return classes.table[0];
}

std::vector<std::int32_t> JobNumberSource::ReserveJobNumbers(int count) {
  std::vector<std::int32_t> numbers;
  for (int n = 0; n < count; ++n) {
    const std::optional<std::int32_t> taken = TakeNextJobNumber();
    if (!taken) break;
    numbers.push_back(*taken);
  }
  return numbers;
}

void JobNumberSource::ReleaseJobNumbers(const std::vector<std::int32_t>&) {}

bool JobNumberSource::RaiseJobNumberTo(std::int32_t) { return false; }

bool SubmitSucceeded(SubmitResult result) { return result != SubmitResult::kRejected; }

std::string CheckTaskFileNames(const TaskFileGeneral& general, std::string_view queue_root) {
  std::string why = NameProblem("The task name", general.task_name, false, kMaxTaskNameBytes);
  if (why.empty()) why = NameProblem("The user", general.user, false, kMaxAccountNameBytes);
  if (why.empty()) why = NameProblem("The domain", general.domain, true, kMaxAccountNameBytes);
  // The report is written as "<name>.txt" and "Active-<name>.txt"; an empty
  // name gives ".txt", which is a legal file name.
  if (why.empty()) why = NameProblem("The task report file", general.report_file, true, 255 - 11);
  if (!why.empty()) return why;
  const std::string& first_level = general.domain.empty() ? general.user : general.domain;
  if (IsQueueFolderName(first_level)) {
    return "\"" + EscapeForLog(first_level) + "\" is a folder of the queue itself.";
  }
  const std::size_t user_folder =
      WithTrailingSeparator(queue_root).size() + general.domain.size() + general.user.size() + 2;
  if (user_folder > kMaxUserFolderBytes) {
    return "The account folder's path is longer than " + std::to_string(kMaxUserFolderBytes) +
           " bytes.";
  }
  return "";
}

std::string WithdrawSubmission(SubmissionContext& ctx, std::string_view taskKey) {
  const std::string key(taskKey);
  const TaskRowReader task(ctx.tables, key);
  const std::string run_rel =
      RunFolderPath("", task.Domain(), task.UserName(), task.Name(), task.Id());
  RemoveRows(ctx, key, static_cast<std::size_t>(std::max(task.AllSteps(), 0)));
  return RemoveFailedRunFolder(ctx, run_rel, true);
}

bool ChangedWithin(std::chrono::system_clock::time_point changed, std::chrono::seconds quiet) {
  const auto age = std::chrono::system_clock::now() - changed;
  return std::max(age, decltype(age)::zero()) < quiet;
}

SubmitOutcome SubmitTaskFile(SubmissionContext& ctx, std::string_view fileName,
                             std::chrono::seconds quiet, std::optional<std::int32_t> given,
                             const TakenNameOf& taken_name) {
  // Only an exact plain name: a path or a pattern never reaches the disk.
  if (fileName.empty() || fileName.find_first_of("\\/:*?") != std::string_view::npos ||
      fileName == "." || fileName == "..") {
    return {SubmitResult::kNoFile, "", "", ""};
  }
  const std::string rel = JoinPath(kInputFolder, fileName);
  const std::string path = JoinPath(ctx.fs.root_path(), rel);
  // Opened below the queue root and never through a link, then checked and
  // read by the task-file reader: its refusals are the reader's own.
  TaskFileBytes read =
      ReadTaskFileBytes([&](int flags) { return OpenBeneath(ctx.fs.root_fd(), rel, flags); });
  std::optional<TaskFileFailure> failure = std::move(read.failure);
  const struct stat& info = read.info;
  if (failure && failure->system_error == ENOENT) return {SubmitResult::kNoFile, "", "", ""};
  if (!failure && ChangedWithin(FileTime(info.st_ctim), quiet)) {
    return {SubmitResult::kNotReady, "", "", ""};
  }
  // The input file's name, until it takes its taken name.
  std::string input_name(fileName);
  auto remove_input = [&] { (void)ctx.fs.Remove(JoinPath(kInputFolder, input_name)); };
  auto keep = [&](std::string cause) {
    return SubmitOutcome{SubmitResult::kKept, "", std::move(cause), input_name};
  };
  // The system failed, not the file: it is tried again later.
  if (failure && failure->system_error != 0) return keep(failure->reason);

  ParsedTaskFile parsed;
  if (!failure) {
    parsed = ParseTaskFileText(read.bytes);
    failure = std::move(parsed.failure);
  }
  TaskFileGeneral& general = parsed.contents.general;
  std::vector<TaskFileStep>& steps = parsed.contents.steps;
  if (failure) {
    ctx.log->Log(InvalidFileEntry(path) + LoadErrorTextOf(EscapeForLog(path), *failure));
    remove_input();
    return {SubmitResult::kInvalid, "", "", ""};
  }

  // The run folder the task gets; known from the start for a given number.
  std::string run_rel;
  auto reject = [&](int number, std::string_view description) {
    ctx.log->Log(InvalidFileEntry(path) + "Error #: " + std::to_string(number) + " - " +
                 std::string(description));
    remove_input();
    // The file that made it is gone: so is an interrupted submission's run folder.
    if (given && !run_rel.empty()) (void)RemoveFailedRunFolder(ctx, run_rel, true);
    return SubmitOutcome{SubmitResult::kRejected, "", "", ""};
  };
  if (AsciiUpper(general.user) == "$LOCALUSER$") return reject(0, "");
  if (std::string why = CheckTaskFileNames(general, ctx.fs.root_path()); !why.empty()) {
    return reject(0, why);
  }
  if (given) {
    run_rel = RunFolderPath("", general.domain, general.user, general.task_name,
                            FormatZeroPadded(*given, 6));
  }
  if (std::string why = SubmitterProblem(ctx, general, info.st_uid); !why.empty()) {
    return reject(0, why);
  }
  if (std::string why = AccountProblem(ctx, general); !why.empty()) return reject(0, why);

  std::string task_key;
  // Set once the run folder may have been made by this submission: a
  // failure from then on removes it again, so that no task-less run folder
  // stays behind.
  bool run_folder_ours = false;
  try {
    std::int32_t number = 0;
    if (given) {
      number = *given;
    } else {
      std::optional<std::int32_t> taken;
      // Whatever keeps the number from being taken is the server's fault,
      // not the file's.
      try {
        taken = ctx.numbers->TakeNextJobNumber();
      } catch (const std::exception& error) {
        throw ServerFault(error.what());
      }
      if (!taken) throw ServerFault(std::string(kNumberNotStored));
      number = *taken;
    }
    task_key = FormatZeroPadded(number, 6) + "-" + general.task_name;
    if (HexToText(general.password).empty() || general.password.size() < 17) return reject(0, "");
    const std::string id = FormatZeroPadded(number, 6);
    run_rel = RunFolderPath("", general.domain, general.user, general.task_name, id);
    const std::string run_folder =
        RunFolderPath(ctx.fs.root_path(), general.domain, general.user, general.task_name, id);
    const NewTask task = NewTaskOf(ctx, general, number, run_folder);
    // From here on the file names its number; a file that cannot be
    // renamed goes on under its own name.
    if (taken_name && taken_name(number) != input_name &&
        ctx.fs.Rename(rel, JoinPath(kInputFolder, taken_name(number))).ok()) {
      input_name = taken_name(number);
    }
    if (given) {
      ClearLeftoverRunFolder(ctx.fs, run_rel);
    } else if (RunFolderTaken(ctx.fs, run_rel)) {
      // A new number's run folder cannot exist yet: one that does was made
      // by someone else, and nothing is written into it. The next try
      // takes another number.
      throw ServerFault("The run folder \"" + EscapeForLog(run_rel) + "\" exists already.");
    }
    try {
      AddRows(ctx, general, steps, task_key, task);
    } catch (const VxError& error) {
      // A key already in the table is the task number's fault, not the file's.
      if (error.number() == kErrKeyNotUnique) throw ServerFault(error.description());
      throw;
    }
    run_folder_ours = true;
    try {
      if (!PrepareTaskFolders(ctx, task_key)) {
        throw ServerFault("The folders of the task could not be made in \"" +
                          EscapeForLog(run_folder) + "\".");
      }
      const FsStatus copied =
          ctx.fs.ReplaceFile(JoinPath(run_rel, kOriginalTaskFileName), read.bytes, 0660);
      if (!copied.ok()) throw ServerFault(copied.message);
      if (ctx.folders.run_folders != nullptr)
        (void)ctx.folders.run_folders->PruneRunFolders(task_key);
      if (ctx.folders.view != nullptr) ctx.folders.view->LoadTree();
      // Info.vxi was written by PrepareTaskFolders from the finished rows;
      // nothing since has changed what it shows.
      (void)WriteSubmitUserFile(ctx, general.sub_user, general.sub_domain, general.sub_server,
                                run_folder);
    } catch (const std::exception&) {
      RemoveRows(ctx, task_key, steps.size());
      throw;
    }
  } catch (const ServerFault& fault) {
    return keep(fault.what() + RemoveFailedRunFolder(ctx, run_rel, run_folder_ours));
  } catch (const VxError& error) {
    // Once the rows stood, the file's content had passed every check.
    if (run_folder_ours) {
      return keep(error.description() + RemoveFailedRunFolder(ctx, run_rel, true));
    }
    return reject(error.number(), error.description());
  } catch (const std::exception& error) {
    return keep(error.what() + RemoveFailedRunFolder(ctx, run_rel, run_folder_ours));
  }
  return {SubmitResult::kQueued, task_key, "", input_name};
}

}  // namespace vx::engine
