#include "engine/request_files.h"

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "engine/queue_folders.h"
#include "engine/request_records.h"
#include "engine/task_submission.h"
#include "platform/ascii.h"
#include "platform/path.h"
#include "store/task_rows.h"

namespace vx::engine {
namespace {

constexpr std::string_view kRequestFileSuffix = ".urf";

void Log(RequestContext& ctx, const std::string& message) {
  if (ctx.services.log != nullptr) ctx.services.log->Log(message);
}

void LogReadError(RequestContext& ctx, std::string_view name, std::string_view description) {
  const std::string path = JoinPath(ctx.fs.root_path(), JoinPath(kInputFolderName, name));
  Log(ctx, "Error occurred while reading user request!\nFilename: " + EscapeForLog(path) + "\n" +
               std::string(description));
}

// True when user and domain name the sender's own account.
bool IsSendersAccount(RequestContext& ctx, std::string_view user, std::string_view domain,
                      uid_t sender) {
  if (ctx.services.accounts == nullptr) return false;
  const std::optional<uid_t> uid = ctx.services.accounts->AccountUid(user, domain);
  return uid && *uid == sender;
}

std::vector<std::string> SplitNames(std::string_view rel) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    names.emplace_back(rel.substr(start, slash - start));
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
  }
}

// The names of path below the queue root when it lies strictly inside the
// root, compared name by name (a trailing "/" is ignored); empty for any
// other path, and for one holding an empty, "." or ".." name, which could
// lead back out.
std::vector<std::string> NamesInsideRoot(std::string_view root, std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  if (root.empty() || path.size() <= root.size() + 1 || !path.starts_with(root) ||
      path[root.size()] != '/') {
    return {};
  }
  std::vector<std::string> names = SplitNames(path.substr(root.size() + 1));
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == "..") return {};
  }
  return names;
}

// True for names inside one of the queue's own folders, where no client
// makes folders.
bool InsideOwnFolder(const std::vector<std::string>& names) {
  for (std::string_view own :
       {kInputFolderName, kJobQueueFolderName, kAnswerFolderName, kDataFolderName}) {
    if (AsciiEqualsNoCase(names.front(), own)) return true;
  }
  return false;
}

// True when a sender who is no administrator may make the folder: the
// account is the sender's own, the folder lies strictly inside that
// account's folder (root / domain / user; a domain is required) and it is a
// task-name or run folder.
bool MayMakeOwnFolder(RequestContext& ctx, std::string_view user, std::string_view domain,
                      std::string_view mode, const std::vector<std::string>& names, uid_t sender) {
  // Without a domain the account folder root/user could be a domain's
  // folder, whose accounts the sender would then take folders from.
  if ((mode != "3" && mode != "4") || domain.empty()) return false;
  if (!IsSendersAccount(ctx, user, domain, sender)) return false;
  const std::vector<std::string> account_folder{std::string(domain), std::string(user)};
  if (names.size() <= account_folder.size()) return false;
  for (std::size_t i = 0; i < account_folder.size(); ++i) {
    if (names[i] != account_folder[i]) return false;
  }
  return true;
}

void MakeFolder(RequestContext& ctx, const RequestRecord& record, uid_t sender) {
  if (!MayCreateTaskFolder(ctx, "DIRECTORY", record[1], record[2], record[3], record[4], sender)) {
    return;
  }
  (void)ctx.services.folders->CreateTaskFolder(record[1], record[2], record[3], record[4]);
}

// Cancels, holds or resumes a task that exists, when the sender is an
// administrator or the account the task runs under.
void ControlTask(RequestContext& ctx, std::string_view verb, const std::string& task_key,
                 uid_t sender) {
  if (!MayControlTask(ctx, verb, task_key, sender)) return;
  if (verb == "CANCEL") {
    (void)CancelRequestedTask(ctx, task_key);
  } else if (verb == "HOLD") {
    (void)ctx.services.tasks->HoldQueuedTask(task_key);
  } else {
    (void)ctx.services.tasks->ResumeQueuedTask(task_key);
  }
}

// Carries out the records in order; throws what a request throws.
void CarryOut(RequestContext& ctx, std::string_view name, const std::vector<RequestRecord>& records,
              uid_t sender) {
  int credentials = 0;
  for (const RequestRecord& record : records) {
    const std::string verb = AsciiUpper(record[0]);
    if (verb == "CREDENTIALS") {
      // Only answer files are purged: any other name would stay for ever.
      if (!IsAnswerFileName(record[4])) {
        LogRefusal(ctx, verb, record[4], sender);
        continue;
      }
      if (++credentials > kMaxCredentialsPerFile) {
        if (credentials == kMaxCredentialsPerFile + 1) {
          Log(ctx, "The request file \"" + EscapeForLog(name) + "\" of uid " +
                       std::to_string(sender) + " asks for more than " +
                       std::to_string(kMaxCredentialsPerFile) +
                       " credentials checks; the rest were not answered.");
        }
        continue;
      }
      // No answer written (a file of that name belongs to another account,
      // the block cannot be deciphered): the requester is told nothing.
      if (!ctx.services.credentials->AnswerCredentials(record[1], record[2], record[3], record[4],
                                                       sender)) {
        LogRefusal(ctx, verb, record[4], sender);
      }
    } else if (verb == "DIRECTORY") {
      MakeFolder(ctx, record, sender);
    } else if (verb == "CANCEL" || verb == "HOLD" || verb == "RESUME") {
      ControlTask(ctx, verb, record[1], sender);
    }
  }
}

}  // namespace

