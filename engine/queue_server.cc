#include "engine/queue_server.h"

#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/leftover_files.h"
#include "engine/request_answers.h"
#include "engine/request_files.h"
#include "engine/usage_accounting.h"
#include "engine/usage_limits.h"
#include "store/server_log.h"
#include "store/settings.h"
#include "store/vb_convert.h"

namespace vx::engine {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr std::chrono::milliseconds kSplashPause{200};
constexpr std::string_view kMaxRunJobsSetting = "Max Run Jobs";

void Log(std::string_view message) { (void)WriteServerLog(message); }

// A whole-number setting, or dflt when it is missing or not a whole number.
std::int64_t ReadWholeSetting(std::string_view section, std::string_view name,
                              std::int64_t dflt) {
  const std::optional<std::int64_t> value =
      ParseCount(ReadServerSetting(section, name, std::to_string(dflt)));
  return value ? *value : dflt;
}

// The system time of a local date and time of the server's clock.
std::chrono::system_clock::time_point SystemTimeOf(DateTime local) {
  const auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss time{local - days};
  std::tm parts{};
  parts.tm_year = static_cast<int>(date.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  parts.tm_hour = static_cast<int>(time.hours().count());
  parts.tm_min = static_cast<int>(time.minutes().count());
  parts.tm_sec = static_cast<int>(time.seconds().count());
  parts.tm_isdst = -1;  // whatever the zone's rules say for that date
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

}  // namespace

QueueServer::QueueServer(EngineHost& host, ServerState& state, QueueServerOptions options)
    : host_(host),
      state_(state),
      options_(std::move(options)),
      classes_(state.classes),
      slots_(options_.deadlines, options_.runtime_folder),
      folders_(tables_, state, host.clock()),
      reports_(folders_.fs(), tables_, classes_, slots_, host.clock(), Log),
      task_log_(folders_.fs(), std::string(kDataFolderName), ServerTaskLogSources(), Log),
      database_(tables_, host.messages()),
      submission_{tables_,
                  folders_.fs(),
                  classes_,
                  host.clock(),
                  [this] { return database_.TakeNextJobNumber(); },
                  [](std::string_view name, std::string_view dflt) {
                    return ReadServerSetting(kSectionServerSettings, name, dflt);
                  },
                  Log,
                  SystemAccountNames(),
                  SystemAdministratorTest(GetAdminGroupName(state.paths)),
                  GetAdminGroupName(state.paths),
                  {}},
      control_{tables_, database_, host.window(), slots_, host.clock(), state.calendar, {}, Log,
               [&host](std::chrono::milliseconds span) { host.Sleep(span); }, {}},
      cancel_{tables_, slots_, classes_.weights, [&host] { return host.clock().Now(); }, Log, {}},
      step_start_(tables_, slots_, options_.launch, classes_),
      dispatch_(host, control_),
      monitor_{tables_, slots_, [&host] { return host.clock().Now(); }, ReadMonitorSettings, Log,
               {}, 0, false, {}},
      input_scan_{submission_, [this] { return database_.SaveQueueDatabase(); }, Log, {},
                  kInputQuietPeriod, kScanTimeBudget, {}, false, {}, kKeptFileRetry} {
  tables_.DefineColumns();
  WireHooks();
}

QueueServer::~QueueServer() = default;

void QueueServer::WireHooks() {
  BindQueueFolders(submission_.folders, folders_);
  BindTaskReports(submission_.folders, reports_);
  submission_.folders.load_tree = [this] { host_.window().LoadTree(); };
  // A loaded task whose folders cannot be prepared is held; the queue is
  // saved with it (and with tasks pointed at a moved root) after the load.
  database_.SetPrepareTaskFolders([this](const std::string& key) {
    const bool pointed = PointAtQueueRoot(submission_, key);
    if (!PrepareTaskFoldersOrHold(submission_, key) || pointed) ++loaded_changes_;
    return true;
  });
  reports_.SetFormerRoots([this](std::string_view path, std::string* rel) {
    QueueFs* root = folders_.RootOf(path, rel);
    return root == &folders_.fs() ? nullptr : root;
  });

  // One writer for every report event: "Data" blocks carry their text, other
  // step events the step's number, task events nothing more.
  auto write_report = [this](std::string_view key, std::string_view event, std::string_view text,
                             std::int32_t step_no, int slot) {
    const bool is_step = step_no > 0 && event != kEventData;
    const std::string body = is_step ? std::to_string(step_no) : std::string(text);
    (void)reports_.WriteTaskReport(key, event, is_step, body, slot, -1);
  };
  auto change_status = [this](std::string_view key, std::string_view from, std::string_view to) {
    return ChangeTaskStatus(control_, key, from, to);
  };
  auto copy_report = [this](int slot, std::string_view key) {
    reports_.CopySlotFileToReport(slot, key);
  };
  auto close_report = [this](int slot) { reports_.CloseActiveReport(slot); };
  auto info_file = [this](std::string_view key) { (void)reports_.WriteTaskInfoFile(key); };
  auto mark_done = [this](std::string_view key) { MarkDependencyDone(control_, key); };
  auto task_log = [this](std::string_view key) { task_log_.AppendTaskLog(tables_, key); };
  auto clone = [this](std::string_view key) { (void)CloneTaskEntry(submission_, key); };

  TaskControlHooks& control = control_.hooks;
  control.write_task_info_file = [this](std::string_view key) {
    return reports_.WriteTaskInfoFile(key);
  };
  control.write_task_event = [this](std::string_view key, std::string_view event) {
    return reports_.WriteTaskReport(key, event, false, "", -1, -1);
  };
  control.prepare_task_folders = [this](std::string_view key) {
    return PrepareTaskFolders(submission_, key);
  };
  control.delete_active_marker = [this](std::string_view key) {
    return folders_.DeleteActiveMarker(key);
  };
  control.prune_run_folders = [this](std::string_view key) {
    return folders_.PruneRunFolders(key);
  };
  control.kill_running_task = [this](std::string_view key) {
    return KillRunningTask(cancel_, key);
  };
  auto abandon = [this](std::string_view key, int slot, LinkError error) {
    (void)AbandonRunner(cancel_, key, slot, error);
  };
  control.abandon_runner = abandon;

  // A run's first step is only prepared here; the dispatch tick then saves
  // the queue once for all its starts and launches their runners.
  next_step_.start_step = [this](std::string_view key, int* slot, std::int32_t step, bool first) {
    if (!first) return StartStep(step_start_, key, slot, step, false);
    PreparedStart start;
    if (!PrepareStepStart(step_start_, key, slot, step, true, &start)) return false;
    prepared_starts_.push_back(std::move(start));
    return true;
  };
  next_step_.write_report = write_report;
  next_step_.change_task_status = change_status;
  next_step_.cancel_queued_task = [this](std::string_view key) {
    return CancelQueuedTask(control_, key);
  };
  auto run_later_step = [this](std::string_view key, int slot) {
    return RunNextStep(tables_, next_step_, false, key, slot);
  };

  // A run ends the same way whether a cancel or the monitor ends it.
  RunEndHooks run_end;
  run_end.write_report = write_report;
  run_end.copy_slot_file_to_report = copy_report;
  run_end.close_active_report = close_report;
  run_end.change_task_status = change_status;
  run_end.append_task_log = task_log;
  run_end.clone_task_entry = clone;
  run_end.write_task_info_file = info_file;

  RunningCancelHooks& cancel = cancel_.hooks;
  static_cast<RunEndHooks&>(cancel) = run_end;
  cancel.run_next_step = run_later_step;
  cancel.mark_dependency_done = mark_done;

  step_start_.queue_root = [this] { return state_.paths.root; };
  step_start_.os_kind = options_.os_kind;
  step_start_.now = [this] { return host_.clock().Now(); };
  step_start_.log = Log;
  step_start_.change_task_status = change_status;
  step_start_.prepare_task_folders = [this](std::string_view key) {
    return PrepareTaskFolders(submission_, key);
  };
  step_start_.open_active_report = [this](int slot, std::string_view key) {
    return reports_.OpenActiveReport(slot, key);
  };
  step_start_.close_active_report = close_report;
  step_start_.write_step_event = [this](std::string_view key, std::string_view event,
                                        std::string_view text, int slot) {
    return reports_.WriteTaskReport(key, event, event != kEventData, text, slot, -1);
  };
  step_start_.copy_slot_file_to_report = copy_report;
  step_start_.save_queue_database = [this] { (void)database_.SaveQueueDatabase(); };

  dispatch_.run_first_step = [this](std::string_view key, int slot) {
    return RunNextStep(tables_, next_step_, true, key, slot) == NextStepResult::kStarted;
  };
  dispatch_.log = Log;
  dispatch_.launch_prepared_starts = [this] { LaunchPreparedStarts(); };

  MonitorHooks& monitor = monitor_.hooks;
  static_cast<RunEndHooks&>(monitor) = run_end;
  monitor.exchange = [this](int slot, const protocol::PipeCommand& command) {
    return slots_.link(slot).PipeExchange(command);
  };
  monitor.runner_lost = [this](int slot) { return slots_.link(slot).HowLost(); };
  monitor.record_step_usage = [this](std::string_view key, std::int32_t step, bool final,
                                     const protocol::PipeStatus& status) {
    (void)RecordStepUsage(tables_, classes_.weights, key, step, final, status);
  };
  monitor.request_diagnostics = [this](std::string_view key) {
    (void)RequestDiagnostics(step_start_, key);
  };
  monitor.check_task_limits = [this](std::string_view key, int slot) {
    LimitCheck check =
        CheckTaskLimits(tables_, classes_, slots_.cancel_state(slot), key, host_.clock().Now());
    ReportUnreadableLimits(key, check.unreadable);
    return check.exceeded;
  };
  monitor.kill_running_task = [this](std::string_view key) { (void)KillRunningTask(cancel_, key); };
  monitor.stop_running_task = [this](std::string_view key) { (void)StopRunningTask(cancel_, key); };
  monitor.abandon_runner = abandon;
  monitor.run_next_step = run_later_step;
  monitor.mark_dependency_done = mark_done;
  monitor.remove_task = [this](std::string_view key) { (void)RemoveTask(control_, key, true); };
  monitor.save_queue_database = [this] { (void)database_.SaveQueueDatabase(); };
  monitor.load_tree = [this] { host_.window().LoadTree(); };

  requests_ = std::make_unique<RequestContext>(RequestContext{
      folders_.fs(), tables_, {}, {}, {}, {}, {}, {}, {}, Log, kInputQuietPeriod});
  RequestContext& requests = *requests_;
  requests.answer_credentials = [this](std::string_view user, std::string_view block,
                                       std::string_view domain, std::string_view answer_name,
                                       uid_t requester) {
    return AnswerCredentialsRequest(folders_.fs(), credentials_limiter_, credentials_, user, block,
                                    domain, answer_name, requester);
  };
  requests.create_task_folder = [this](std::string_view user, std::string_view domain,
                                       std::string_view path, std::string_view mode) {
    return folders_.CreateTaskFolder(user, domain, path, mode);
  };
  requests.cancel_queued_task = [this](std::string_view key) {
    return CancelQueuedTask(control_, key);
  };
  requests.hold_queued_task = [this](std::string_view key) { return HoldQueuedTask(control_, key); };
  requests.resume_queued_task = [this](std::string_view key) {
    return ResumeQueuedTask(control_, key);
  };
  // The group name is read on every check, so that a change in the options
  // dialog takes effect at once.
  requests.is_administrator = [this](uid_t uid) {
    return SystemAdministratorTest(GetAdminGroupName(state_.paths))(uid);
  };
  requests.account_uid = [](std::string_view user,
                            std::string_view domain) -> std::optional<uid_t> {
    const AccountLookup found = ResolveAccount(domain, user, AccountKind::kUser);
    if (!found.account) return std::nullopt;
    return static_cast<uid_t>(found.account->id);
  };
  input_scan_.process_requests = [this]() {
    (void)ProcessRequestFiles(*requests_);
    const int purged = PurgeRequestAnswers(folders_.fs(), SystemTimeOf(host_.clock().Now()));
    if (purged < 0) {
      Log("Error occurred while clearing input queue!\n" + std::string(std::strerror(-purged)));
    }
  };
  // The queue is not saved here: the next input scan saves it and then
  // deletes the taken file.
  ServerTaskContext automation{requests, {}, {}, {}, [this] { return state_.paths.root; }};
  automation.submit_task_file = [this](uid_t caller, std::string_view name) {
    return SubmitSucceeded(SubmitInputFile(input_scan_, name, caller).result);
  };
  automation.check_credentials = [this](uid_t sender, std::string_view user,
                                        std::string_view password, std::string_view domain) {
    return credentials_limiter_.Check(sender, user, password, domain, credentials_);
  };
  automation.write_task_info = [this](std::string_view key) {
    return reports_.WriteTaskInfoFile(key);
  };
  server_task_ = std::make_unique<ServerTask>(std::move(automation));
}

void QueueServer::ReportUnreadableLimits(std::string_view task_key,
                                         const std::vector<std::string>& unreadable) {
  const auto known = limit_faults_.find(task_key);
  if (unreadable.empty()) {
    if (known != limit_faults_.end()) limit_faults_.erase(known);
    return;
  }
  std::string cells;
  for (const std::string& cell : unreadable) cells += (cells.empty() ? "" : ", ") + cell;
  if (known != limit_faults_.end() && known->second == cells) return;
  Log("Error occurred while checking the limits of the task (" + std::string(task_key) +
      ")!\nThe task runs unlimited while these cells cannot be read: " + cells);
  limit_faults_.insert_or_assign(std::string(task_key), std::move(cells));
}

std::int32_t QueueServer::ReadMaxRunJobs() const {
  const std::int64_t value = ReadWholeSetting(kSectionServerSettings, kMaxRunJobsSetting, kSlotCount);
  if (value > kSlotCount) return kSlotCount;
  return value < 0 ? 0 : static_cast<std::int32_t>(value);
}

WindowPlacement ReadWindowPlacement() {
  const WindowPlacement d;
  const auto read = [](std::string_view name, std::int64_t dflt, std::int64_t low,
                       std::int64_t high) {
    const std::int64_t value = ReadWholeSetting(kSectionStartSet, name, dflt);
    return value < low || value > high ? dflt : value;
  };
  constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  WindowPlacement placement;
  placement.left = static_cast<std::int32_t>(read("MainLeft", d.left, kInt32Min, kInt32Max));
  placement.top = static_cast<std::int32_t>(read("MainTop", d.top, kInt32Min, kInt32Max));
  placement.width = static_cast<std::int32_t>(read("MainWidth", d.width, kInt32Min, kInt32Max));
  placement.height = static_cast<std::int32_t>(read("MainHeight", d.height, kInt32Min, kInt32Max));
  placement.state = static_cast<std::int16_t>(read("WinState", d.state, -32768, 32767));
  return placement;
}

int QueueServer::RepairRunningTasks() {
  // The runners of these runs went with the server that started them (a
  // runner ends its step when its pipe closes), so the runs are over.
  std::vector<std::string> running;
  const VxList& tasks = tables_.TaskTable();
  const int rows = tasks.RowCount();
  for (int n = 1; n <= rows; ++n) {
    const std::string& key = tasks.RowKeyAt(n);
    if (NormalizeStatus(tasks.Cell(key, "Status")) == kStatusRunning) running.push_back(key);
  }
  for (const std::string& key : running) {
    (void)ChangeTaskStatus(control_, key, kStatusRunning, kStatusCompleteUnfinished);
    tables_.SetListValue(kTasks, key, "JobIndex", std::string());
    // A run cut off by the end of the server follows the rule of a stopped one.
    try {
      if (RepeatsAfterStop(tables_, key)) {
        (void)CloneTaskEntry(submission_, key);
      } else if (ForeseesAnotherRun(tables_, key)) {
        Log(SeriesEndEntry(key, "Velmora Server ended while it ran"));
      }
    } catch (const std::exception& error) {
      Log("Error occurred while repeating task " + key + "!\n" + error.what());
    }
  }
  return static_cast<int>(running.size());
}

StartUpResult QueueServer::StartUp() {
  const auto splash = [this](std::string_view text) {
    host_.SetSplashText(text);
    host_.Sleep(kSplashPause);
  };
  splash("Creating Objects...");
  host_.window().SetUpWindow();
  if (!folders_.LoadServPath()) {
    folders_.CheckQueueShare(host_.window());
    if (!folders_.LoadServPath()) return StartUpResult::kNoQueueFolder;
  }
  // Nothing in the queue folder is touched before this server holds it.
  if (!LockQueue(&queue_lock_, false, &lock_refusal_)) return StartUpResult::kQueueNotLocked;
  splash("Loading Settings...");
  if (!folders_.CheckQueueFolders(state_.paths.root)) return StartUpResult::kFolderCheckFailed;
  if (!LockQueue(&queue_lock_, true, &lock_refusal_)) return StartUpResult::kQueueNotLocked;
  served_root_ = state_.paths.root;
  slots_.set_max_run_jobs(ReadMaxRunJobs());
  database_.SetJobNumber(database_.JobNumberStore(false));
  // A runner whose server was killed ends its step only when it sees its
  // input close, which a stopped one never does.
  (void)EndLeftRunners(slots_.records(), Log);

  splash("Loading Database...");
  (void)LoadClasses(classes_);
  const bool loaded_first_time = database_.LoadQueueDatabaseSafe();
  (void)RemoveLeftoverTempFiles(folders_.fs(), tables_, Log);
  // The saved queue must not go on showing runs as running while the
  // server sits idle: nothing else may save it for a long time.
  if (RepairRunningTasks() > 0 || loaded_changes_ > 0) (void)database_.SaveQueueDatabase();
  (void)RecoverTakenFiles(input_scan_);

  splash("Loading Tree...");
  host_.window().LoadTree();
  host_.window().SelectTreeNode("Jobs");
  host_.window().LayOut();
  splash("Loading Info...");
  host_.window().LoadListFromTree("Jobs", true);

  host_.SetTimerInterval(EngineTimer::kDispatch, kDispatchInterval);
  host_.SetTimerInterval(EngineTimer::kMonitor, kMonitorInterval);
  host_.SetTimerInterval(EngineTimer::kInputScan, kInputScanInterval);
  const bool start = ReadWholeSetting(kSectionServerSettings, "StartQ", 1) == 1 && loaded_first_time;
  QSS(start);
  host_.SetTimerEnabled(EngineTimer::kMonitor, true);
  host_.SetTimerEnabled(EngineTimer::kInputScan, true);
  host_.window().PlaceWindow(ReadWindowPlacement());
  host_.window().SetMinimumTrackSize(kMinimumWindowWidth, kMinimumWindowHeight);
  return StartUpResult::kReady;
}

bool QueueServer::LockQueue(QueueLock* lock, bool must_exist, std::string* why) {
  if (lock->held()) return true;
  // A root that cannot be opened is reported by the folder check.
  if (folders_.fs().root_fd() < 0 && !must_exist) return true;
  const QueueLockResult result = LockQueueRoot(folders_.fs(), lock);
  if (result.outcome == QueueLockOutcome::kAcquired) return true;
  if (result.outcome == QueueLockOutcome::kNoFolder && !must_exist) return true;
  *why = QueueLockRefusal(state_.paths.root, result);
  return false;
}

bool QueueServer::LockNewQueue(std::string* why) {
  if (state_.paths.root == served_root_) return true;
  return LockQueue(&new_queue_lock_, false, why);
}

bool QueueServer::MoveQueue(std::string* why) {
  if (state_.paths.root == served_root_) return true;
  if (!LockQueue(&new_queue_lock_, true, why)) return false;
  // The runs go on in their run folders under the old root until they end.
  if (!served_root_.empty()) (void)folders_.KeepFormerRoot(served_root_);
  (void)MoveTasksToQueueRoot(submission_);
  host_.window().LoadTree();
  queue_lock_ = std::move(new_queue_lock_);
  served_root_ = state_.paths.root;
  return true;
}

template <typename Tick>
TickOutcome QueueServer::Guarded(std::string_view failure, Tick&& tick) {
  if (in_tick_) return TickOutcome::kSkipped;
  TickMark guard(in_tick_);
  // The ticks catch their own errors; one that still escapes (from work
  // around a tick) must not end the server from inside its event loop.
  try {
    return tick();
  } catch (const std::exception& error) {
    Log(std::string(failure) + "\r\n\r\n" + error.what());
    return TickOutcome::kFailed;
  }
}

TickOutcome QueueServer::DispatchTick() {
  return Guarded("Error occurred while checking queue.",
                 [this] { return engine::DispatchTick(dispatch_); });
}

TickOutcome QueueServer::MonitorTick() {
  return Guarded("Error occurred while checking tasks.", [this] {
    const TickOutcome outcome = engine::MonitorTick(monitor_);
    // Tasks that have left the queue are forgotten.
    std::erase_if(limit_faults_,
                  [this](const auto& fault) { return !tables_.TaskTable().HasRow(fault.first); });
    reports_.ForgetGoneTasks();
    folders_.DropUnusedFormerRoots();
    if (options_.reap_orphans) (void)ReapOrphans(slots_.RunnerPids());
    return outcome;
  });
}

TickOutcome QueueServer::InputScanTick() {
  return Guarded("Error occurred while checking for requests!",
                 [this] { return engine::InputScanTick(input_scan_); });
}

void QueueServer::QSS(bool start) { engine::QSS(dispatch_, start); }

bool QueueServer::QueueStarted() const { return engine::QueueStarted(dispatch_); }

bool QueueServer::HoldTask(std::string_view task_key) {
  return engine::HoldQueuedTask(control_, task_key);
}

bool QueueServer::ResumeTask(std::string_view task_key) {
  return engine::ResumeQueuedTask(control_, task_key);
}

bool QueueServer::CancelTask(std::string_view task_key) {
  return engine::CancelQueuedTask(control_, task_key);
}

std::string QueueServer::AdvanceTaskLogNumber() { return task_log_.AdvanceTaskLogNumber(); }

bool QueueServer::SaveQueueDatabase() { return database_.SaveQueueDatabase(); }

void QueueServer::EndRunners() { slots_.EndRunners(kRunnerEndGrace); }

bool QueueServer::QueryUnload(UnloadMode mode) {
  // A close asked for while the question is open (a signal during the
  // operator's question) is left to the question already asked: the tasks
  // must not be stopped twice.
  if (unloading_) return false;
  TickMark unloading(unloading_);
  // From the request on no task starts, so that the runs the shutdown stops
  // are all there are; a No lets the queue go on.
  dispatch_.starts_held = true;
  (void)database_.SaveQueueDatabase();
  tables_.SaveColumnWidths();
  const auto running_keys = [this] {
    std::vector<std::string> keys;
    const VxList& tasks = tables_.TaskTable();
    const int rows = tasks.RowCount();
    for (int n = 1; n <= rows; ++n) {
      const std::string& key = tasks.RowKeyAt(n);
      if (tasks.Cell(key, "Status").find(kStatusRunning) != std::string::npos) keys.push_back(key);
    }
    return keys;
  };
  std::string list;
  for (const std::string& key : running_keys()) list += key + "\n\n";
  if (list.empty()) return true;
  const std::string question = "The following tasks are currently running:\n\n" + list +
                               "If you close Velmora Server all running tasks will be "
                               "Cancelled.\n\nDo you still wish to close Velmora Server?";
  std::optional<std::chrono::milliseconds> after;
  if (mode == UnloadMode::kSystem) after = kShutdownAnswerDelay;
  if (host_.messages().Ask(kShutdownCaption, question, MessageIcon::kQuestion, MessageAnswer::kYes,
                           after) != MessageAnswer::kYes) {
    dispatch_.starts_held = false;
    return false;
  }
  // Runs may have ended while the question was open: the entry names the
  // runs that are stopped now.
  std::string stopped;
  for (const std::string& key : running_keys()) {
    (void)StopTaskForShutdown(control_, cancel_, key);
    stopped += key + "\n\n";
  }
  if (!stopped.empty()) {
    Log("Some running tasks were Cancelled because Velmora Server was shut down:\n\n" + stopped);
  }
  (void)database_.SaveQueueDatabase();
  return true;
}

void QueueServer::LaunchPreparedStarts() {
  if (prepared_starts_.empty()) return;
  std::vector<PreparedStart> starts = std::move(prepared_starts_);
  prepared_starts_.clear();
  // The queue records the runs before their runners exist: a server killed
  // from here on finds them running at its restart and ends them as
  // unfinished, instead of starting them a second time.
  (void)database_.SaveQueueDatabase();
  for (const PreparedStart& start : starts) {
    if (!LaunchPreparedStart(step_start_, start)) (void)CancelQueuedTask(control_, start.task_key);
  }
}

}  // namespace vx::engine
