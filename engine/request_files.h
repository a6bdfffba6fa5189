// Client request files: "*.urf" files dropped into the input folder, each
// holding records that ask for a credentials check, the creation of a queue
// folder, or the cancel, hold or resume of a task. The file's owner is the
// sender, and nobody acts on another account's task or folder: cancel, hold
// and resume are for root, administrators and the task's own account;
// folders anywhere in the queue for root and administrators, for anyone else
// only below their own account folder; credentials answers only into answer
// files ("*.urr"). A refusal does nothing and writes one server log line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/engine_services.h"
#include "engine/queue_folders.h"
#include "platform/queue_fs.h"
#include "store/queue_tables.h"

namespace vx::engine {

// At most this many request files are handled per scan; the rest wait.
inline constexpr int kMaxRequestFilesPerScan = 200;
// At most this many credentials checks are carried out per request file, so
// that one file cannot hold the server's thread or probe passwords in bulk.
inline constexpr int kMaxCredentialsPerFile = 10;
// A request file larger than this is refused unread.
inline constexpr std::uint64_t kMaxRequestFileBytes = 1 << 20;

// The credentials check of a request, with its answer file.
class CredentialsAnswer {
 public:
  virtual ~CredentialsAnswer() = default;
  // Checks the credentials and writes the answer file for requester; false
  // when the answer could not be written.
  virtual bool AnswerCredentials(std::string_view user, std::string_view password_block,
                                 std::string_view domain, std::string_view answer_name,
                                 uid_t requester) = 0;
};

// The server's operations that requests call.
struct RequestServices {
  CredentialsAnswer* credentials = nullptr;
  TaskFolderMaker* folders = nullptr;  // makes a queue folder (full path)
  QueuedTaskControl* tasks = nullptr;
  // Who is an administrator and whose account a name is; null: nobody but
  // root is an administrator and no name is the sender's own.
  const AccountDirectory* accounts = nullptr;
  ServerLog* log = nullptr;  // the server log; null: nothing is logged
};

// What request handling works on.
struct RequestContext {
  QueueFs& fs;  // opened on the queue root
  QueueTables& tables;
  RequestServices services;
  // How long a request file must have stayed unchanged (st_ctim) to be taken.
  std::chrono::seconds quiet{2};
  // Refusal log lines still allowed for the file being carried out; -1
  // outside a file (every refusal of a direct call is logged).
  int refusal_lines_left = -1;
};

// The refusal log lines one request file may cause; one more line says
// that the rest were not logged.
inline constexpr int kMaxRefusalLinesPerFile = 20;

// Logs "Request refused: verb key from uid sender." (key escaped), within
// the refusal lines a request file may cause.
void LogRefusal(RequestContext& ctx, std::string_view verb, std::string_view key, uid_t sender);

// True when uid is root or an administrator.
bool IsAdministrator(const RequestContext& ctx, uid_t uid);

// Marks the task as not to be repeated, then cancels it; the cancel's result.
bool CancelRequestedTask(RequestContext& ctx, std::string_view task_key);

// True when the task exists and sender may cancel, hold or resume it (verb
// names the request in the refusal's log line).
bool MayControlTask(RequestContext& ctx, std::string_view verb, std::string_view task_key,
                    uid_t sender);

// True when path lies strictly inside the queue root, outside the queue's
// own folders, and sender may make it there for user of domain in mode;
// any other path is refused with a log line naming verb.
bool MayCreateTaskFolder(RequestContext& ctx, std::string_view verb, std::string_view user,
                         std::string_view domain, std::string_view path, std::string_view mode,
                         uid_t sender);

// True when an input folder entry name is a request file name: ending in
// ".urf" (any case) and not beginning with ".".
bool IsRequestFileName(std::string_view name);

// Carries out and deletes every request file of the input folder (regular
// files only, in name order, unchanged for the quiet period, at most
// kMaxRequestFilesPerScan), also those whose reading failed. The files of
// eager_owner, who asked for this pass and so has finished writing them,
// are taken without the quiet period. False, logged, when the folder cannot
// be listed or a file cannot be deleted; the pass then ends and the
// remaining files wait for the next scan.
bool ProcessRequestFiles(RequestContext& ctx, std::optional<uid_t> eager_owner = std::nullopt);

// Carries out the records of the request file name (a plain name in the
// input folder) for its owner, in order. True when the whole file was read;
// false, logged, when it could not be read, ended inside a record or a
// request failed (the records before that one are carried out). The file
// is left in place.
bool ProcessRequestFile(RequestContext& ctx, std::string_view name);

}  // namespace vx::engine