void LogRefusal(RequestContext& ctx, std::string_view verb, std::string_view key, uid_t sender) {
  // One file full of refused records must not flood the log.
  if (ctx.refusal_lines_left == 0) return;
  Log(ctx, "Request refused: " + std::string(verb) + " " + EscapeForLog(key) + " from uid " +
               std::to_string(sender) + ".");
  if (ctx.refusal_lines_left > 0 && --ctx.refusal_lines_left == 0) {
    Log(ctx, "Request refused: the further refused requests of this file from uid " +
                 std::to_string(sender) + " are not logged.");
  }
}

bool IsAdministrator(const RequestContext& ctx, uid_t uid) {
  return uid == 0 ||
         (ctx.services.accounts != nullptr && ctx.services.accounts->IsAdministrator(uid));
}

bool CancelRequestedTask(RequestContext& ctx, std::string_view task_key) {
  // Set first, so that a task stopped later in its cleanup steps is not repeated.
  TaskRow(ctx.tables, task_key).ClearRepeatsAfterCancel();
  return ctx.services.tasks->CancelQueuedTask(task_key);
}

bool MayControlTask(RequestContext& ctx, std::string_view verb, std::string_view task_key,
                    uid_t sender) {
  const TaskRowReader task(ctx.tables, task_key);
  if (!task.Exists()) return false;
  const std::string user = task.UserName();
  const std::string domain = task.Domain();
  if (IsAdministrator(ctx, sender) || IsSendersAccount(ctx, user, domain, sender)) return true;
  LogRefusal(ctx, verb, task_key, sender);
  return false;
}

bool MayCreateTaskFolder(RequestContext& ctx, std::string_view verb, std::string_view user,
                         std::string_view domain, std::string_view path, std::string_view mode,
                         uid_t sender) {
  const std::vector<std::string> names = NamesInsideRoot(ctx.fs.root_path(), path);
  if (!names.empty() && !InsideOwnFolder(names) &&
      (IsAdministrator(ctx, sender) || MayMakeOwnFolder(ctx, user, domain, mode, names, sender))) {
    return true;
  }
  LogRefusal(ctx, verb, path, sender);
  return false;
}

bool IsRequestFileName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() <= kRequestFileSuffix.size()) {
    return false;
  }
  return AsciiEqualsNoCase(name.substr(name.size() - kRequestFileSuffix.size()),
                           kRequestFileSuffix);
}

bool ProcessRequestFile(RequestContext& ctx, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    LogReadError(ctx, name, "The name is not a plain file name.");
    return false;
  }
  std::string text;
  InputFileInfo info;
  const FsStatus read =
      ctx.fs.ReadFile(JoinPath(kInputFolderName, name), kMaxRequestFileBytes, &text, &info);
  if (!read.ok()) {
    LogReadError(ctx, name, read.message);
    return false;
  }
  const RequestRecords parsed = ReadRequestRecords(text);
  ctx.refusal_lines_left = kMaxRefusalLinesPerFile;
  struct EndOfFile {
    RequestContext& ctx;
    ~EndOfFile() { ctx.refusal_lines_left = -1; }
  } end_of_file{ctx};
  try {
    CarryOut(ctx, name, parsed.records, info.owner);
  } catch (const std::exception& error) {
    LogReadError(ctx, name, error.what());
    return false;
  }
  if (parsed.error) {
    LogReadError(ctx, name, *parsed.error);
    return false;
  }
  return true;
}

bool ProcessRequestFiles(RequestContext& ctx, std::optional<uid_t> eager_owner) {
  std::vector<FolderEntry> entries;
  const FsStatus listed = ctx.fs.List(kInputFolderName, &entries);
  if (!listed.ok()) {
    Log(ctx, "Error occurred while checking for requests!\n" + listed.message);
    return false;
  }
  int handled = 0;
  for (const FolderEntry& entry : entries) {
    if (handled >= kMaxRequestFilesPerScan) break;
    if (entry.type != EntryType::kFile || !IsRequestFileName(entry.name)) continue;
    // Still being written: read too early, it would be cut short.
    if (entry.owner != eager_owner && ChangedWithin(entry.changed, ctx.quiet)) continue;
    ++handled;
    (void)ProcessRequestFile(ctx, entry.name);
    const FsStatus removed = ctx.fs.Remove(JoinPath(kInputFolderName, entry.name));
    if (!removed.ok() && removed.error != ENOENT) {
      Log(ctx, "Error occurred while checking for requests!\n" + removed.message);
      return false;
    }
  }
  return true;
}

}  // namespace vx::engine
