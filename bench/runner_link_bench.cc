// A runner's start up to its "Started " reply and one STAT exchange, each
// beside what the system gives at best: posix_spawn of /bin/true, and a bare
// round trip of the same byte counts over two pipes to another process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>

#include "engine/runner_link.h"
#include "protocol/pipe_records.h"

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

}  // namespace
