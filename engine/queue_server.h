// The queue server: the task tables, the queue database, the runner slots
// and every engine module wired to one another, with the queue start-up and
// the three ticks as its public operations. The program that hosts it calls
// StartUp once and then the ticks from its timers; tests do the same with a
// fake host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/credentials.h"
#include "engine/dispatch_tick.h"
#include "engine/engine_host.h"
#include "engine/input_scan.h"
#include "engine/load_folder_pass.h"
#include "engine/monitor_tick.h"
#include "engine/queue_folders.h"
#include "engine/run_next_step.h"
#include "engine/run_folder_roots.h"
#include "engine/runner_process.h"
#include "engine/runner_slots.h"
#include "engine/server_monitor.h"
#include "engine/request_files.h"
#include "engine/running_cancel.h"
#include "engine/server_state.h"
#include "engine/slot_links.h"
#include "engine/server_task.h"
#include "engine/step_start.h"
#include "engine/task_control.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"
#include "platform/account_cache.h"
#include "store/queue_database.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"

namespace vx::engine {

// Time between two monitor ticks and between two input scans.
inline constexpr std::chrono::milliseconds kMonitorInterval{5000};
inline constexpr std::chrono::milliseconds kInputScanInterval{7000};
// How long the runners of a server that ends get to end their steps.
inline constexpr std::chrono::milliseconds kRunnerEndGrace{10000};

// Why the server is asked to close.
enum class UnloadMode {
  kOperator = 0,  // the operator closed the window
  kProgram = 1,   // the program's own exit command
  kSystem = 2,    // the system is going down or the session ends (SIGTERM)
};
// After this long a shutdown question not asked by the operator answers
// itself with Yes.
inline constexpr std::chrono::milliseconds kShutdownAnswerDelay{3000};
// The shutdown question's caption.
inline constexpr std::string_view kShutdownCaption = "Velmora Server - Tasks Still Running";

// How the server starts its runners.
struct QueueServerOptions {
  RunnerLaunch launch = DefaultRunnerLaunch();
  LinkDeadlines deadlines;
  std::uint8_t os_kind = 6;
  // Reap children that are not runners after each monitor tick: the server
  // program is a child subreaper, so orphaned step processes come to it.
  bool reap_orphans = false;
  // The server's runtime folder, where its runners are noted for the next
  // start to end should this server be killed; none are noted when empty.
  std::string runtime_folder;
};

// What the queue start-up came to.
enum class StartUpResult {
  kReady,              // the queue is loaded and the timers are armed
  kNoQueueFolder,      // no usable queue folder: the program ends
  kFolderCheckFailed,  // the queue folders could not be made (reported): the program ends
  kQueueNotLocked,     // another server serves the queue, the folder holds files of others,
                       // or its lock failed: the program ends
};

// The server implements the services its modules call on one another; each
// is bound to the modules in the constructor.
class QueueServer final : private TaskStatusChange,
                          private RunRecords,
                          private RunFollowUp,
                          private StepStarter,
                          private QueuedTaskControl,
                          private RunningTaskEnd,
                          private TaskRemoval,
                          private QueueSave,
                          private QueueView,
                          private TaskFolderPreparation,
                          private ThreadPause,
                          private RunStarter,
                          private QueueLocation,
                          private RequestPass,
                          private CredentialsAnswer,
                          private TaskFileSubmission,
                          private CredentialsCheck,
                          private JobNumberSource,
                          private DatabaseEvents {
 public:
  // state: the server's own state, which outlives the server.
  QueueServer(EngineHost& host, ServerState& state, QueueServerOptions options = {});
  ~QueueServer();
  QueueServer(const QueueServer&) = delete;
  QueueServer& operator=(const QueueServer&) = delete;

  // The queue start-up: columns, queue folder and its lock (taken before
  // anything is written there), limits, task number, the runners an earlier
  // server left running (ended with their trees), classes, the queue
  // database (tasks found running become "Complete - Unfinished", tasks
  // whose folders cannot be prepared are held), taken task files left by a
  // crash, the window, and the timers.
  StartUpResult StartUp();
  // Why StartUp gave kQueueNotLocked, naming the queue and the process that
  // serves it or what else keeps this server from it; for standard error
  // and a box.
  const std::string& lock_refusal() const { return lock_refusal_; }

  // Set Queue Folder, once the new queue root is loaded: takes its lock
  // before anything is written there. False, with the reason in *why, when
  // another server serves it, it holds files of others or the lock fails.
  bool LockNewQueue(std::string* why);
  // Moves the server onto the new queue root, locked and its folders
  // checked: points every task that is not running at it with its folders
  // made there, keeps the old root open for the runs going on in it, and
  // gives up the old queue's lock. False, with *why, when the lock is not
  // held on $Data of the folder opened as the new root (nothing moved).
  bool MoveQueue(std::string* why);
  // The move was given up: the new queue's lock, when taken, is given up.
  void KeepQueue() { new_queue_lock_.Release(); }

  // The three ticks; each is skipped while another tick runs (a box opened
  // inside a tick runs a nested event loop that delivers timer events).
  TickOutcome DispatchTick();
  TickOutcome MonitorTick();
  TickOutcome InputScanTick();

  // Starts (true) or stops (false) the queue.
  void QSS(bool start);
  // True while the queue runs (its dispatch timer is enabled).
  bool QueueStarted() const;

  // The window's task commands: hold, resume and cancel of a queued task.
  bool HoldTask(std::string_view task_key);
  bool ResumeTask(std::string_view task_key);
  bool CancelTask(std::string_view task_key);
  // Moves the task log to a new number; the outcome's text.
  std::string AdvanceTaskLogNumber();

  // Saves the queue database; false after a reported failure.
  bool SaveQueueDatabase() override;

  // The server is asked to close: from here on the dispatch starts no task;
  // saves the queue and, when tasks run, asks whether to stop them
  // (answered Yes by itself after kShutdownAnswerDelay when the request
  // does not come from the operator or the program). Yes stops every task
  // running at the answer through its runner, names them in the server log
  // and saves again: the result is true and the server may end. No: false,
  // nothing stopped, and the dispatch goes on.
  bool QueryUnload(UnloadMode mode);

  // Ends every runner before the server goes away: each ends its step when
  // its input closes; one still there after kRunnerEndGrace is killed. The
  // runs stay in the queue as running, for the next start to close.
  void EndRunners();

  ServerState& state() { return state_; }
  QueueTables& tables() { return tables_; }
  RunnerSlots& slots() { return slots_; }
  QueueDatabase& database() { return database_; }
  // The queue folders the server works in (Set Queue Folder changes them).
  QueueFolders& folders() { return folders_; }
  // The automation interface that client programs call.
  ServerTask& server_task() { return server_task_; }
  // What starting a step works with; a CPU priority change of the window
  // goes through it, so that a running task's runner is told.
  StepStartContext& step_start() { return step_start_; }

 private:
  // The services, over the server's parts (queue_server_services.cc).
  bool ChangeTaskStatus(std::string_view task_key, std::string_view from,
                        std::string_view to) override;
  void AppendTaskLog(std::string_view task_key) override;
  VxResult<std::string> CloneTaskEntry(std::string_view task_key) override;
  VxResult<NextStepResult> RunLaterStep(std::string_view task_key, int slot) override;
  void MarkDependencyDone(std::string_view task_key) override;
  // A run's first step is only prepared here; the dispatch tick then saves
  // the queue once for all its starts and launches their runners.
  bool StartStep(std::string_view task_key, int* slot, std::int32_t step_no, bool first) override;
  bool CancelQueuedTask(std::string_view task_key) override;
  bool HoldQueuedTask(std::string_view task_key) override;
  bool ResumeQueuedTask(std::string_view task_key) override;
  bool KillRunningTask(std::string_view task_key) override;
  bool StopRunningTask(std::string_view task_key) override;
  void AbandonRunner(std::string_view task_key, int slot, LinkError error) override;
  void RemoveTask(std::string_view task_key) override;
  void LoadTree() override;
  bool PrepareTaskFolders(std::string_view task_key) override;
  void Pause(std::chrono::milliseconds span) override;
  std::string QueueRootPath() const override;
  // Carries out the request files, then purges old answers.
  void ProcessRequests() override;
  bool AnswerCredentials(std::string_view user, std::string_view password_block,
                         std::string_view domain, std::string_view answer_name,
                         uid_t requester) override;
  // The queue is not saved here: the next input scan saves it and then
  // deletes the taken file.
  bool SubmitTaskFile(uid_t caller, std::string_view file_name) override;
  std::optional<std::int32_t> TakeNextJobNumber() override;
  std::vector<std::int32_t> ReserveJobNumbers(int count) override;
  void ReleaseJobNumbers(const std::vector<std::int32_t>& numbers) override;
  bool RaiseJobNumberTo(std::int32_t number) override;
  // The database's loads and saves are announced to the host.
  void TablesEmptied() override;
  void SaveBegins() override;
  std::string CheckCredentials(uid_t sender, std::string_view user, std::string_view password,
                               std::string_view domain) override;
  // The services that end a run, for the monitor and the cancel.
  RunEndServices RunEnd();

  // One tick under the engine-wide guard; an error that escapes it is
  // logged under failure, never thrown into the event loop.
  template <typename Tick>
  TickOutcome Guarded(std::string_view failure, Tick&& tick);
  // Opens the queue folder the paths name and takes its lock (on $Data,
  // made locked when missing) before anything else is written there. False,
  // with *why, when the server may not serve that queue: another serves it,
  // the folder holds files of others, or it cannot be opened or locked.
  bool LockQueue(QueueLock* lock, std::string* why);
  // After the folder check: True when lock is held on $Data of the folder
  // opened as the queue root, whose $Data/Queue.lock then names this process
  // (a failure to write it is logged). False, with *why, when the folder was
  // replaced after the lock was taken.
  bool HoldsOpenQueue(const QueueLock& lock, std::string* why);
  // Ends the runs that the last server left running, as unfinished, and
  // queues the next run of a repeating task as after a stop (or logs the end
  // of its series); gives how many it ended.
  int RepairRunningTasks();
  // Saves the queue once, then starts the runners of the runs the dispatch
  // prepared; a run whose runner cannot start is cancelled.
  void LaunchPreparedStarts() override;
  VxResult<bool> RunFirstStep(std::string_view task_key, int slot) override;
  std::int32_t ReadMaxRunJobs() const;

  EngineHost& host_;
  ServerState& state_;
  QueueServerOptions options_;
  ServerLogFile log_{state_.log};
  StoredServerSettings settings_{state_.settings};
  // The system's accounts; the input scan keeps their answers for one scan.
  AccountLookupCache account_cache_{SystemAccountDatabase()};
  // The administrators group of submission is the one named at start.
  SystemAccounts submission_accounts_{GetAdminGroupName(state_), nullptr, account_cache_};
  StoredStepStartSettings step_start_settings_{state_.settings};
  QueueTables tables_{state_.settings};
  ResourceClasses& classes_;
  RunnerSlots slots_;
  SlotLinks slot_links_{slots_};
  QueueFolders folders_;
  StoredTaskLogNumbers task_log_numbers_;
  TaskReports reports_;
  TaskLog task_log_;
  QueueDatabase database_;
  SubmissionContext submission_;
  TaskControlContext control_;
  RunningCancelContext cancel_;
  StepStartContext step_start_;
  RunNextStepServices next_step_;
  DispatchContext dispatch_;
  ServerMonitor monitor_;
  InputScanContext input_scan_;
  std::vector<PreparedStart> prepared_starts_;
  // The group name is read on every check of a request, so that a change
  // in the options dialog takes effect at once.
  SystemAccounts request_accounts_{std::nullopt, &state_, account_cache_};
  RequestContext requests_;
  ServerTask server_task_;
  SystemAccountChecks accounts_;
  CredentialsServices credentials_{.accounts = &accounts_, .settings = &settings_, .log = &log_};
  CredentialsRateLimiter credentials_limiter_{host_.clock()};
  bool in_tick_ = false;
  bool unloading_ = false;    // QueryUnload is running
  QueueLock queue_lock_;      // held on the queue served, from before its load on
  QueueLock new_queue_lock_;  // Set Queue Folder: the queue being moved to
  std::string served_root_;   // the queue root queue_lock_ is held on
  std::string lock_refusal_;
  int loaded_changes_ = 0;  // loaded tasks pointed at the queue root or held
  // The load's pass over the loaded tasks' folders; its open folders are
  // closed once the start-up's cleanup took what it found.
  LoadFolderPass load_pass_{submission_};
};

}  // namespace vx::engine
