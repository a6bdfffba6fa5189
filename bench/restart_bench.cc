// A restart of the real VxServ without a display, from its start to the line
// "serving the queue in" on its standard error, over a queue of 100,000
// tasks of three steps whose run folders are all present and current,
// against the same start over an empty queue in the same run
// (BM_RestartServer/0): the price of loading and checking the queue. The
// server runs with the queue stopped (StartQ 0), so no task starts; it is
// killed once it serves, leaving the queue as it found it.
//
// BM_LoadFolderPass is the load's pass over the same 100,000 run folders
// alone, in this process, against BM_ListRunFolders: opening and listing
// each run folder by its full path, the least a check of every folder does.
//
// The queue is made once per process (about half a minute): the database
// saved through the queue database, every folder level with its creation
// file and every run folder with its report, ACTIVE.ACT and Info.vxi, as a
// server leaves them. Needs root (the queue folder check sets rights).
// VX_BENCH_RESTART_TASKS gives another number of tasks for a quick look;
// VX_BENCH_VXSERV names another VxServ to start over the same queue (an
// earlier build, say).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "bench/submission_fixture.h"
#include "engine/load_folder_pass.h"
#include "engine/queue_folders.h"
#include "engine/run_folder_roots.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"
#include "store/queue_database.h"
#include "store/settings.h"
#include "tests/support/sample_queue.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultTasks = 100000;
constexpr int kSteps = 3;
constexpr char kDomain[] = "$LOCALS$";  // as AddSampleTask fills it
constexpr char kUser[] = "alice";
constexpr std::chrono::seconds kServeDeadline{300};

