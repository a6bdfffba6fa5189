// Submitting task files through SubmitTaskFile with the real queue folders
// (access lists, Velmora.ctf per folder level), task reports and task number
// store, against making the same folders and files of the same sizes with
// plain mkdir, open, write, fsync and rename on full paths: the price of the
// checked, confined and durable submission per task.
//
// Needs root and the test account vxtest (scripts/setup-test-env.sh): the
// server sets rights for the task's account. Every task has its own name, so
// each one makes its task-name and run folder levels; the domain and account
// levels are made by the first task only.
//
// The default run submits 1000 files per benchmark (about 10 s together);
// the 10,000-file runs take over a minute and run only when the filter
// names them: --benchmark_filter='Submi.*/10000'.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/queue_folders.h"
#include "engine/runner_slots.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"
#include "platform/settings_store.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "store/resource_classes.h"
#include "store/settings.h"
#include "tests/support/engine_log.h"

namespace {

namespace fs = std::filesystem;
using vx::engine::SubmitResult;

constexpr char kAccount[] = "vxtest";
constexpr char kDomain[] = "$LOCALS$";
constexpr char kReportName[] = "Report";
const std::string kPassword(80, 'A');

std::string TaskName(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "T%06d", n);
  return name;
}

// A plain task file of one step for the task named name.
std::string TaskFileText(const std::string& name) {
  const std::vector<std::string> lines = {
      "Velmora File Version 1.0",
      "<VELMORA>",
      "<GENERAL>",
      "\t<TASKNAME>" + name + "</TASKNAME>",
      std::string("\t<USER>") + kAccount + "</USER>",
      "\t<PASSWORD>" + kPassword + "</PASSWORD>",
      std::string("\t<DOMAIN>") + kDomain + "</DOMAIN>",
      "\t<SERVER>host1</SERVER>",
      "\t<SERVERPATH></SERVERPATH>",
      "\t<DEPENDENT></DEPENDENT>",
      std::string("\t<TASKREPORTFILE>") + kReportName + "</TASKREPORTFILE>",
      "\t<MAXRC>8</MAXRC>",
      "\t<QUEUEPRIORITY>3</QUEUEPRIORITY>",
      "\t<CPUPRIORITY>22</CPUPRIORITY>",
      "\t<SCHEDULEDTIME>2024-03-05 08:00:00</SCHEDULEDTIME>",
      "\t<TASKREPEAT>0000" + std::string(38, ' ') + "0000ED</TASKREPEAT>",
      "\t<MAXTIME>3600</MAXTIME>",
      "\t<TASKCLASS>A</TASKCLASS>",
      std::string("\t<SUBUSER>") + kAccount + "</SUBUSER>",
      std::string("\t<SUBDOMAIN>") + kDomain + "</SUBDOMAIN>",
      "\t<SUBSERVER>host1</SUBSERVER>",
      "\t<SUBDATA></SUBDATA>",
      "\t<REPEATCANCEL>0</REPEATCANCEL>",
      "\t<FONTNAME></FONTNAME>",
      "\t<FONTSIZE></FONTSIZE>",
      "\t<FONTCOLOR></FONTCOLOR>",
      "\t<FONTCHARSET></FONTCHARSET>",
      "\t<FONTBOLD></FONTBOLD>",
      "\t<FONTITALIC></FONTITALIC>",
      "\t<RESERVED1></RESERVED1>",
      "\t<RESERVED2></RESERVED2>",
      "\t<NUMBERSTEPS>1</NUMBERSTEPS>",
      "\t<NUMBERTASKFILES>0</NUMBERTASKFILES>",
      "\t<NUMBERENVIRON>0</NUMBERENVIRON>",
      "</GENERAL>",
      "<STEP>",
      "\t<STEPNAME>Step 1</STEPNAME>",
      "\t<COMMAND>echo hello</COMMAND>",
      "\t<FILERC></FILERC>",
      "\t<WORKINGDIRECTORY></WORKINGDIRECTORY>",
      "\t<ENVIRONMENT></ENVIRONMENT>",
      "\t<BUFFWIDTH>80</BUFFWIDTH>",
      "\t<BUFFHEIGHT>300</BUFFHEIGHT>",
      "\t<MINRC>1</MINRC>",
      "\t<MAXRC>1</MAXRC>",
      "\t<EXECUTE>1</EXECUTE>",
      "</STEP>",
      "</VELMORA>"};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string InputName(int n) { return TaskName(n) + ".vxf"; }

// Why this machine cannot run the benchmarks ("" when it can).
std::string Unavailable() {
  if (::geteuid() != 0) return "needs root: the server sets rights for the task's account";
  if (::getpwnam(kAccount) == nullptr)
    return "account vxtest missing: run scripts/setup-test-env.sh";
  return "";
}

// A throw-away folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/vx-submission-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Drops the input files 1..count into folder, outside the timed part.
void DropInputFiles(const std::string& folder, int count) {
  for (int n = 1; n <= count; ++n) {
    std::ofstream(folder + "/" + InputName(n), std::ios::binary) << TaskFileText(TaskName(n));
  }
}

// A queue root made by the queue folder check, with a private settings
// store, and a submission context over the real folder, report and task
// number modules.
class SubmissionQueue {
 public:
  explicit SubmissionQueue(const std::string& base)
      : queue_(base + "/queue"),
        settings_(vx::HiveDirsUnder(base + "/settings")),
        tables_(vx::ServerSettings(settings_)),
        folders_(tables_, state_),
        database_(tables_, messages_, folders_.fs(), std::string(vx::engine::kDataFolderName),
                  state_.log, clock_, state_.random) {
    fs::create_directories(base + "/settings");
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
    accounts_ = std::make_unique<vx::engine::SystemAccounts>(admins);
    context_ = std::make_unique<vx::engine::SubmissionContext>(vx::engine::SubmissionContext{
        .tables = tables_,
        .fs = folders_.fs(),
        .classes = classes_,
        .clock = clock_,
        .numbers = &numbers_,
        .settings = &stored_settings_,
        .log = &server_log_,
        .accounts = accounts_.get(),
        .admin_group_name = admins,
        .folders = vx::engine::TaskFolderServicesOf(folders_, *reports_)});
  }
  ~SubmissionQueue() { vx::engine::SetQueueRoot(state_, ""); }

  std::string InputFolder() const { return queue_ + "/$InQ"; }
  std::string RunFolder(int n) const {
    return vx::engine::RunFolderPath(
        queue_, kDomain, kAccount, TaskName(n),
        std::string(6 - std::to_string(n).size(), '0') + std::to_string(n));
  }
  bool Submit(int n) {
    return vx::engine::SubmitTaskFile(*context_, InputName(n), std::chrono::seconds(0)).result ==
           SubmitResult::kQueued;
  }
  // What went wrong: the submission log and the server log's errors ("" when
  // clean). The server log also notes which group stands for the
  // administrators; such notes are no failure.
  std::string Failures() const {
    std::ifstream server_log(queue_ + "/$Data/SrvLog.txt", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(server_log)),
                     std::istreambuf_iterator<char>());
    return text.find("Error") == std::string::npos ? log_ : log_ + text;
  }

 private:
  std::string queue_;
  vx::SettingsStore settings_;
  vx::QueueTables tables_;
  vx::ResourceClasses classes_ = vx::DefaultResourceClasses();
  vx::SystemClock clock_;
  vx::SystemRandom random_;
  vx::engine::ServerState state_{clock_, random_, vx::ServerSettings(settings_)};
  vx::engine::RunnerSlots slots_;
  vx::HeadlessMessageService messages_{state_.log};
  vx::engine::QueueFolders folders_;
  vx::QueueDatabase database_;
  std::unique_ptr<vx::engine::TaskReports> reports_;
  std::unique_ptr<vx::engine::SubmissionContext> context_;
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
};

