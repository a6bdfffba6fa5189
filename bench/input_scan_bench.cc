// The input scan taking 10,000 task files of three steps each from $InQ of a
// real queue made by the queue folder check: the listing, the submission
// (folders with their access lists, report, Info.vxi, the copy of the task
// file, the task number store), the rename to the dot-name and the delete.
// A scan takes at most kMaxTaskFilesPerScan files, so one iteration is one
// scan and the run is as many scans as the 10,000 files need.
//
// The queue database save each scan ends with is a no-op that reports
// success (the save is the task store's benchmark, BM_SaveQueue); the taken
// files are therefore deleted within the scan, as after a real save.
//
// Needs root and the test account vxtest (scripts/setup-test-env.sh): the
// files belong to root, which may hand in tasks for any account, and name
// vxtest as the account the task runs under. 20 files share each task name,
// so that the scan makes task-name folders and its pruning looks through up
// to 20 run folders per name (all still queued, so none is deleted).
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/input_scan.h"
#include "engine/queue_folders.h"
#include "engine/runner_slots.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"
#include "platform/account_cache.h"
#include "platform/settings_store.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "store/resource_classes.h"
#include "store/settings.h"
#include "tests/support/engine_log.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kFilesPerName = 20;
constexpr int kScans =
    (kFiles + vx::engine::kMaxTaskFilesPerScan - 1) / vx::engine::kMaxTaskFilesPerScan;
constexpr char kAccount[] = "vxtest";
constexpr char kDomain[] = "$LOCALS$";

std::string Tag(const std::string& tag, const std::string& value) {
  return "\t<" + tag + ">" + value + "</" + tag + ">";
}

std::vector<std::string> StepLines(int n, const std::string& command) {
  return {"<STEP>",
          Tag("STEPNAME", "Step " + std::to_string(n)),
          Tag("COMMAND", command),
          Tag("FILERC", ""),
          Tag("WORKINGDIRECTORY", "/home/vxtest/work"),
          Tag("ENVIRONMENT", "STAGE=" + std::to_string(n)),
          Tag("BUFFWIDTH", "80"),
          Tag("BUFFHEIGHT", "300"),
          Tag("MINRC", "1"),
          Tag("MAXRC", "4"),
          Tag("EXECUTE", "1"),
          "</STEP>"};
}

