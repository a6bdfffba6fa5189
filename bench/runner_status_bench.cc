// The real VxJob's STAT answer, the runner started as the server starts it
// (RunnerLink, as root, its step running under the test account),
// for a job of 1 and of 50 sleeping processes, against what no answer can
// do without, timed in the same iterations: a bare round trip of the same
// byte counts over two pipes to a child that only echoes, plus a read of
// /proc/<pid>/stat and /proc/<pid>/io of each of the job's processes.
// Counters: floor_us, that floor per answer; vs_floor, answer / floor.
//
// Needs root and the test account (VX_BENCH_ACCOUNT, else vxtest; made by
// scripts/setup-test-env.sh).
// VX_BENCH_VXJOB names another VxJob to start (an earlier build, say).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/submission_fixture.h"
#include "engine/runner_link.h"
#include "platform/process_tree.h"
#include "platform/random_source.h"
#include "protocol/pipe_records.h"
#include "store/cipher_key.h"
#include "store/text_cipher.h"
#include "tests/support/test_account.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the job may take to show all its processes before the run is
// given up.
constexpr std::chrono::seconds kJobPatience{20};

// STAT exchanges before the timed ones.
constexpr int kWarmUpAnswers = 5;

std::string VxJobPath() {
  if (const char* other = std::getenv("VX_BENCH_VXJOB"); other != nullptr && *other != '\0') {
    return other;
  }
  return VXJOB_PATH;
}

// A step of the given number of processes, each a sleeper.
// users_folder holds the user folder "tester/" and in it the task's run
// folder "Status/000042/", as the server makes them.
vx::protocol::StepStartRecord JobRecord(const std::string& users_folder, int processes) {
  const std::string user_folder = users_folder + "/tester/";
  const std::string run_folder = user_folder + "Status/000042/";
  vx::protocol::StepStartRecord r;
  r.buff_width = 80;
  r.buff_height = 50;
  r.task_no = 7;
  r.step_no = 2;
  r.cpu_priority = 22;
  r.user_name = vx::bench::kAccount;
  r.domain = vx::bench::kDomain;
  r.task_name = "Status";
  r.task_id = "000042";
  r.work_dir = run_folder;
  r.output_file = run_folder + "Step2.txt";
  r.user_folder = user_folder;
  r.max_rc = 8;
  r.job_rc = 1;
  r.min_rc = 1;
  r.step_max_rc = 8;
  r.os_kind = 6;
  // The shell becomes the last sleeper, so the step is one process alone.
  r.command_text = "/bin/sh -c \"i=1; while [ $i -lt " + std::to_string(processes) +
                   " ]; do sleep 100000 & i=$((i+1)); done; exec sleep 100000\"";
  vx::SystemRandom random;
  const std::string block =
      vx::CipherPassword(vx::testing::StoredTestPassword(vx::bench::BenchAccount()), "E",
                         vx::kDefaultCipherKey, random);
  std::copy_n(block.begin(), std::min(block.size(), r.password_block.size()),
              r.password_block.begin());
  return r;
}

