// A runner's start up to its "Started " reply and one STAT exchange, each
// beside what the system gives at best. The test stand-in runner is timed
// against posix_spawn of /bin/true and a bare round trip of the same byte
// counts over two pipes to another process; the real VxJob's start, as the
// server makes it, against posix_spawn of a program that links the C
// library alone, to its first byte on a pipe, in the same iteration.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "bench/bench_account.h"
#include "engine/runner_link.h"
#include "platform/random_source.h"
#include "protocol/pipe_records.h"
#include "store/cipher_key.h"
#include "store/text_cipher.h"
#include "tests/support/test_account.h"

extern char** environ;

namespace {

using vx::engine::RunnerLaunch;
using vx::engine::RunnerLink;

RunnerLaunch FakeRunnerLaunch() {
  const char* path = std::getenv("FAKE_VXJOB");
  return {path != nullptr ? path : FAKE_VXJOB_PATH, vx::engine::RunnerEnvironment()};
}

vx::protocol::StepStartRecord BenchRecord() {
  vx::protocol::StepStartRecord record;
  record.user_name = "bench";
  record.task_name = "Link";
  record.command_text = "bench step";
  return record;
}

void BM_RunnerStartToStartedReply(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  const RunnerLaunch launch = FakeRunnerLaunch();
  const auto record = BenchRecord();
  RunnerLink link;
  for (auto _ : state) {
    if (!link.StartJobRunner(launch, record).ok()) {
      state.SkipWithError("the fake runner did not start; set FAKE_VXJOB");
      break;
    }
    state.PauseTiming();
    link.CloseSlot();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunnerStartToStartedReply)->Unit(benchmark::kMicrosecond);

void BM_RunnerSpawnBinTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, nullptr, 0) != pid) {
      state.SkipWithError("/bin/true did not run");
      break;
    }
  }
}
BENCHMARK(BM_RunnerSpawnBinTrue)->Unit(benchmark::kMicrosecond);

void BM_RunnerStatExchange(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  RunnerLink link;
  if (!link.StartJobRunner(FakeRunnerLaunch(), BenchRecord()).ok()) {
    state.SkipWithError("the fake runner did not start; set FAKE_VXJOB");
    return;
  }
  const auto stat = vx::protocol::MakeCommand(vx::protocol::kCommandStat);
  for (auto _ : state) {
    const auto answer = link.PipeExchange(stat);
    if (!answer.ok()) {
      state.SkipWithError("STAT got no answer");
      break;
    }
    benchmark::DoNotOptimize(answer.value().status.user_time);
  }
}
BENCHMARK(BM_RunnerStatExchange)->Unit(benchmark::kMicrosecond);

// Command-sized bytes one way, status-sized bytes back, with a child that
// only echoes: the floor under any command exchange.
void BM_RunnerBarePipeRoundTrip(benchmark::State& state) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(to_child[1]);
    close(from_child[0]);
    std::array<char, vx::protocol::kCommandSize> command;
    const std::array<char, vx::protocol::kStatusSize> status{};
    while (
        read(to_child[0], command.data(), command.size()) == static_cast<ssize_t>(command.size()) &&
        write(from_child[1], status.data(), status.size()) == static_cast<ssize_t>(status.size())) {
    }
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  const std::array<char, vx::protocol::kCommandSize> command{};
  std::array<char, vx::protocol::kStatusSize> status;
  for (auto _ : state) {
    if (write(to_child[1], command.data(), command.size()) !=
            static_cast<ssize_t>(command.size()) ||
        read(from_child[0], status.data(), status.size()) != static_cast<ssize_t>(status.size())) {
      state.SkipWithError("echo child failed");
      break;
    }
  }
  close(to_child[1]);
  close(from_child[0]);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RunnerBarePipeRoundTrip)->Unit(benchmark::kMicrosecond);

// A scratch tree for the real runner's runs: an empty settings root (the
// default cipher key) and a run folder the test account may write.
class RunnerScratch {
 public:
  RunnerScratch() {
    char pattern[] = "/tmp/vxbench-runner-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    std::filesystem::create_directories(registry_root());
    std::filesystem::create_directories(run_folder());
    std::filesystem::permissions(root_, std::filesystem::perms::all);
    std::filesystem::permissions(run_folder(), std::filesystem::perms::all);
  }
  ~RunnerScratch() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  RunnerScratch(const RunnerScratch&) = delete;
  RunnerScratch& operator=(const RunnerScratch&) = delete;

  bool ok() const { return !root_.empty(); }
  std::string registry_root() const { return root_ + "/registry"; }
  std::string run_folder() const { return root_ + "/run/"; }