// A plain task file of three steps, due tomorrow, for the task named name.
std::string TaskFileText(const std::string& name) {
  std::vector<std::string> lines = {"Velmora File Version 1.0",
                                    "<VELMORA>",
                                    "<GENERAL>",
                                    Tag("TASKNAME", name),
                                    Tag("USER", kAccount),
                                    Tag("PASSWORD", std::string(80, 'A')),
                                    Tag("DOMAIN", kDomain),
                                    Tag("SERVER", "host1"),
                                    Tag("SERVERPATH", ""),
                                    Tag("DEPENDENT", ""),
                                    Tag("TASKREPORTFILE", name),
                                    Tag("MAXRC", "8"),
                                    Tag("QUEUEPRIORITY", "3"),
                                    Tag("CPUPRIORITY", "22"),
                                    Tag("SCHEDULEDTIME", "2030-03-06 02:00:00"),
                                    Tag("TASKREPEAT", "0000" + std::string(38, ' ') + "0000ED"),
                                    Tag("MAXTIME", "3600"),
                                    Tag("TASKCLASS", "A"),
                                    Tag("SUBUSER", kAccount),
                                    Tag("SUBDOMAIN", kDomain),
                                    Tag("SUBSERVER", "host1"),
                                    Tag("SUBDATA", ""),
                                    Tag("REPEATCANCEL", "0"),
                                    Tag("FONTNAME", ""),
                                    Tag("FONTSIZE", ""),
                                    Tag("FONTCOLOR", ""),
                                    Tag("FONTCHARSET", ""),
                                    Tag("FONTBOLD", ""),
                                    Tag("FONTITALIC", ""),
                                    Tag("RESERVED1", ""),
                                    Tag("RESERVED2", ""),
                                    Tag("NUMBERSTEPS", "3"),
                                    Tag("NUMBERTASKFILES", "0"),
                                    Tag("NUMBERENVIRON", "0"),
                                    "</GENERAL>"};
  const char* const commands[] = {"/usr/bin/rsync -a /srv/in/ /home/vxtest/work/",
                                  "/home/vxtest/bin/crunch --all", "/bin/sh -c 'gzip -9 out/*'"};
  for (int n = 1; n <= 3; ++n) {
    for (std::string& line : StepLines(n, commands[n - 1])) lines.push_back(std::move(line));
  }
  lines.emplace_back("</VELMORA>");
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Why this machine cannot run the benchmark ("" when it can).
std::string Unavailable() {
  if (::geteuid() != 0) return "needs root: the server sets rights for the task's account";
  if (::getpwnam(kAccount) == nullptr)
    return "account vxtest missing: run scripts/setup-test-env.sh";
  return "";
}

// A queue root made by the queue folder check under a throwaway folder, a
// private settings store, and the input scan over a submission context of
// the real folder, report and task number modules.
class ScanQueue {
 public:
  ScanQueue()
      : base_(MakeBase()),
        queue_(base_ + "/queue"),
        settings_(vx::HiveDirsUnder(base_ + "/settings")),
        tables_(vx::ServerSettings(settings_)),
        folders_(tables_, state_, vx::SystemAccessListCalls(), account_cache_),
        database_(tables_, messages_, folders_.fs(), std::string(vx::engine::kDataFolderName),
                  state_.log, clock_, state_.random) {
    fs::create_directories(base_ + "/settings");
    vx::engine::SetQueueRoot(state_, queue_);
    if (state_.settings.SaveServerSetting(vx::kSectionServerSettings, "ServPath", queue_ + "/") !=
            0 ||
        !folders_.CheckQueueFolders(queue_ + "/")) {
      std::abort();
    }
    tables_.DefineColumns();
    reports_ = std::make_unique<vx::engine::TaskReports>(folders_.fs(), tables_, classes_, slots_,
                                                         clock_, server_log_);
    const std::string admins = vx::engine::GetAdminGroupName(state_);
    accounts_ = std::make_unique<vx::engine::SystemAccounts>(admins, nullptr, account_cache_);
    submission_ = std::make_unique<vx::engine::SubmissionContext>(vx::engine::SubmissionContext{
        .tables = tables_,
        .fs = folders_.fs(),
        .classes = classes_,
        .clock = clock_,
        .numbers = &numbers_,
        .settings = &stored_settings_,
        .log = &server_log_,
        .accounts = accounts_.get(),
        .admin_group_name = admins,
        .folders = vx::engine::TaskFolderServicesOf(folders_, *reports_),
        .account_database = &account_cache_});
    scan_ = std::make_unique<vx::engine::InputScanContext>(vx::engine::InputScanContext{
        .submission = *submission_,
        .save = &saves_,
        .log = &server_log_,
        .requests = nullptr,
        // The cost per file is what is measured; the server's time
        // budget would only spread the same files over more scans.
        .time_budget = std::chrono::hours(1),
        .pending = {},
        .kept = {},
        // As the server: settings and accounts looked up once a scan.
        .lookups = {.settings = &state_.settings, .accounts = &account_cache_}});
  }
  ~ScanQueue() {
    vx::engine::SetQueueRoot(state_, "");
    fs::remove_all(base_);
  }
  ScanQueue(const ScanQueue&) = delete;
  ScanQueue& operator=(const ScanQueue&) = delete;

  // Drops the task files, then waits out the quiet period that keeps the
  // scan off files still being written (their change time cannot be set
  // back).
  void DropTaskFiles() const {
    const std::string input = queue_ + "/$InQ/";
    for (int n = 1; n <= kFiles; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "in%06d.vxf", n);
      std::ofstream(input + name, std::ios::binary)
          << TaskFileText("Job" + std::to_string(n % (kFiles / kFilesPerName)));
    }
    std::this_thread::sleep_for(vx::engine::kInputQuietPeriod + std::chrono::seconds(1));
  }
  // Task files and dot-names left in $InQ.
  int InputEntries() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(queue_ + "/$InQ")) {
      if (entry.path().extension() == ".vxf") ++count;
    }
    return count;
  }
  int Tasks() const { return tables_.TaskTable().RowCount(); }
  int Saves() const { return saves_.count; }
  // What went wrong: the engine's log and the server log's errors ("" when
  // clean). The server log also notes which group stands for the
  // administrators; such notes are no failure.
  std::string Failures() const {
    std::ifstream server_log(queue_ + "/$Data/SrvLog.txt", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(server_log)),
                     std::istreambuf_iterator<char>());
    return text.find("Error") == std::string::npos ? log_ : log_ + text;
  }
  vx::engine::InputScanContext& scan() { return *scan_; }

 private:
  static std::string MakeBase() {
    char pattern[] = "/tmp/vx-input-scan-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return pattern;
  }

  std::string base_;
  std::string queue_;
  vx::SettingsStore settings_;
  vx::QueueTables tables_;
  vx::ResourceClasses classes_ = vx::DefaultResourceClasses();
  vx::SystemClock clock_;
  vx::SystemRandom random_;
  vx::engine::ServerState state_{clock_, random_, vx::ServerSettings(settings_)};
  vx::engine::RunnerSlots slots_;
  vx::HeadlessMessageService messages_{state_.log};
  vx::AccountLookupCache account_cache_{vx::SystemAccountDatabase()};
  vx::engine::QueueFolders folders_;
  vx::QueueDatabase database_;
  std::unique_ptr<vx::engine::TaskReports> reports_;
  std::unique_ptr<vx::engine::SubmissionContext> submission_;
  std::unique_ptr<vx::engine::InputScanContext> scan_;
  std::string log_;
  vx::testing::LogTo server_log_{[this](std::string_view m) { log_ += std::string(m) + "\n"; }};
  // Task numbers from the queue database.
  struct DatabaseNumbers final : vx::engine::JobNumberSource {
    explicit DatabaseNumbers(vx::QueueDatabase& database_in) : database(database_in) {}
    std::optional<std::int32_t> TakeNextJobNumber() override {
      return database.TakeNextJobNumber();
    }
    vx::QueueDatabase& database;
  } numbers_{database_};
  vx::engine::StoredServerSettings stored_settings_{state_.settings};
  std::unique_ptr<vx::engine::SystemAccounts> accounts_;
  // Counts the saves; the queue database itself is not the cost measured.
  struct CountedSave final : vx::engine::QueueSave {
    bool SaveQueueDatabase() override {
      ++count;
      return true;
    }
    int count = 0;
  } saves_;
};

void BM_InputScanTick(benchmark::State& state) {
  if (const std::string why = Unavailable(); !why.empty()) return state.SkipWithError(why.c_str());
  auto queue = std::make_unique<ScanQueue>();
  queue->DropTaskFiles();
  for (auto _ : state) {
    if (vx::engine::InputScanTick(queue->scan()) != vx::engine::TickOutcome::kRan) {
      return state.SkipWithError(("the scan failed: " + queue->Failures()).c_str());
    }
  }
  if (std::string failures = queue->Failures(); !failures.empty()) {
    return state.SkipWithError(failures.c_str());
  }
  if (queue->Tasks() != kFiles || queue->InputEntries() != 0 || queue->Saves() != kScans) {
    const std::string counts =
        "the scans did not take every file exactly once: " + std::to_string(queue->Tasks()) +
        " tasks, " + std::to_string(queue->InputEntries()) + " files left, " +
        std::to_string(queue->Saves()) + " saves";
    return state.SkipWithError(counts.c_str());
  }
  state.SetItemsProcessed(kFiles);
  state.counters["per_file"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["files_per_scan"] = static_cast<double>(kFiles) / kScans;
}
BENCHMARK(BM_InputScanTick)->Iterations(kScans)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
