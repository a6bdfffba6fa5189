// One monitor tick over the busy queue (bench/busy_queue_fixture.h), with the
// monitor bound as the server binds it (ServerMonitor): the walk from the
// last of its 100,030 rows to the first, the removal check of every row, and
// for each of the 30 running tasks a status exchange, the usage accounting,
// the diagnostic request and the limit check.
//
// The runners are a fake: every status poll is answered at once with a
// running step's status whose figures grow from poll to poll, and every
// diagnostic request with an empty answer. The Info.vxi rewrite
// each running task gets every tick (with the default DiagC of 5000 ms) is
// timed both ways: as a no-op, and written for real into run folders of a
// throwaway queue root. No run ends, so the tick neither saves the queue
// database nor calls any hook of a step end; a call of one fails the run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/busy_queue_fixture.h"
#include "engine/monitor_tick.h"
#include "engine/server_monitor.h"
#include "engine/task_reports.h"
#include "platform/queue_fs.h"

namespace {

using vx::bench::BusyQueue;
using vx::bench::kAllTasks;
using vx::bench::kRunningTasks;
using vx::engine::TickOutcome;

// What a runner whose step runs reports at its n-th poll: a second of
// kernel time and four of user time, 1000 I/O operations more each poll.
vx::protocol::PipeStatus RunningStepStatus(std::int64_t n) {
  constexpr std::int64_t kSecond = 10'000'000;  // 100-ns units
  vx::protocol::PipeStatus status;
  status.start_time = 133'540'000'000'000'000;
  status.kernel_time = n * kSecond;
  status.user_time = 4 * n * kSecond;
  status.peak_mem_kb = 250'000;
  status.mem_kb = 200'000;
  status.io_count = n * 1000 * vx::protocol::kCountScale;
  status.status_text = "Running ";
  status.run_mark = "R";
  status.started = 1;
  status.phase = vx::protocol::RunnerPhase::kStepRunning;
  return status;
}

// The run folders of the running tasks below a throwaway queue root, their
// RF cells pointed there, and the task reports writing into them.
class RunFolders {
 public:
  explicit RunFolders(BusyQueue& queue) {
    const std::string root = queue.folder.data() + "monitor-queue";
    std::filesystem::create_directories(root);
    if (!vx::QueueFs::Open(root, &fs_).ok()) std::abort();
    for (int slot = 1; slot <= kRunningTasks; ++slot) {
      const std::string& key = queue.running_keys[static_cast<std::size_t>(slot)];
      const std::string name(queue.tables.TaskTable().RowText(key));
      const std::string rel = "$LOCALS$/alice/" + name + "/" + key.substr(0, 6);
      if (!fs_.MakeFolders(rel, 0770).ok()) std::abort();
      queue.tables.SetListValue(vx::ListSelector::kTaskTable, key, "RF", root + "/" + rel);
    }
    reports_ = std::make_unique<vx::engine::TaskReports>(fs_, queue.tables, queue.classes,
                                                         queue.slots, queue.clock, queue.Logger());
  }
  vx::engine::TaskReports& reports() { return *reports_; }

