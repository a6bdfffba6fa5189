#include "engine/server_task.h"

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

bool IsAdministrator(const RequestContext& ctx, uid_t uid) {
  return uid == 0 || (ctx.is_administrator && ctx.is_administrator(uid));
}

// The plain name of path when it names an entry directly in the input folder
// and ends in ".urf"; "" otherwise.
std::string RequestFileNameOf(const RequestContext& ctx, std::string_view path) {
  std::string folder = ctx.fs.root_path();
  if (!folder.ends_with('/')) folder += '/';
  folder += std::string(kInputFolderName) + "/";
  if (!path.starts_with(folder)) return "";
  const std::string_view name = path.substr(folder.size());
  if (!IsRequestFileName(name) || name.find('/') != std::string_view::npos) return "";
  return std::string(name);
}

}  // namespace

bool ServerTask::SubmitTask(std::string_view input_q_file) {
  return ctx_.submit_task_file(input_q_file);
}

std::string ServerTask::ServerVersion() const {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRevision);
}

std::string ServerTask::QueueLocation() const { return ctx_.queue_location(); }

bool ServerTask::RaiseChkIfReq(uid_t caller, std::string_view f_name) {
  RequestContext& requests = ctx_.requests;
  try {
    if (f_name.empty()) return ProcessRequestFiles(requests, caller);
    const std::string name = RequestFileNameOf(requests, f_name);
    if (name.empty()) return false;
    const std::string rel = JoinPath(kInputFolderName, name);
    // Opened without following links: only a regular file of the caller.
    OwnedFd fd;
    InputFileInfo info;
    if (!requests.fs.OpenInputFile(rel, kMaxRequestFileBytes, &fd, &info).ok()) return false;
    if (info.owner != caller && !IsAdministrator(requests, caller)) {
      if (requests.log) {
        requests.log("Request refused: RaiseChkIfReq " + EscapeForLog(name) + " from uid " +
                     std::to_string(caller) + ".");
      }
      return false;
    }
    const bool processed = ProcessRequestFile(requests, name);
    (void)requests.fs.Remove(rel);
    return processed;
  } catch (const std::exception&) {
    return false;
  }
}

bool ServerTask::MkVxDir(uid_t caller, std::string_view user, std::string_view domain,
                         std::string_view path, std::string_view security_level) {
  RequestContext& requests = ctx_.requests;
  if (!MayCreateTaskFolder(requests, user, domain, path, security_level, caller)) return false;
  return requests.create_task_folder(user, domain, path, security_level);
}

std::string ServerTask::ValidateCredentials(uid_t caller, std::string_view username,
                                            std::string_view password, std::string_view domain,
                                            std::string_view /*c_user_id*/) {
  return ctx_.check_credentials(caller, username, password, domain);
}

bool ServerTask::CancelTask(uid_t caller, std::string_view task_key) {
  RequestContext& requests = ctx_.requests;
  try {
    if (!MayControlTask(requests, "CancelTask", task_key, caller)) return false;
    // Set first, so that a task stopped later in its cleanup steps is not repeated.
    (void)requests.tables.SetListValue(ListSelector::kTaskTable, task_key, "RepCancel", "0");
    return requests.cancel_queued_task(task_key);
  } catch (const std::exception&) {
    return false;
  }
}

bool ServerTask::ResumeTask(uid_t caller, std::string_view task_key) {
  RequestContext& requests = ctx_.requests;
  if (!MayControlTask(requests, "ResumeTask", task_key, caller)) return false;
  return requests.resume_queued_task(task_key);
}

bool ServerTask::HoldTask(uid_t caller, std::string_view task_key) {
  RequestContext& requests = ctx_.requests;
  if (!MayControlTask(requests, "HoldTask", task_key, caller)) return false;
  return requests.hold_queued_task(task_key);
}

bool ServerTask::WriteTaskInfo(std::string_view info_key) {
  // An unknown key is no fault worth a log line: any caller could flood the log.
  if (!TaskExist(info_key)) return false;
  return ctx_.write_task_info(info_key);
}

bool ServerTask::TaskExist(std::string_view task_key) const {
  return ctx_.requests.tables.TaskTable().HasRow(task_key);
}

}  // namespace vx::engine
