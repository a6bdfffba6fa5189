/*
 * Carries out what callers ask of the queue server, mostly by handing the call to a service of the
 * context and returning its answer. Creating a folder and cancelling, resuming or holding a task
 * first pass a permission check made with the caller's uid, and the service is reached only when
 * it agrees. RaiseChkIfReq does more itself: it sorts the path, opens the file, compares the
 * owner, processes the request and removes the file, in that order.
 */
#include "engine/server_task.h"

#include <cerrno>
#include <exception>
#include <string>

#include "engine/queue_folders.h"
#include "engine/server_start.h"
#include "platform/owned_fd.h"
#include "platform/path.h"
#include "platform/queue_fs.h"
#include "store/queue_tables.h"

namespace vx::engine {
namespace {

// Where a path given to RaiseChkIfReq points.
enum class InputFolderEntry {
  kOutside,        // not directly in the input folder: not ours to judge
  kNoRequestFile,  // an input folder entry that is no request file: refused
  kRequestFile,    // a request file's plain name
};

// Judges the path by its text alone, without touching the disk. The trailing separator in the
// prefix keeps a sibling folder whose name merely begins like the input folder's from matching,
// and a further "/" in the rest means a subfolder, so that is outside too. Sets name only for
// kRequestFile.
InputFolderEntry InputFolderEntryOf(const RequestContext& ctx, std::string_view path,
                                    std::string* name) {
  const std::string folder = WithTrailingSeparator(JoinPath(ctx.fs.root_path(), kInputFolderName));
  if (!path.starts_with(folder)) return InputFolderEntry::kOutside;
  const std::string_view rest = path.substr(folder.size());
  if (rest.find('/') != std::string_view::npos) return InputFolderEntry::kOutside;
  if (!IsRequestFileName(rest)) return InputFolderEntry::kNoRequestFile;
  *name = std::string(rest);
  return InputFolderEntry::kRequestFile;
}

}  // namespace

bool ServerTask::SubmitTask(uid_t caller, std::string_view input_q_file) {
  // A path names no file of the input folder: answering true would report
  // a submission that never happens.
  if (input_q_file.find('/') != std::string_view::npos) {
    LogRefusal(ctx_.requests, "SubmitTask", input_q_file, caller);
    return false;
  }
  return ctx_.submission->SubmitTaskFile(caller, input_q_file);
}

std::string ServerTask::ServerVersion() const {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRevision);
}

std::string ServerTask::QueueLocation() const { return ctx_.location->QueueRootPath(); }

// An empty f_name starts a run over the request files for the caller, any other names a single
// one. A path outside the input folder is answered false without a log line, while an entry there
// that is no request file is logged as refused.
bool ServerTask::RaiseChkIfReq(uid_t caller, std::string_view f_name) {
  RequestContext& requests = ctx_.requests;
  const auto refuse = [&](std::string_view what) {
    LogRefusal(requests, "RaiseChkIfReq", what, caller);
    return false;
  };
  try {
    if (f_name.empty()) return ProcessRequestFiles(requests, caller);
    std::string name;
    switch (InputFolderEntryOf(requests, f_name, &name)) {
      case InputFolderEntry::kOutside:
        return false;
      case InputFolderEntry::kNoRequestFile:
        return refuse(f_name);
      case InputFolderEntry::kRequestFile:
        break;
    }
    // Rebuilt from the plain name, relative to the queue root, instead of using the caller's path.
    const std::string rel = JoinPath(kInputFolderName, name);
    // Opened without following links: only a regular file of the caller.
    OwnedFd fd;
    InputFileInfo info;
    const FsStatus opened = requests.fs.OpenInputFile(rel, kMaxRequestFileBytes, &fd, &info);
    // A file that no longer exists is an ordinary miss and stays out of the log; other failures to
    // open it are logged as refusals.
    if (!opened.ok()) return opened.error == ENOENT ? false : refuse(name);
    // The owner comes from the opened file. The administrator test runs only when the caller is
    // someone else.
    if (info.owner != caller && !IsAdministrator(requests, caller)) return refuse(name);
    fd.reset();
    const bool processed = ProcessRequestFile(requests, name);
    // Remove stands first in the condition so that a request that failed is deleted as well; with
    // the operands swapped, a false processed would skip the removal. True needs both to succeed.
    // An exception during processing leaves the file in place.
    return requests.fs.Remove(rel).ok() && processed;
  } catch (const std::exception&) {
    return false;
  }
}

bool ServerTask::MkVxDir(uid_t caller, std::string_view user, std::string_view domain,
                         std::string_view path, std::string_view security_level) {
  RequestContext& requests = ctx_.requests;
  if (!MayCreateTaskFolder(requests, "MkVxDir", user, domain, path, security_level, caller)) {
    return false;
  }
  return requests.services.folders->CreateTaskFolder(user, domain, path, security_level);
}

// The user id argument is ignored; the caller's uid is passed on in its place.
std::string ServerTask::ValidateCredentials(uid_t caller, std::string_view username,
                                            std::string_view password, std::string_view domain,
                                            std::string_view /*c_user_id*/) {
  return ctx_.credentials->CheckCredentials(caller, username, password, domain);
}

// An exception from the check or the cancelling is answered as false here, whereas ResumeTask and
// HoldTask let theirs reach the caller.
bool ServerTask::CancelTask(uid_t caller, std::string_view task_key) {
  RequestContext& requests = ctx_.requests;
  try {
    if (!MayControlTask(requests, "CancelTask", task_key, caller)) return false;
    return CancelRequestedTask(requests, task_key);
  } catch (const std::exception&) {
    return false;
  }
}

bool ServerTask::ResumeTask(uid_t caller, std::string_view task_key) {
  RequestContext& requests = ctx_.requests;
  if (!MayControlTask(requests, "ResumeTask", task_key, caller)) return false;
  return requests.services.tasks->ResumeQueuedTask(task_key);
}

bool ServerTask::HoldTask(uid_t caller, std::string_view task_key) {
  RequestContext& requests = ctx_.requests;
  if (!MayControlTask(requests, "HoldTask", task_key, caller)) return false;
  return requests.services.tasks->HoldQueuedTask(task_key);
}

bool ServerTask::WriteTaskInfo(std::string_view info_key) {
  // An unknown key is no fault worth a log line: any caller could flood the log.
  if (!TaskExist(info_key)) return false;
  return ctx_.info->WriteTaskInfoFile(info_key);
}

// Looks only at the task table as it is now, so a task that has left the queue counts as unknown,
// for WriteTaskInfo too.
bool ServerTask::TaskExist(std::string_view task_key) const {
  return ctx_.requests.tables.TaskTable().HasRow(task_key);
}

}  // namespace vx::engine