std::string TaskName(int n) { return "Task" + std::to_string(n); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A folder level as the server leaves it: made, with its creation file.
void MakeLevel(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
  WriteFile(path + "/" + std::string(vx::engine::kFolderCreationFileName),
            "Velmora Folder Created On: 2024-03-05 07:59:12\r\n");
}

// A queue root made by the queue folder check over a settings root of its
// own, with count tasks saved in its database and their folders present,
// and what the load's pass needs to run over it in this process.
class RestartQueue {
 public:
  RestartQueue(const std::string& base, int count) : base_(base), queue_(base) {
    fs::create_directories(base + "/run");
    if (queue_.settings().SaveServerSetting(vx::kSectionServerSettings, "StartQ", "0") != 0) {
      std::abort();
    }
    if (count == 0) return;
    vx::QueueTables& tables = queue_.tables();
    const std::string& root = queue_.root();
    MakeLevel(root + "/" + kDomain);
    MakeLevel(root + "/" + kDomain + "/" + kUser);
    for (int n = 1; n <= count; ++n) {
      vx::testing::AddSampleTask(tables, n, TaskName(n), kSteps);
      const std::string key = vx::testing::SampleTaskKey(n, TaskName(n));
      const std::string run =
          vx::engine::RunFolderPath(root, kDomain, kUser, TaskName(n), key.substr(0, 6));
      tables.TaskTable().SetCell(key, "RF", run);
      MakeLevel(run.substr(0, run.rfind('/')));
      MakeLevel(run);
      WriteFile(run + "/" + TaskName(n) + ".txt", "Waiting\r\n");
      WriteFile(run + "/" + std::string(vx::engine::kActiveMarkerName), "Active Task\r\n");
      WriteFile(run + "/" + std::string(vx::engine::kInfoFileName),
                vx::engine::BuildInfoFile(tables, key));
      keys_.push_back(key);
      runs_.push_back(run);
    }
    queue_.database().SetJobNumber(count);
    (void)queue_.database().JobNumberStore(true);
    if (!queue_.database().SaveQueueDatabase()) std::abort();
  }

  // Starts the server and waits for it to serve; the time that took, or
  // nothing when it ended or did not serve in time. The server is killed.
  std::optional<Clock::duration> TimeStart(const std::string& vxserv) const {
    const std::string output = base_ + "/server.err";
    fs::remove(output);
    const Clock::time_point start = Clock::now();
    const pid_t pid = Spawn(vxserv, output);
    std::optional<Clock::duration> took;
    while (Clock::now() - start < kServeDeadline) {
      std::ifstream file(output, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
      if (text.find("serving the queue in ") != std::string::npos) {
        took = Clock::now() - start;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return took;
  }

  // One pass of the load over every task's folders; false when a task was
  // held.
  bool PassOverFolders() {
    vx::engine::LoadFolderPass pass(queue_.context());
    pass.Foresee(keys_);
    bool all = true;
    for (const std::string& key : keys_) {
      all = vx::engine::PrepareLoadedTaskOrHold(queue_.context(), pass, key) && all;
    }
    benchmark::DoNotOptimize(pass.TakeLeftovers());
    return all;
  }

  const std::vector<std::string>& runs() const { return runs_; }
  // What went wrong in this process's pass ("" when clean).
  std::string Failures() const { return queue_.Failures(); }

 private:
  pid_t Spawn(const std::string& vxserv, const std::string& output) const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view name = *entry;
      if (name.starts_with("VX_") || name.starts_with("DISPLAY=") ||
          name.starts_with("WAYLAND_DISPLAY=")) {
        continue;
      }
      env.emplace_back(*entry);
    }
    env.push_back("VX_REGISTRY_ROOT=" + base_ + "/settings");
    env.push_back("VX_RUNTIME_DIR=" + base_ + "/run");
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = vxserv;
    char* argv[] = {program.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(126);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (::chdir(base_.c_str()) != 0) ::_exit(125);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }

  std::string base_;
  vx::bench::SubmissionQueue queue_;
  std::vector<std::string> keys_;
  std::vector<std::string> runs_;
};

// A throw-away folder holding a queue of count tasks, kept for the process.
RestartQueue& QueueOf(int count) {
  struct Made {
    std::string base;
    std::unique_ptr<RestartQueue> queue;
    ~Made() {
      queue.reset();
      fs::remove_all(base);
    }
  };
  static Made empty;
  static Made full;
  Made& made = count == 0 ? empty : full;
  if (!made.queue) {
    char pattern[] = "/tmp/vx-restart-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    made.base = pattern;
    made.queue = std::make_unique<RestartQueue>(made.base, count);
  }
  return *made.queue;
}

// The tasks of the full queue: VX_BENCH_RESTART_TASKS, else 100,000.
int TaskCount() {
  const char* given = std::getenv("VX_BENCH_RESTART_TASKS");
  const int count = given != nullptr ? std::atoi(given) : 0;
  return count > 0 ? count : kDefaultTasks;
}

std::string VxServPath() {
  if (const char* other = std::getenv("VX_BENCH_VXSERV"); other != nullptr && *other != '\0') {
    return other;
  }
  return VXSERV_PATH;
}

// The process's CPU time so far, user and system, in milliseconds.
struct CpuMs {
  double user = 0;
  double system = 0;
};
CpuMs ProcessCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return {ms(usage.ru_utime), ms(usage.ru_stime)};
}

// Counts the CPU time of every thread of the process over its iterations:
// on a shared machine it moves less than the wall time does.
class CpuCounters {
 public:
  CpuCounters() : start_(ProcessCpuMs()) {}
  // Sets the counters user_ms and sys_ms, per iteration.
  void Report(benchmark::State& state) const {
    const CpuMs end = ProcessCpuMs();
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["user_ms"] = (end.user - start_.user) / n;
    state.counters["sys_ms"] = (end.system - start_.system) / n;
  }

 private:
  CpuMs start_;
};

void BM_RestartServer(benchmark::State& state) {
  if (::geteuid() != 0)
    return state.SkipWithError("needs root: the queue folder check sets rights");
  const int count = state.range(0) == 0 ? 0 : TaskCount();
  RestartQueue& queue = QueueOf(count);
  const std::string vxserv = VxServPath();
  // The first start finds the files as the generator left them and the
  // caches cold: it is not counted.
  if (!queue.TimeStart(vxserv)) return state.SkipWithError("the server did not serve the queue");
  for (auto _ : state) {
    const std::optional<Clock::duration> took = queue.TimeStart(vxserv);
    if (!took) return state.SkipWithError("the server did not serve the queue");
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
  state.counters["tasks"] = count;
}
BENCHMARK(BM_RestartServer)
    ->Arg(0)
    ->Arg(kDefaultTasks)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LoadFolderPass(benchmark::State& state) {
  if (::geteuid() != 0)
    return state.SkipWithError("needs root: the queue folder check sets rights");
  RestartQueue& queue = QueueOf(TaskCount());
  const CpuCounters cpu;
  for (auto _ : state) {
    if (!queue.PassOverFolders()) return state.SkipWithError(queue.Failures().c_str());
  }
  cpu.Report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(TaskCount()) * state.iterations());
}
BENCHMARK(BM_LoadFolderPass)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ListRunFolders(benchmark::State& state) {
  if (::geteuid() != 0)
    return state.SkipWithError("needs root: the queue folder check sets rights");
  const RestartQueue& queue = QueueOf(TaskCount());
  const CpuCounters cpu;
  for (auto _ : state) {
    std::size_t entries = 0;
    for (const std::string& run : queue.runs()) {
      DIR* folder = ::opendir(run.c_str());
      if (folder == nullptr) return state.SkipWithError("a run folder cannot be listed");
      while (::readdir(folder) != nullptr) ++entries;
      ::closedir(folder);
    }
    benchmark::DoNotOptimize(entries);
  }
  cpu.Report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(TaskCount()) * state.iterations());
}
BENCHMARK(BM_ListRunFolders)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