constexpr int kDefaultTasks = 1000;

// Why a run of count files is left out of this run ("" when it runs).
std::string LeftOut(int count) {
  if (count <= kDefaultTasks ||
      benchmark::GetBenchmarkFilter().find(std::to_string(count)) != std::string::npos) {
    return "";
  }
  return "too long for the default run: name it with --benchmark_filter='Submi.*/" +
         std::to_string(count) + "'";
}

void ReportPerTask(benchmark::State& state, int count, std::chrono::steady_clock::duration spent) {
  state.SetItemsProcessed(static_cast<std::int64_t>(count) * state.iterations());
  state.counters["us_per_task"] =
      std::chrono::duration<double, std::micro>(spent).count() / count / state.iterations();
}

void BM_SubmitTaskFiles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (std::string why = Unavailable() + LeftOut(count); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    auto base = std::make_unique<TempFolder>();
    auto queue = std::make_unique<SubmissionQueue>(base->path());
    DropInputFiles(queue->InputFolder(), count);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= count; ++n) {
      if (!queue->Submit(n)) return state.SkipWithError(queue->Failures().c_str());
    }
    spent += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    if (std::string failures = queue->Failures(); !failures.empty()) {
      return state.SkipWithError(failures.c_str());
    }
    queue.reset();
    base.reset();
    state.ResumeTiming();
  }
  ReportPerTask(state, count, spent);
}
BENCHMARK(BM_SubmitTaskFiles)
    ->Arg(kDefaultTasks)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- The same folders and files with plain system calls --------------------

