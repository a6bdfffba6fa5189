// One dispatch tick over the busy queue (bench/busy_queue_fixture.h): the
// ageing of 100,000 queue priorities, the look for Ready tasks (there are
// none, and every slot is taken), and the schedule and dependency check of
// every Waiting task.
//
// Timed without the queue database save: no task becomes due, and only a
// task made Ready saves. The database writes into the fixture's throwaway
// data folder, and a run in which a save reached it fails, so a figure here
// never holds one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "bench/busy_queue_fixture.h"
#include "engine/dispatch_tick.h"

namespace {

using vx::bench::BusyQueue;
using vx::bench::kAllTasks;
using vx::engine::TickOutcome;

constexpr auto kTasks = vx::ListSelector::kTaskTable;

// The dispatch context of the busy queue; a step start would be a fault,
// since every slot is taken.
struct Dispatcher final : vx::engine::ThreadPause, vx::engine::RunStarter {
  explicit Dispatcher(BusyQueue& queue)
      : calendar(queue.clock, queue.log),
        control{.tables = queue.tables,
                .database = queue.database,
                .watcher = queue.host,
                .slots = queue.slots,
                .clock = queue.clock,
                .calendar = calendar,
                .services = {},
                .log = queue.Logger(),
                .pause = *this},
        ctx{.host = queue.host, .control = control, .starter = this, .log = &queue.Logger()} {}

  void Pause(std::chrono::milliseconds) override {}
  vx::VxResult<bool> RunFirstStep(std::string_view, int) override {
    ++starts;
    return false;
  }
  void LaunchPreparedStarts() override {}

  vx::NonWorkingDayCache calendar;
  vx::engine::TaskControlContext control;
  vx::engine::DispatchContext ctx;
  int starts = 0;
};

// Why the timed ticks do not show a save-free tick over the queue ("" when
// they do).
std::string Fault(const BusyQueue& queue, const Dispatcher& dispatcher, TickOutcome outcome) {
  if (outcome != TickOutcome::kRan) return "the tick did not run to its end";
  if (!queue.logged.empty()) return "the engine logged: " + queue.logged.front();
  if (dispatcher.starts != 0) return "a step start was asked for with every slot taken";
  if (queue.Saved()) return "a tick saved the queue database";
  return "";
}

void ReportPerTask(benchmark::State& state) {
  state.counters["per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kAllTasks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A tick like every tick after the first: the schedules were computed once,
// and the checks that found a task not due are remembered.
void BM_DispatchTick(benchmark::State& state) {
  BusyQueue& queue = vx::bench::SharedBusyQueue();
  Dispatcher dispatcher(queue);
  vx::engine::DispatchTick(dispatcher.ctx);
  queue.ForgetSaves();
  TickOutcome outcome = TickOutcome::kRan;
  for (auto _ : state) {
    outcome = vx::engine::DispatchTick(dispatcher.ctx);
    if (outcome != TickOutcome::kRan) break;
  }
  if (std::string fault = Fault(queue, dispatcher, outcome); !fault.empty()) {
    return state.SkipWithError(fault.c_str());
  }
  ReportPerTask(state);
}
BENCHMARK(BM_DispatchTick)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The first tick after a queue load, which computes every schedule: the
// schedule cells are given back their submitted values before each tick.
void BM_DispatchFirstTickAfterLoad(benchmark::State& state) {
  BusyQueue& queue = vx::bench::SharedBusyQueue();
  Dispatcher dispatcher(queue);
  queue.ForgetSaves();
  TickOutcome outcome = TickOutcome::kRan;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& [key, sch_time] : queue.submitted_schedules) {
      queue.tables.SetListValue(kTasks, key, "CurRepeat", "0");
      queue.tables.SetListValue(kTasks, key, "SchTime", sch_time);
      queue.tables.SetListValue(kTasks, key, "NIzv", "");
    }
    state.ResumeTiming();
    outcome = vx::engine::DispatchTick(dispatcher.ctx);
    if (outcome != TickOutcome::kRan) break;
  }
  if (std::string fault = Fault(queue, dispatcher, outcome); !fault.empty()) {
    return state.SkipWithError(fault.c_str());
  }
  ReportPerTask(state);
}
BENCHMARK(BM_DispatchFirstTickAfterLoad)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