 private:
  std::string root_;
};

// The account the server's runners log on as in the test set-up
// (scripts/setup-test-env.sh), whose password that set-up keeps.
const std::string& kBenchAccount = vx::bench::BenchAccount();

// A step of the test account, as the server sends it.
vx::protocol::StepStartRecord AccountRecord(const RunnerScratch& scratch) {
  vx::protocol::StepStartRecord record;
  record.buff_width = 80;
  record.buff_height = 50;
  record.task_no = 1;
  record.step_no = 1;
  record.user_name = kBenchAccount;
  record.domain = "$LOCALS$";
  record.task_name = "Bench";
  record.task_id = "000001";
  record.work_dir = scratch.run_folder();
  record.output_file = scratch.run_folder() + "Step1.txt";
  record.max_rc = 8;
  record.job_rc = 1;
  record.min_rc = 1;
  record.step_max_rc = 8;
  record.command_text = "/bin/true";
  vx::SystemRandom random;
  const std::string block = vx::CipherPassword(vx::testing::StoredTestPassword(kBenchAccount), "E",
                                               vx::kDefaultCipherKey, random);
  std::copy_n(block.begin(), std::min(block.size(), record.password_block.size()),
              record.password_block.begin());
  return record;
}

// The shared objects mapped into the process.
double MappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t path = line.find('/');
    if (path != std::string::npos && line.find(".so", path) != std::string::npos) {
      libraries.insert(line.substr(path));
    }
  }
  return static_cast<double>(libraries.size());
}

// posix_spawn of the C-library-only program up to its byte on the pipe; the
// child is reaped outside the time. False when it did not answer.
bool SpawnToFirstByte(const char* path, std::chrono::steady_clock::duration* took) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, answer[1], 1);
  char* argv[] = {const_cast<char*>(path), nullptr};
  char* envp[] = {nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, path, &actions, nullptr, argv, envp) == 0;
  ::close(answer[1]);
  char byte = 0;
  const bool answered = spawned && ::read(answer[0], &byte, 1) == 1;
  *took = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  ::close(answer[0]);
  if (spawned) ::waitpid(pid, nullptr, 0);
  return answered;
}

// The server's own start of the real VxJob (RunnerLink, as root, for a step
// of the test account) up to its "Started " reply, and in the same
// iteration posix_spawn of a program that links the C library alone up to
// its first byte. VX_BENCH_VXJOB names another build's runner.
void BM_RealRunnerStartToStartedReply(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  if (const std::string why = vx::bench::BenchAccountUnavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  signal(SIGPIPE, SIG_IGN);
  RunnerScratch scratch;
  if (!scratch.ok()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const char* other = std::getenv("VX_BENCH_VXJOB");
  RunnerLaunch launch{other != nullptr && *other != '\0' ? other : VXJOB_PATH,
                      vx::engine::RunnerEnvironment()};
  launch.environment.push_back("VX_REGISTRY_ROOT=" + scratch.registry_root());
  const auto record = AccountRecord(scratch);
  RunnerLink link;
  // The libraries a runner has mapped when it answers, counted on a run
  // that ends before its console and logon (a maximum RC of 0), so that
  // nothing it loads later is counted.
  auto ends_at_once = record;
  ends_at_once.max_rc = 0;
  if (!link.StartJobRunner(launch, ends_at_once).ok()) {
    state.SkipWithError("the runner did not start");
    return;
  }
  const double libraries = MappedLibraries(link.runner_pid());
  link.CloseSlot();
  Clock::duration starts{};
  Clock::duration spawns{};
  for (auto _ : state) {
    Clock::duration spawn{};
    if (!SpawnToFirstByte(FIRST_BYTE_PATH, &spawn)) {
      state.SkipWithError("the C-library-only program did not answer");
      break;
    }
    const auto start = Clock::now();
    const bool started = link.StartJobRunner(launch, record).ok();
    const auto start_took = Clock::now() - start;
    if (!started) {
      state.SkipWithError("the runner did not start");
      break;
    }
    link.CloseSlot();
    starts += start_took;
    spawns += spawn;
    state.SetIterationTime(std::chrono::duration<double>(start_took).count());
  }
  if (state.iterations() == 0 || spawns.count() == 0) return;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["spawn_us"] =
      std::chrono::duration<double, std::micro>(spawns).count() / iterations;
  state.counters["vs_spawn"] =
      std::chrono::duration<double>(starts).count() / std::chrono::duration<double>(spawns).count();
  state.counters["libs_at_started"] = libraries;
}
BENCHMARK(BM_RealRunnerStartToStartedReply)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