// The live processes below the runner once there are as many as wanted;
// empty when they do not come.
std::vector<pid_t> AwaitJob(pid_t runner, int processes) {
  const auto give_up = Clock::now() + kJobPatience;
  while (Clock::now() < give_up) {
    std::vector<pid_t> job;
    for (const vx::ProcessStat& process : vx::ListDescendants(runner)) {
      if (process.state != 'Z') job.push_back(process.pid);
    }
    if (static_cast<int>(job.size()) == processes) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A child that answers every command-sized message with a status-sized one.
class EchoChild {
 public:
  EchoChild() {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      std::array<char, vx::protocol::kCommandSize> command;
      const std::array<char, vx::protocol::kStatusSize> status{};
      while (::read(to_child[0], command.data(), command.size()) ==
                 static_cast<ssize_t>(command.size()) &&
             ::write(from_child[1], status.data(), status.size()) ==
                 static_cast<ssize_t>(status.size())) {
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  ~EchoChild() {
    ::close(to_child_);
    ::close(from_child_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  EchoChild(const EchoChild&) = delete;
  EchoChild& operator=(const EchoChild&) = delete;

  // One round trip; false when the child failed.
  bool RoundTrip() {
    const std::array<char, vx::protocol::kCommandSize> command{};
    std::array<char, vx::protocol::kStatusSize> status;
    return ::write(to_child_, command.data(), command.size()) ==
               static_cast<ssize_t>(command.size()) &&
           ::read(from_child_, status.data(), status.size()) == static_cast<ssize_t>(status.size());
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// Reads a /proc file whole into a fixed buffer, the least any reader does.
void ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[4096];
  while (::read(fd, text, sizeof text) > 0) {
  }
  ::close(fd);
}

void BM_RunnerStatusAnswer(benchmark::State& state) {
  const std::string unavailable = vx::bench::SubmissionUnavailable();
  if (!unavailable.empty()) return state.SkipWithError(unavailable.c_str());
  ::signal(SIGPIPE, SIG_IGN);
  const int processes = static_cast<int>(state.range(0));
  // A settings root without settings: the runner takes the default key.
  const vx::bench::TempFolder base("vx-status-bench");
  const std::string registry = base.path() + "/registry";
  const std::string users = base.path() + "/users";
  ::mkdir(registry.c_str(), 0755);
  ::chmod(base.path().c_str(), 0755);
  // The runner works in the run folder as the task's account.
  for (const std::string& made :
       {users, users + "/tester", users + "/tester/Status", users + "/tester/Status/000042"}) {
    ::mkdir(made.c_str(), 0777);
    ::chmod(made.c_str(), 0777);
  }
  ::setenv("VX_REGISTRY_ROOT", registry.c_str(), 1);

  vx::engine::RunnerLink link;
  const vx::engine::RunnerLaunch launch{VxJobPath(), vx::engine::RunnerEnvironment()};
  if (!link.StartJobRunner(launch, JobRecord(users, processes)).ok()) {
    return state.SkipWithError("the runner did not start; set VX_BENCH_VXJOB");
  }
  const std::vector<pid_t> job = AwaitJob(link.runner_pid(), processes);
  if (job.empty()) return state.SkipWithError("the step's processes did not all start");
  std::vector<std::string> files;
  for (const pid_t pid : job) {
    files.push_back("/proc/" + std::to_string(pid) + "/stat");
    files.push_back("/proc/" + std::to_string(pid) + "/io");
  }
  EchoChild echo;
  const auto stat = vx::protocol::MakeCommand(vx::protocol::kCommandStat);

  // The runner's first answers come while it still settles its start.
  for (int warm = 0; warm < kWarmUpAnswers; ++warm) {
    if (!link.PipeExchange(stat).ok()) return state.SkipWithError("STAT got no answer");
  }

  Clock::duration answers{};
  Clock::duration floor{};
  for (auto _ : state) {
    const auto asked = Clock::now();
    const auto answer = link.PipeExchange(stat);
    const auto answered = Clock::now();
    if (!answer.ok() || answer.value().status.phase != vx::protocol::RunnerPhase::kStepRunning) {
      state.SkipWithError("STAT got no running answer");
      break;
    }
    benchmark::DoNotOptimize(answer.value().status.user_time);
    const auto floor_start = Clock::now();
    if (!echo.RoundTrip()) {
      state.SkipWithError("the echo child failed");
      break;
    }
    for (const std::string& file : files) ReadProcFile(file);
    const auto floor_end = Clock::now();
    answers += answered - asked;
    floor += floor_end - floor_start;
    state.SetIterationTime(std::chrono::duration<double>(answered - asked).count());
  }
  link.CloseSlot();
  const double floor_seconds = std::chrono::duration<double>(floor).count();
  state.counters["floor_us"] =
      benchmark::Counter(floor_seconds * 1e6, benchmark::Counter::kAvgIterations);
  if (floor_seconds > 0) {
    state.counters["vs_floor"] = std::chrono::duration<double>(answers).count() / floor_seconds;
  }
}
BENCHMARK(BM_RunnerStatusAnswer)->Arg(1)->Arg(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