// The sizes of the files one real submission leaves, by name.
struct RunFolderSizes {
  std::map<std::string, std::size_t> run_folder;  // every file of the run folder
  std::size_t creation_file = 0;                  // Velmora.ctf
};

// Submits one task through the real path and measures what it left.
RunFolderSizes MeasureOneSubmission() {
  TempFolder base;
  SubmissionQueue queue(base.path());
  DropInputFiles(queue.InputFolder(), 1);
  if (!queue.Submit(1)) std::abort();
  RunFolderSizes sizes;
  for (const auto& entry : fs::directory_iterator(queue.RunFolder(1))) {
    sizes.run_folder[entry.path().filename().string()] = entry.file_size();
  }
  sizes.creation_file = sizes.run_folder.at(std::string(vx::engine::kFolderCreationFileName));
  return sizes;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Temporary file, write, fsync, close, rename over the name, folder fsync:
// what the real path does for every file it creates or replaces.
void ReplaceFile(const std::string& folder, int folder_fd, const std::string& name,
                 const std::string& bytes) {
  const std::string temp = folder + "/.tmp-" + name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  Check(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
        ::fsync(fd) == 0 && ::close(fd) == 0 &&
        ::rename(temp.c_str(), (folder + "/" + name).c_str()) == 0 && ::fsync(folder_fd) == 0);
}

// mkdir, then its Velmora.ctf; returns the open folder.
int MakeFolder(const std::string& path, const std::string& creation_bytes) {
  Check(::mkdir(path.c_str(), 0770) == 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(fd >= 0);
  ReplaceFile(path, fd, std::string(vx::engine::kFolderCreationFileName), creation_bytes);
  return fd;
}

void BM_PlainSubmissionFiles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (std::string why = Unavailable() + LeftOut(count); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  const RunFolderSizes sizes = MeasureOneSubmission();
  const std::string creation(sizes.creation_file, 'c');
  auto bytes_of = [&](std::string_view name) {
    return std::string(sizes.run_folder.at(std::string(name)), 'x');
  };
  const std::string report = bytes_of(std::string(kReportName) + ".txt");
  const std::string active = bytes_of(vx::engine::kActiveMarkerName);
  const std::string info = bytes_of(vx::engine::kInfoFileName);
  const std::string submit_user = bytes_of(vx::engine::kSubmitUserFileName);
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    auto base = std::make_unique<TempFolder>();
    const std::string input = base->path() + "/in";
    const std::string account = base->path() + "/" + kDomain + "/" + kAccount;
    Check(::mkdir(input.c_str(), 0700) == 0);
    DropInputFiles(input, count);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    ::close(MakeFolder(base->path() + "/" + kDomain, creation));
    ::close(MakeFolder(account, creation));
    for (int n = 1; n <= count; ++n) {
      const int in = ::open((input + "/" + InputName(n)).c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      Check(in >= 0 && ::fstat(in, &st) == 0);
      std::string task_file(static_cast<std::size_t>(st.st_size), '\0');
      Check(::read(in, task_file.data(), task_file.size()) == st.st_size && ::close(in) == 0);
      const std::string task_folder = account + "/" + TaskName(n);
      ::close(MakeFolder(task_folder, creation));
      const std::string run =
          task_folder + "/" + std::string(6 - std::to_string(n).size(), '0') + std::to_string(n);
      const int run_fd = MakeFolder(run, creation);
      const int rep = ::open((run + "/" + kReportName + ".txt").c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
      Check(rep >= 0 &&
            ::write(rep, report.data(), report.size()) == static_cast<ssize_t>(report.size()) &&
            ::close(rep) == 0);
      ReplaceFile(run, run_fd, std::string(vx::engine::kActiveMarkerName), active);
      ReplaceFile(run, run_fd, std::string(vx::engine::kInfoFileName), info);
      ReplaceFile(run, run_fd, std::string(vx::engine::kOriginalTaskFileName), task_file);
      ReplaceFile(run, run_fd, std::string(vx::engine::kSubmitUserFileName), submit_user);
      ::close(run_fd);
    }
    spent += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    base.reset();
    state.ResumeTiming();
  }
  ReportPerTask(state, count, spent);
}
BENCHMARK(BM_PlainSubmissionFiles)
    ->Arg(kDefaultTasks)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
