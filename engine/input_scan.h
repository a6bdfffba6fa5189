// The input scan's task-file half: every *.vxf file dropped into the input
// folder is submitted, and the file is the write-ahead record of its
// submission. Once its task has a number, and before anything of the task
// is made, the file is renamed to a dot-name holding that number; the queue
// database is saved, and only then is the file deleted.
// A crash at any point therefore neither loses a submitted task nor queues
// it twice: at start-up a leftover dot-name whose task is missing from the
// loaded queue is submitted again under its number, any other is deleted.
// Any account may create dot-names in the input folder, so the numbers a
// dot-name may hold are recorded in the data folder (taken_record.h) before
// a file takes one; a dot-name the record does not hold is refused.
// A file that fails for a reason of the server's own stays where it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_host.h"
#include "engine/engine_services.h"
#include "engine/scan_lookups.h"
#include "engine/task_submission.h"
#include "platform/queue_fs.h"
#include "store/queue_tables.h"

namespace vx::engine {

// At most this many task files are taken per scan, so that a flood of files
// cannot hold the server's thread; the rest wait for the next scan. A
// normal burst is taken whole.
inline constexpr int kMaxTaskFilesPerScan = 1000;
// How long a task file must stay unchanged before the scan takes it, so that
// a file a client is still writing is not read half-written.
inline constexpr std::chrono::seconds kInputQuietPeriod{2};
// How long a task file kept after a failure of the server's own waits
// before it is tried again, unless a save succeeds first: each try may log
// in the folder code.
inline constexpr std::chrono::seconds kKeptFileRetry{60};

// The dot-name a taken task file is renamed to: ".taken-" and the task
// number in six digits, then ".vxf".
std::string TakenFileName(std::int32_t task_number);
// The task number of a taken file's name; nothing for any other name.
std::optional<std::int32_t> TakenFileNumber(std::string_view name);

// True when the input folder entry is a task file the scan takes: a name
// ending in ".vxf" (any case) that does not begin with ".".
bool IsTaskFileName(std::string_view name);

// A task file whose submission failed for a reason of the server's own.
struct KeptFile {
  std::string cause;                   // logged once, until it changes
  std::optional<std::int32_t> number;  // the number its taken name records
  std::chrono::steady_clock::time_point retry_at;
};

// The request-file half of the scan.
class RequestPass {
 public:
  virtual ~RequestPass() = default;
  // Carries out the request files of the input folder.
  virtual void ProcessRequests() = 0;
};

// What the input scan works on; one per server.
struct InputScanContext {
  SubmissionContext& submission;    // its fs is opened on the queue root
  QueueSave* save = nullptr;        // may not be null
  ServerLog* log = nullptr;         // the server log; null: nothing is logged
  RequestPass* requests = nullptr;  // null: no request files are carried out
  // The hold of log: what a submission logs is held back, so that a kept
  // file's entry tells it once per cause; null: it is logged as it comes.
  ServerLogHold* log_hold = nullptr;
  // How long a file must have stayed unchanged (st_ctim) to be taken.
  std::chrono::seconds quiet = kInputQuietPeriod;
  // Taken files renamed but not yet deleted, as their dot-names: deleted
  // after the next save that succeeds.
  std::vector<std::string> pending{};
  // True while a scan runs; a scan arriving meanwhile is skipped.
  bool in_tick = false;
  // Files kept after a failure of the server's own, by their names now
  // (taken names, which hold the numbers they are tried again under).
  std::map<std::string, KeptFile, std::less<>> kept{};
  // How long a kept file waits before it is tried again.
  std::chrono::seconds kept_retry = kKeptFileRetry;
  // What each scan (and each submission outside one) looks up once.
  ScanLookupSources lookups{};
  // The task numbers the record of taken names holds; nothing until it has
  // been read.
  std::optional<std::set<std::int32_t>> recorded{};
  // Recorded numbers whose files no start-up has dealt with yet: they stay
  // recorded.
  std::set<std::int32_t> unsettled{};
  // Why the record of taken names could last not be rewritten, logged once;
  // "" once a rewrite succeeds.
  std::string record_fault{};
};

// One input scan: deletes links, FIFOs and other special entries of the
// input folder unfollowed (logged), submits every task file whose writing
// has ended, up to kMaxTaskFilesPerScan (regular files only, in name order),
// each renamed to its dot-name once it has its number, runs the request
// files, saves the queue database when anything was taken (or is still
// pending from a failed save) and then deletes the taken files. A file that
// failed for a reason of the server's own stays under its dot-name, logged
// once per cause in one entry that holds what its submission logged, and is
// tried again under its number after kept_retry, logging nothing more while
// its cause stays.
// Every file is handled on its own; a failure is logged and the scan goes on.
//
// The scan's save is the durability point of its submissions: the task
// numbers the scan needs are reserved and stored at once, and recorded as
// numbers taken names may hold, before its first file is renamed; the
// files and folders it writes are synced together in one pass before the
// save (the taken files being the record of their tasks until then), and
// when that pass fails the tasks it queued are taken back, their files kept
// for a later scan, and nothing is saved. The numbers no file took (it was
// refused before it had one, or was not there) go back before the save.
TickOutcome InputScanTick(InputScanContext& ctx);

// Submits the task file name of the input folder at the caller's explicit
// request: the caller's own file at once, anyone else's only once it has
// been quiet (kNotReady before). A queued file is taken as the scan takes
// it and deleted after the next save. A name already taken, or no task
// file name, gives kNoFile.
SubmitOutcome SubmitInputFile(InputScanContext& ctx, std::string_view name, uid_t caller);

// Start-up recovery of taken files left by a crash. First the task counter
// is moved past every recorded number (logged when it cannot be stored).
// Without any record of taken names (a server from before it crashed) the
// taken files are set aside as ".unrecorded-NNNNNN.vxf", logged, and
// nothing else is done. A dot-name whose
// number the record of taken names does not hold is no file the server
// took: it is refused and deleted, logged as a refused file. A recorded one
// whose task number names no task of the loaded queue is submitted again
// under that number (its task is not in the database; the file's owner is
// checked as at any submission), in place of the run folder its interrupted
// submission made; any other is deleted, logged. Saves the queue database
// when a task was submitted again, and drops from the record the numbers no
// file holds any more; a file whose submission failed with an error keeps
// its number recorded (and waits) for the next start. The number of tasks
// submitted again.
int RecoverTakenFiles(InputScanContext& ctx);

// Forgets what the scan knew of the taken files of the queue root it served,
// once the server serves another: the old root's taken files and record
// stay there, for a start on that queue to deal with; the new root's
// record is read when it is first needed, and its numbers stay recorded
// until a start there has dealt with their files.
void ForgetQueueRoot(InputScanContext& ctx);

}  // namespace vx::engine
