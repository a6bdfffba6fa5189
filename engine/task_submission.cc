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
#include "store/text_cipher.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/task_file_reader.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

constexpr std::string_view kInputFolder = "$InQ";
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

// The log entry of a refused file; description "" for the explicit refusals.
std::string InvalidFileEntry(std::string_view path) {
  return std::string("File ") + kQuote + EscapeForLog(path) + kQuote +
         " is invalid and it will be deleted.\r\n";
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

std::string QueuePriorityCell(const SubmissionContext& ctx, const TaskFileGeneral& general) {
  std::int64_t value = 0;
  switch (WholeNumber(general.queue_priority)) {
    case 1: value = 1; break;
    case 2: value = ToInt32(ctx.read_setting("JQPL", "100")); break;
    case 3: value = ToInt32(ctx.read_setting("JQPN", "200")); break;
    case 4: value = ToInt32(ctx.read_setting("JQPH", "300")); break;
    case 5: value = ToInt32(ctx.read_setting("JQPIE", "500")); break;
    default: value = 0; break;
  }
  const ResourceClass& cls = ClassOf(ctx.classes, general.task_class);
  if (cls.max_queue_priority < value) value = cls.max_queue_priority;
  return FormatZeroPadded(value, 6);
}

// One column and its value, in the order the cells are set.
using Cells = std::vector<std::pair<std::string_view, std::string>>;

// The task cells after Status and UserName; every conversion that can fail
// happens here, before the first row exists.
Cells TaskCells(const SubmissionContext& ctx, const TaskFileGeneral& general,
                std::int32_t number, const std::string& run_folder) {
  const bool default_max_rc = general.max_rc.empty() || general.max_rc == "0";
  const std::int32_t max_rc = default_max_rc ? 8 : WholeNumber(general.max_rc);
  return {
      {"Password", general.password},
      {"Domain", general.domain},
      {"Server", general.sub_server},
      {"JobReport", general.report_file},
      {"Dependency", general.dependent},
      {"Queue Priority", QueuePriorityCell(ctx, general)},
      {"CPU", FormatZeroPadded(WholeNumber(general.cpu_priority), 2)},
      {"MaxRC", FormatZeroPadded(max_rc, 2)},
      {"SchTime", FormatDateTime(ParseDate(general.scheduled_time))},
      {"MaxRunTime", FormatZeroPadded(WholeNumber(general.max_time), 9)},
      {"Class", general.task_class},
      {"Repeat", general.repeat},
      {"CurRepeat", "0"},
      {"SubTime", FormatDateTime(ctx.clock.Now())},
      {"CurStep", "0000"},
      {"TCPU", "0:00:00:00:000"},
      {"AllR", "0001"},
      {"IO", "00000000000000"},
      {"PeakMem", "000000000"},
      {"Units", "000000000"},
      {"RF", run_folder},
      {"JobRC", "01"},
      {"RepCancel", general.repeat_cancel},
      {"ID", FormatZeroPadded(number, 6)},
  };
}

Cells StepCells(const TaskFileStep& step, std::string_view task_key) {
  std::string min_rc = step.min_rc;
  std::int32_t min_value = WholeNumber(step.min_rc);
  if (min_value == 0) {
    min_rc = "1";
    min_value = 1;
  }
  std::string max_rc = step.max_rc;
  if (WholeNumber(step.max_rc) < min_value) max_rc = min_rc;
  return {
      {"Command", step.command},
      {"FileRC", step.file_rc},
      {"Execute", WholeNumber(step.execute) % 2 != 0 ? "Yes" : "No"},
      {"WorkDir", step.working_directory.empty() ? "%VxS%" : step.working_directory},
      {"Environ", step.environment},
      {"BuffHeight", FormatZeroPadded(WholeNumber(step.buff_height), 4)},
      {"BuffWidth", FormatZeroPadded(WholeNumber(step.buff_width), 4)},
      {"StepStatus", "Pending"},
      {"StepRC", "00"},
      {"MinRC", min_rc},
      {"MaxRC", max_rc},
      {"STCPU", "0:00:00:00:000"},
      {"Parent", std::string(task_key)},
      {"SIO", "00000000000000"},
      {"SPeakMem", "000000000"},
      {"SUnits", "000000000"},
      {"SSMem", "0"},
  };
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
             const Cells& task_cells) {
  std::vector<Cells> step_cells;
  for (const TaskFileStep& step : steps) step_cells.push_back(StepCells(step, task_key));
  VxList& tasks = ctx.tables.TaskTable();
  VxList& step_table = ctx.tables.StepTable();
  if (tasks.HasRow(task_key)) throw VxError(kErrKeyNotUnique, "SubmitTaskFile", "Key is not unique in collection");
  try {
    tasks.AddRow(task_key, general.task_name);
    tasks.SetCell(task_key, "Status", "Waiting");
    tasks.SetCell(task_key, "UserName", general.user);
    for (const auto& [column, value] : task_cells) tasks.SetCell(task_key, column, value);
    for (std::size_t n = 1; n <= steps.size(); ++n) {
      const std::string key = StepRowKey(task_key, static_cast<std::int64_t>(n));
      step_table.AddRow(key, "Step " + FormatZeroPadded(static_cast<std::int64_t>(n), 4));
      for (const auto& [column, value] : step_cells[n - 1]) step_table.SetCell(key, column, value);
    }
    tasks.SetCell(task_key, "AllSteps", FormatZeroPadded(static_cast<std::int64_t>(steps.size()), 4));
  } catch (...) {
    RemoveRows(ctx, task_key, steps.size());
    throw;
  }
}

// Why the file's owner may not hand in this file ("" when it may): the
// submitter the file names must be the owner, in this machine's domain,
// unless the owner is root or an administrator.
std::string SubmitterProblem(const SubmissionContext& ctx, const TaskFileGeneral& general,
                             uid_t owner) {
  if (ctx.is_administrator(owner)) return "";
  const std::optional<std::string> name = ctx.account_name(owner);
  const std::string shown = name ? EscapeForLog(*name) : "uid " + std::to_string(owner);
  if (!name || general.sub_user != *name) {
    return "The submitting user \"" + EscapeForLog(general.sub_user) +
           "\" is not the owner of the file (" + shown + ").";
  }
  if (!IsLocalDomain(general.sub_domain, SystemAccountDatabase())) {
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
    if (AsciiEqualsNoCase(tasks.Cell(tasks.RowKeyAt(row), "Domain"), name)) return true;
  }
  std::vector<FolderEntry> children;
  if (!ctx.fs.List(name, &children).ok()) return false;
  for (const FolderEntry& child : children) {
    if (child.type != EntryType::kFolder) continue;
    std::vector<FolderEntry> grandchildren;
    if (!ctx.fs.List(JoinPath(name, child.name), &grandchildren).ok()) continue;
    for (const FolderEntry& entry : grandchildren) {
      const bool run_folder = entry.name.size() == 6 &&
                              entry.name.find_first_not_of("0123456789") == std::string::npos;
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
  const AccountDatabase& accounts = SystemAccountDatabase();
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
  if (ctx.read_setting("AllowSystemAccounts", "0") == "1") return "";
  const AccountLookup found =
      ResolveAccount(general.domain, general.user, AccountKind::kUser, accounts);
  if (!found.account || found.account->kind != AccountKind::kUser) return "";
  const std::uint32_t uid = found.account->id;
  if (uid != 0 && uid >= SystemFirstOrdinaryUid()) return "";
  return "The account \"" + EscapeForLog(general.user) + "\" is a system account (uid " +
         std::to_string(uid) + "); tasks do not run as system accounts.";
}

}  // namespace

const ResourceClass& ClassOf(const ResourceClasses& classes, std::string_view letter) {
  if (letter.size() == 1) {
    const char upper = AsciiUpper(letter)[0];
    if (upper >= 'A' && upper <= 'Z') return classes.table[static_cast<std::size_t>(upper - 'A')];
  }
  return classes.table[0];
}

bool SubmitSucceeded(SubmitResult result) {
  return result != SubmitResult::kRejected;
}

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
  std::string bytes;
  struct stat info {};
  std::optional<TaskFileFailure> failure = ReadTaskFileBytes(
      [&](int flags) { return OpenBeneath(ctx.fs.root_fd(), rel, flags); }, bytes, info);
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

  TaskFileGeneral general;
  std::vector<TaskFileStep> steps;
  std::vector<TaskFileCopy> files;
  std::vector<TaskFileEnviron> environs;
  ClearLoadErrorText();
  if (!failure) failure = ParseTaskFileText(bytes, general, steps, files, environs);
  if (failure) {
    ctx.log(InvalidFileEntry(path) + LoadErrorTextOf(EscapeForLog(path), *failure));
    remove_input();
    return {SubmitResult::kInvalid, "", "", ""};
  }

  // The run folder the task gets; known from the start for a given number.
  std::string run_rel;
  auto reject = [&](int number, std::string_view description) {
    ctx.log(InvalidFileEntry(path) + "Error #: " + std::to_string(number) + " - " +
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
    try {
      number = given ? *given : ctx.take_job_number();
    } catch (const std::exception& error) {
      throw ServerFault(error.what());
    }
    task_key = FormatZeroPadded(number, 6) + "-" + general.task_name;
    if (HexToText(general.password).empty() || general.password.size() < 17) return reject(0, "");
    const std::string id = FormatZeroPadded(number, 6);
    run_rel = RunFolderPath("", general.domain, general.user, general.task_name, id);
    const std::string run_folder =
        RunFolderPath(ctx.fs.root_path(), general.domain, general.user, general.task_name, id);
    const Cells task_cells = TaskCells(ctx, general, number, run_folder);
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
      AddRows(ctx, general, steps, task_key, task_cells);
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
          ctx.fs.ReplaceFile(JoinPath(run_rel, kOriginalTaskFileName), bytes, 0660);
      if (!copied.ok()) throw ServerFault(copied.message);
      if (ctx.folders.prune_run_folders) (void)ctx.folders.prune_run_folders(task_key);
      if (ctx.folders.load_tree) ctx.folders.load_tree();
      (void)ctx.folders.write_task_info_file(task_key);
      (void)WriteSubmitUserFile(ctx, general.sub_user, general.sub_domain, general.sub_server,
                                run_folder);
    } catch (...) {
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
