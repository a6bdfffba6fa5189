// The automation interface client programs call on the running server:
// submit a task file, have request files handled at once, make a queue
// folder, check credentials, cancel, hold and resume a task, rewrite its
// info file and ask whether it exists. Each call names its caller's uid as
// the bus reports it; the same rules as for request files decide who may
// act on which task or folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/request_files.h"

namespace vx::engine {

// The revision number of the program's version.
inline constexpr int kVersionRevision = 0;

// The submission of a task file at a caller's request.
class TaskFileSubmission {
 public:
  virtual ~TaskFileSubmission() = default;
  // Submits a task file of the input folder; the result the interface reports.
  virtual bool SubmitTaskFile(uid_t caller, std::string_view file_name) = 0;
};

// The rate-limited credentials check.
class CredentialsCheck {
 public:
  virtual ~CredentialsCheck() = default;
  // The answer for the asking uid.
  virtual std::string CheckCredentials(uid_t sender, std::string_view user,
                                       std::string_view password, std::string_view domain) = 0;
};

// What the interface works on; none may be null.
struct ServerTaskContext {
  // Request handling, its sender rules and its queued-task operations.
  RequestContext& requests;
  TaskFileSubmission* submission = nullptr;
  CredentialsCheck* credentials = nullptr;
  TaskInfoFile* info = nullptr;
  const QueueLocation* location = nullptr;
};

class ServerTask {
 public:
  explicit ServerTask(ServerTaskContext ctx) : ctx_(std::move(ctx)) {}

  // Submits InputQFile, a plain name in the input folder (the caller's own
  // file at once, others' once quiet); true also when there is no such
  // file (nothing changes) and when the file could not be parsed. A path
  // (any name with "/") is refused: false, and the refusal is logged.
  bool SubmitTask(uid_t caller, std::string_view input_q_file);
  // Always 1.
  std::int16_t ServerType() const { return 1; }
  // "major.minor.revision" without leading zeros.
  std::string ServerVersion() const;
  // The queue root with its trailing "/".
  std::string QueueLocation() const;
  // "" handles every request file, the caller's own at once (the scan waits
  // for files to be quiet); otherwise the full path of one ".urf"
  // file directly in the input folder, owned by the caller unless the
  // caller is an administrator, which is handled and deleted. False for any
  // other path and after any error.
  bool RaiseChkIfReq(uid_t caller, std::string_view f_name);
  // Makes a queue folder when the caller may make it there.
  bool MkVxDir(uid_t caller, std::string_view user, std::string_view domain, std::string_view path,
               std::string_view security_level);
  // The credentials answer; c_user_id is not used.
  std::string ValidateCredentials(uid_t caller, std::string_view username,
                                  std::string_view password, std::string_view domain,
                                  std::string_view c_user_id);
  // Cancel, resume and hold of a task the caller may control; false when
  // the task does not exist or the caller may not. Cancel turns any error
  // into false.
  bool CancelTask(uid_t caller, std::string_view task_key);
  bool ResumeTask(uid_t caller, std::string_view task_key);
  bool HoldTask(uid_t caller, std::string_view task_key);
  // Rewrites the task's info file; false for a task that does not exist.
  bool WriteTaskInfo(std::string_view info_key);
  // True when the task table holds the key.
  bool TaskExist(std::string_view task_key) const;

 private:
  ServerTaskContext ctx_;
};

}  // namespace vx::engine
