// One dispatch tick over the busy queue (bench/busy_queue_fixture.h): the
// ageing of 100,000 queue priorities, the look for Ready tasks (there are
// none, and every slot is taken), and the schedule and dependency check of
// every Waiting task.
//
// BM_DispatchTick and BM_DispatchFirstTickAfterLoad are timed without the
// queue database save: no task becomes due, and only a tick that made a
// task Ready saves. The database writes into the fixture's throwaway data
// folder, and a run in which a save reached it fails, so their figures never
// hold one. BM_DispatchTickReleasing times the tick that makes many tasks
// Ready, with its save, beside the writes of those releases done alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/busy_queue_fixture.h"
#include "engine/dispatch_tick.h"
#include "engine/task_reports.h"
#include "platform/queue_fs.h"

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

// Waiting tasks of the busy queue that the benchmark makes due: tasks of a
// single run, spread evenly over the table, their run folders below a
// throwaway queue root with their RF cells pointed there, and the task
// reports writing into them. Every cell changed is given back at the end,
// so that the other benchmarks meet the busy queue as it was.
class DueTasks {
 public:
  DueTasks(BusyQueue& queue, int count) : queue_(queue) {
    const std::string root = queue.folder.data() + "release-queue";
    std::filesystem::create_directories(root);
    if (!vx::QueueFs::Open(root, &fs_).ok()) std::abort();
    // The single runs are every third task; the running ones are skipped.
    const int single_runs = vx::bench::kAllTasks / 3;
    const int step = std::max(1, single_runs / count);
    for (int number = 3; number <= vx::bench::kAllTasks && static_cast<int>(keys_.size()) < count;
         number += 3 * step) {
      if (vx::bench::SlotOfTask(number) != 0) continue;
      const std::string name = vx::bench::TaskName(number);
      const std::string key = vx::testing::SampleTaskKey(number, name);
      const std::string rel = "$LOCALS$/alice/" + name + "/" + key.substr(0, 6);
      if (!fs_.MakeFolders(rel, 0770).ok()) std::abort();
      kept_.push_back({Cell(key, "RF"), Cell(key, "SchTime"), Cell(key, "CurRepeat"),
                       Cell(key, "NIzv"), Cell(key, "RepCnt")});
      Set(key, "RF", root + "/" + rel);
      keys_.push_back(key);
    }
    reports_ = std::make_unique<vx::engine::TaskReports>(fs_, queue.tables, queue.classes,
                                                         queue.slots, queue.clock, queue.Logger());
  }
  ~DueTasks() {
    for (std::size_t n = 0; n < keys_.size(); ++n) {
      const Kept& kept = kept_[n];
      Set(keys_[n], "Status", std::string(vx::kStatusWaiting));
      Set(keys_[n], "RF", kept.rf);
      Set(keys_[n], "SchTime", kept.sch_time);
      Set(keys_[n], "CurRepeat", kept.cur_repeat);
      Set(keys_[n], "NIzv", kept.nizv);
      Set(keys_[n], "RepCnt", kept.rep_cnt);
    }
    queue_.ForgetSaves();
  }
  DueTasks(const DueTasks&) = delete;
  DueTasks& operator=(const DueTasks&) = delete;

  // Makes every task waiting and due since a minute, as a submitted task
  // whose time has come.
  void MakeDue() {
    const std::string due = vx::FormatDateTime(vx::bench::BusyQueueNow() - std::chrono::minutes{1});
    for (const std::string& key : keys_) {
      Set(key, "Status", std::string(vx::kStatusWaiting));
      Set(key, "SchTime", due);
      Set(key, "CurRepeat", "0");
      Set(key, "NIzv", "");
    }
  }
  // How many of the tasks are Ready.
  int ReadyCount() const {
    int ready = 0;
    for (const std::string& key : keys_) ready += Cell(key, "Status") == vx::kStatusReady ? 1 : 0;
    return ready;
  }

  const std::vector<std::string>& keys() const { return keys_; }
  vx::engine::TaskReports& reports() { return *reports_; }

 private:
  // The cells of a task that the benchmark changes, as they were.
  struct Kept {
    std::string rf, sch_time, cur_repeat, nizv, rep_cnt;
  };
  std::string Cell(const std::string& key, const char* column) const {
    return queue_.tables.GetListValue(kTasks, key, column);
  }
  void Set(const std::string& key, const char* column, std::string value) {
    queue_.tables.SetListValue(kTasks, key, column, std::move(value));
  }

  BusyQueue& queue_;
  vx::QueueFs fs_;
  std::vector<std::string> keys_;
  std::vector<Kept> kept_;
  std::unique_ptr<vx::engine::TaskReports> reports_;
};

// A tick that makes range(0) waiting tasks of the busy queue Ready: their
// schedule checks, status changes, Info.vxi rewrites and "Ready" report
// blocks, and the queue database save. In the same iteration, untimed, the
// baseline: the same Info.vxi and report writes of the same tasks called one
// after another, then one save. Counters: baseline_ms, and vs_baseline
// (tick ÷ baseline).
void BM_DispatchTickReleasing(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BusyQueue& queue = vx::bench::SharedBusyQueue();
  DueTasks due(queue, static_cast<int>(state.range(0)));
  Dispatcher dispatcher(queue);
  dispatcher.control.services.info = &due.reports();
  dispatcher.control.services.reports = &due.reports();
  Clock::duration ticks{};
  Clock::duration baselines{};
  for (auto _ : state) {
    due.MakeDue();
    const Clock::time_point tick_began = Clock::now();
    const TickOutcome outcome = vx::engine::DispatchTick(dispatcher.ctx);
    const Clock::duration tick = Clock::now() - tick_began;
    state.SetIterationTime(std::chrono::duration<double>(tick).count());
    ticks += tick;
    if (outcome != TickOutcome::kRan || due.ReadyCount() != static_cast<int>(due.keys().size())) {
      return state.SkipWithError("the tick did not make every due task Ready");
    }
    const Clock::time_point baseline_began = Clock::now();
    for (const std::string& key : due.keys()) {
      (void)due.reports().WriteTaskInfoFile(key);
      due.reports().WriteRunEvent(key, vx::engine::kEventReady, "", 0, -1);
    }
    if (!queue.database.SaveQueueDatabase()) return state.SkipWithError("the save failed");
    baselines += Clock::now() - baseline_began;
  }
  if (!queue.logged.empty()) {
    return state.SkipWithError(("the engine logged: " + queue.logged.front()).c_str());
  }
  if (dispatcher.starts != 0) return state.SkipWithError("a step start was asked for");
  const double baseline_ms = std::chrono::duration<double, std::milli>(baselines).count();
  state.counters["released"] = static_cast<double>(due.keys().size());
  state.counters["baseline_ms"] = baseline_ms / static_cast<double>(state.iterations());
  state.counters["vs_baseline"] =
      std::chrono::duration<double, std::milli>(ticks).count() / baseline_ms;
}
BENCHMARK(BM_DispatchTickReleasing)
    ->Arg(10)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