 private:
  vx::QueueFs fs_;
  std::unique_ptr<vx::engine::TaskReports> reports_;
};

// The monitor of the busy queue, bound as the server binds its own
// (ServerMonitor: the real usage accounting, diagnostics request and limit
// check), over fake runners and fakes of the services a running step that
// stays running never calls.
struct Monitor final : vx::engine::RunnerLinks,
                       vx::engine::RunningTaskEnd,
                       vx::engine::RunFollowUp,
                       vx::engine::TaskRemoval,
                       vx::engine::QueueSave,
                       vx::engine::QueueView,
                       vx::engine::RunReports,
                       vx::engine::TaskStatusChange,
                       vx::engine::RunRecords,
                       vx::engine::TaskInfoFile {
  Monitor(BusyQueue& queue_in, vx::engine::TaskReports* reports_in)
      : queue(queue_in),
        reports(reports_in),
        server_monitor({.tables = queue.tables,
                        .slots = queue.slots,
                        .classes = queue.classes,
                        .clock = queue.clock,
                        .settings = queue.folder.server_settings(),
                        .run_end = {.reports = this, .status = this, .records = this, .info = this},
                        .links = this,
                        .running = this,
                        .follow_up = this,
                        .removal = this,
                        .save = this,
                        .view = this,
                        .log = &queue.Logger()}) {}

  // The fake runners: a status poll is answered at once with a running
  // step's status; a diagnostics request is noted.
  vx::engine::LinkResult<vx::engine::Answer> Exchange(
      int slot, const vx::protocol::PipeCommand& command) override {
    vx::engine::Answer answer;
    if (command.cmd == vx::protocol::kCommandDiag) {
      ++diagnostics;
    } else {
      answer.status = RunningStepStatus(++polls[static_cast<std::size_t>(slot)]);
    }
    return vx::engine::LinkResult<vx::engine::Answer>(std::move(answer));
  }
  std::vector<vx::engine::LinkResult<vx::engine::Answer>> ExchangeAll(
      std::span<const vx::engine::SlotCommand> commands) override {
    std::vector<vx::engine::LinkResult<vx::engine::Answer>> results;
    for (const vx::engine::SlotCommand& command : commands) {
      results.push_back(Exchange(command.slot, command.command));
    }
    return results;
  }
  std::optional<vx::engine::LinkError> HowLost(int) override {
    Never("runner_lost");
    return std::nullopt;
  }
  bool WriteTaskInfoFile(std::string_view key) override {
    ++info_files;
    if (reports != nullptr) reports->WriteTaskInfoFile(key);
    return true;
  }
  void LoadTree() override { queue.host.QueueChanged(vx::engine::QueueChange::kTaskList); }
  // A running step that stays running calls none of these.
  bool KillRunningTask(std::string_view) override { return Never("kill_running_task"); }
  bool StopRunningTask(std::string_view) override { return Never("stop_running_task"); }
  void AbandonRunner(std::string_view, int, vx::engine::LinkError) override {
    Never("abandon_runner");
  }
  void WriteRunEvent(std::string_view, std::string_view, std::string_view, std::int32_t,
                     int) override {
    Never("write_report");
  }
  void CopySlotFileToReport(int, std::string_view) override { Never("copy_slot_file_to_report"); }
  void CloseActiveReport(int) override { Never("close_active_report"); }
  void MarkDependencyDone(std::string_view) override { Never("mark_dependency_done"); }
  void AppendTaskLog(std::string_view) override { Never("append_task_log"); }
  vx::VxResult<std::string> CloneTaskEntry(std::string_view) override {
    Never("clone_task_entry");
    return vx::VxError(vx::kErrDeviceIo, "CloneTaskEntry", "not expected here");
  }
  void RemoveTask(std::string_view) override { Never("remove_task"); }
  bool SaveQueueDatabase() override { return Never("save_queue_database"); }
  vx::VxResult<vx::engine::NextStepResult> RunLaterStep(std::string_view, int) override {
    Never("run_next_step");
    return vx::engine::NextStepResult::kNoStep;
  }
  bool ChangeTaskStatus(std::string_view, std::string_view, std::string_view) override {
    return Never("change_task_status");
  }
  // Notes a call that a running step that stays running never makes.
  bool Never(const char* service) {
    unexpected.emplace_back(service);
    return false;
  }

  BusyQueue& queue;
  vx::engine::TaskReports* reports;
  std::vector<std::int64_t> polls = std::vector<std::int64_t>(kRunningTasks + 1);
  std::int64_t diagnostics = 0;
  std::int64_t info_files = 0;
  std::vector<std::string> unexpected;
  // Last: its services are the members above.
  vx::engine::ServerMonitor server_monitor;
};

// Why the timed ticks do not show the intended tick ("" when they do).
std::string Fault(const BusyQueue& queue, const Monitor& monitor, TickOutcome outcome,
                  std::int64_t ticks) {
  if (outcome != TickOutcome::kRan) return "the tick did not run to its end";
  if (!queue.logged.empty()) return "the engine logged: " + queue.logged.front();
  if (!monitor.unexpected.empty())
    return "a step end hook was called: " + monitor.unexpected.front();
  for (int slot = 1; slot <= kRunningTasks; ++slot) {
    if (monitor.polls[static_cast<std::size_t>(slot)] != ticks)
      return "a running task was not polled";
  }
  return "";
}

void BM_MonitorTick(benchmark::State& state, bool write_info_files) {
  BusyQueue& queue = vx::bench::SharedBusyQueue();
  std::unique_ptr<RunFolders> folders;
  if (write_info_files) folders = std::make_unique<RunFolders>(queue);
  Monitor monitor(queue, folders ? &folders->reports() : nullptr);
  TickOutcome outcome = TickOutcome::kRan;
  std::int64_t ticks = 0;
  for (auto _ : state) {
    outcome = monitor.server_monitor.Tick();
    ++ticks;
    if (outcome != TickOutcome::kRan) break;
  }
  if (std::string fault = Fault(queue, monitor, outcome, ticks); !fault.empty()) {
    return state.SkipWithError(fault.c_str());
  }
  state.counters["per_task"] =
      benchmark::Counter(static_cast<double>(ticks) * kAllTasks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["info_files_per_tick"] = static_cast<double>(monitor.info_files) / ticks;
}
BENCHMARK_CAPTURE(BM_MonitorTick, info_file_noop, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_MonitorTick, info_file_written, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
