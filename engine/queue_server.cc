#include "engine/queue_server.h"

#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/leftover_files.h"
#include "engine/request_answers.h"
#include "engine/request_files.h"
#include "store/settings.h"
#include "store/vb_convert.h"

namespace vx::engine {
namespace {

constexpr std::chrono::milliseconds kSplashPause{200};
constexpr std::string_view kMaxRunJobsSetting = "Max Run Jobs";

// A whole-number setting, or dflt when it is missing or not a whole number.
std::int64_t ReadWholeSetting(const ServerSettings& settings, std::string_view section,
                              std::string_view name, std::int64_t dflt) {
  const std::optional<std::int64_t> value =
      ParseCount(settings.ReadServerSetting(section, name, std::to_string(dflt)));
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
      slots_(options_.deadlines, options_.runtime_folder, &log_),
      folders_(tables_, state, SystemAccessListCalls(), account_cache_),
      task_log_numbers_(state.settings, folders_.fs(), std::string(kDataFolderName)),
      reports_(folders_.fs(), tables_, classes_, slots_, host.clock(), log_),
      task_log_(folders_.fs(), std::string(kDataFolderName), task_log_numbers_, log_),
      database_(tables_, host.messages(), folders_.fs(), std::string(kDataFolderName), state.log,
                state.clock, state.random),
      submission_{.tables = tables_,
                  .fs = folders_.fs(),
                  .classes = classes_,
                  .clock = host.clock(),
                  .numbers = this,
                  .settings = &settings_,
                  .log = &log_,
                  .accounts = &submission_accounts_,
                  .admin_group_name = GetAdminGroupName(state),
                  .folders = {.maker = &folders_,
                              .run_folders = &folders_,
                              .reports = &reports_,
                              .info = &reports_,
                              .marker = &reports_,
                              .roots = &folders_,
                              .view = this},
                  .account_database = &account_cache_},
      control_{.tables = tables_,
               .database = database_,
               .watcher = host,
               .slots = slots_,
               .clock = host.clock(),
               .calendar = state.calendar,
               .services = {.info = &reports_,
                            .reports = &reports_,
                            .preparation = this,
                            .run_folders = &folders_,
                            .running = this},
               .log = log_,
               .pause = *this},
      cancel_{.tables = tables_,
              .slots = slots_,
              .ponder = classes_.weights,
              .clock = host.clock(),
              .run_end = RunEnd(),
              .follow_up = this,
              .log = &log_},
      step_start_{.tables = tables_,
                  .slots = slots_,
                  .launch = options_.launch,
                  .classes = classes_,
                  .clock = host.clock(),
                  .os_kind = options_.os_kind,
                  .services = {.settings = &step_start_settings_,
                               .location = this,
                               .status = this,
                               .preparation = this,
                               .opener = &reports_,
                               .reports = &reports_,
                               .save = this,
                               .log = &log_}},
      next_step_{.starter = this, .reports = &reports_, .status = this, .queued = this},
      dispatch_{.host = host, .control = control_, .starter = this, .log = &log_},
      monitor_({.tables = tables_,
                .slots = slots_,
                .classes = classes_,
                .clock = host.clock(),
                .settings = state.settings,
                .run_end = RunEnd(),
                .links = &slot_links_,
                .running = this,
                .follow_up = this,
                .removal = this,
                .save = this,
                .view = this,
                .log = &log_}),
      input_scan_{.submission = submission_,
                  .save = this,
                  .log = &log_,
                  .requests = this,
                  .log_hold = &log_,
                  .quiet = kInputQuietPeriod,
                  .kept_retry = kKeptFileRetry,
                  .lookups = {.settings = &state_.settings, .accounts = &account_cache_}},
      requests_{.fs = folders_.fs(),
                .tables = tables_,
                .services = {.credentials = this,
                             .folders = &folders_,
                             .tasks = this,
                             .accounts = &request_accounts_,
                             .log = &log_},
                .quiet = kInputQuietPeriod},
      server_task_(ServerTaskContext{.requests = requests_,
                                     .submission = this,
                                     .credentials = this,
                                     .info = &reports_,
                                     .location = this}) {
  tables_.DefineColumns();
  database_.SetEvents(this);
  // A loaded task whose folders cannot be prepared is held; the queue is
  // saved with it (and with tasks pointed at a moved root) after the load.
  // A task whose run began under a former root keeps its run folder there.
  database_.SetPrepareTaskFolders(
      [this](const std::string& key) {
        if (!FormerRunRoot(submission_, key).empty()) {
          load_pass_.PassOver(key);
          return true;
        }
        const bool pointed = PointAtQueueRoot(submission_, key);
        if (!PrepareLoadedTaskOrHold(submission_, load_pass_, key) || pointed) ++loaded_changes_;
        return true;
      },
      [this](std::span<const std::string> keys) { load_pass_.Foresee(keys); });
  reports_.SetFormerRoots(&folders_);
}

QueueServer::~QueueServer() = default;

void QueueServer::ProcessRequests() {
  (void)ProcessRequestFiles(requests_);
  const int purged = PurgeRequestAnswers(folders_.fs(), SystemTimeOf(host_.clock().Now()));
  if (purged < 0) {
    log_.Log("Error occurred while clearing input queue!\n" + std::string(std::strerror(-purged)));
  }
}

std::int32_t QueueServer::ReadMaxRunJobs() const {
  const std::int64_t value =
      ReadWholeSetting(state_.settings, kSectionServerSettings, kMaxRunJobsSetting, kSlotCount);
  if (value > kSlotCount) return kSlotCount;
  return value < 0 ? 0 : static_cast<std::int32_t>(value);
}

int QueueServer::RepairRunningTasks() {
  // The runners of these runs went with the server that started them (a
  // runner ends its step when its pipe closes), so the runs are over.
  std::vector<std::string> running;
  const VxList& tasks = tables_.TaskTable();
  const int rows = tasks.RowCount();
  for (int n = 1; n <= rows; ++n) {
    const std::string key(tasks.RowKeyAt(n));
    if (TaskRowReader(tables_, key).Group() == StatusGroup::kRunning) running.push_back(key);
  }
  for (const std::string& key : running) {
    (void)engine::ChangeTaskStatus(control_, key, kStatusRunning, kStatusCompleteUnfinished);
    TaskRow(tables_, key).ClearSlot();
    // A run cut off by the end of the server follows the rule of a stopped one.
    try {
      if (RepeatsAfterStop(tables_, key)) {
        QueueNextRun(*this, log_, key);
      } else if (ForeseesAnotherRun(tables_, key)) {
        log_.Log(SeriesEndEntry(key, "Velmora Server ended while it ran"));
      }
    } catch (const std::exception& error) {
      log_.Log("Error occurred while repeating task " + key + "!\n" + error.what());
    }
  }
  return static_cast<int>(running.size());
}

StartUpResult QueueServer::StartUp() {
  const auto splash = [this](std::string_view text) {
    // The pause lets the operator read the text; with nothing shown it
    // would only delay the start.
    if (host_.SetSplashText(text)) host_.Sleep(kSplashPause);
  };
  splash("Creating Objects...");
  host_.window().SetUpWindow();
  if (!folders_.LoadServPath()) {
    folders_.CheckQueueShare(host_.window());
    if (!folders_.LoadServPath()) return StartUpResult::kNoQueueFolder;
  }
  // Nothing in the queue folder is touched before this server holds it.
  if (!LockQueue(&queue_lock_, &lock_refusal_)) return StartUpResult::kQueueNotLocked;
  splash("Loading Settings...");
  if (!folders_.CheckQueueFolders(state_.paths.root)) return StartUpResult::kFolderCheckFailed;
  if (!HoldsOpenQueue(queue_lock_, &lock_refusal_)) return StartUpResult::kQueueNotLocked;
  served_root_ = state_.paths.root;
  slots_.set_max_run_jobs(ReadMaxRunJobs());
  database_.SetJobNumber(database_.JobNumberStore(false));
  // A runner whose server was killed ends its step only when it sees its
  // input close, which a stopped one never does.
  (void)EndLeftRunners(slots_.records(), options_.launch.path, log_);

  splash("Loading Database...");
  (void)LoadClasses(classes_, folders_.fs(), kDataFolderName, state_.log);
  const bool loaded_first_time = database_.LoadQueueDatabaseSafe();
  // Their files are read and written there, beneath the former root.
  for (const std::string& root : FormerRunRoots(submission_)) (void)folders_.KeepFormerRoot(root);
  (void)RemoveLeftoverTempFiles(folders_.fs(), load_pass_.TakeLeftovers(), log_);
  load_pass_.Restart();
  // The saved queue must not go on showing runs as running while the
  // server sits idle: nothing else may save it for a long time.
  if (RepairRunningTasks() > 0 || loaded_changes_ > 0) (void)database_.SaveQueueDatabase();
  (void)RecoverTakenFiles(input_scan_);

  splash("Loading Tree...");
  host_.QueueChanged(QueueChange::kTaskList);
  host_.window().SelectTreeNode("Jobs");
  host_.window().LayOut();
  splash("Loading Info...");
  host_.window().LoadListFromTree("Jobs", true);

  host_.SetTimerInterval(EngineTimer::kDispatch, kDispatchInterval);
  host_.SetTimerInterval(EngineTimer::kMonitor, kMonitorInterval);
  host_.SetTimerInterval(EngineTimer::kInputScan, kInputScanInterval);
  const bool start = ReadWholeSetting(state_.settings, kSectionServerSettings, "StartQ", 1) == 1 &&
                     loaded_first_time;
  QSS(start);
  host_.SetTimerEnabled(EngineTimer::kMonitor, true);
  host_.SetTimerEnabled(EngineTimer::kInputScan, true);
  host_.window().ShowWindow(state_.settings);
  return StartUpResult::kReady;
}

bool QueueServer::LockQueue(QueueLock* lock, std::string* why) {
  // The root the paths name, opened anew: the one open may be the root of
  // the queue served now.
  std::string unopened;
  if (!folders_.OpenQueueRoot(state_.paths.root, &unopened)) {
    *why = QueueLockRefusal(state_.paths.root, {QueueLockOutcome::kFailed, 0, unopened});
    return false;
  }
  const QueueLockResult result = LockQueueData(folders_.fs(), lock);
  if (result.outcome != QueueLockOutcome::kAcquired) {
    *why = QueueLockRefusal(state_.paths.root, result);
    return false;
  }
  if (!result.message.empty()) {
    log_.Log("Error occurred while removing a folder a crash left in the queue folder!\n" +
             result.message);
  }
  return true;
}

bool QueueServer::HoldsOpenQueue(const QueueLock& lock, std::string* why) {
  if (!lock.Guards(folders_.fs(), kDataFolderName)) {
    *why = QueueLockRefusal(
        state_.paths.root,
        {QueueLockOutcome::kFailed, 0, "The folder was replaced after its lock was taken."});
    return false;
  }
  if (const FsStatus written = WriteQueueHolder(folders_.fs()); !written.ok()) {
    log_.Log("Error occurred while naming this server in the queue folder!\n" + written.message);
  }
  return true;
}

bool QueueServer::LockNewQueue(std::string* why) {
  if (state_.paths.root == served_root_) return true;
  return LockQueue(&new_queue_lock_, why);
}

bool QueueServer::MoveQueue(std::string* why) {
  if (state_.paths.root == served_root_) return true;
  if (!HoldsOpenQueue(new_queue_lock_, why)) return false;
  // The runs go on in their run folders under the old root until they end.
  if (!served_root_.empty()) (void)folders_.KeepServedRoot(served_root_);
  (void)MoveTasksToQueueRoot(submission_);
  // The old queue's taken files and record stay with it.
  ForgetQueueRoot(input_scan_);
  host_.QueueChanged(QueueChange::kTaskList);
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
    log_.Log(std::string(failure) + "\r\n\r\n" + error.what());
    return TickOutcome::kFailed;
  }
}

TickOutcome QueueServer::DispatchTick() {
  return Guarded("Error occurred while checking queue.",
                 [this] { return engine::DispatchTick(dispatch_); });
}

TickOutcome QueueServer::MonitorTick() {
  return Guarded("Error occurred while checking tasks.", [this] {
    const TickOutcome outcome = monitor_.Tick();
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
  host_.QueueSaving();
  const auto running_keys = [this] {
    std::vector<std::string> keys;
    const VxList& tasks = tables_.TaskTable();
    const int rows = tasks.RowCount();
    for (int n = 1; n <= rows; ++n) {
      const std::string key(tasks.RowKeyAt(n));
      if (TaskRowReader(tables_, key).Status().find(kStatusRunning) != std::string::npos) {
        keys.push_back(key);
      }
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
  const std::vector<std::string> keys = running_keys();
  StopTasksForShutdown(control_, cancel_, keys);
  std::string stopped;
  for (const std::string& key : keys) stopped += key + "\n\n";
  if (!stopped.empty()) {
    log_.Log("Some running tasks were Cancelled because Velmora Server was shut down:\n\n" +
             stopped);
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
    if (!LaunchPreparedStart(step_start_, start))
      (void)engine::CancelQueuedTask(control_, start.task_key);
  }
}

}  // namespace vx::engine
