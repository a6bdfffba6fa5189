// The monitor tick: walks the task table from its last row to its first,
// polls the runner of every running task that is not held (usage, periodic
// diagnostics, the info file, the limits), ends a step when its runner has
// finished it (the next step or the end of the run, with its report, task
// log line, dependency release and repetition), ends the run of a held task
// whose runner has gone, and removes complete tasks that have stayed their
// time.
//
// The runners are asked before the walk, all at once: every polled task's
// runner gets its STAT, then every runner that has finished its step its
// "END ", each round awaited together for a round's wait at most. A runner
// that has not answered by then is left owing its answer and the tick goes
// on without it, asked again at the next tick; the hung rule of its link
// (LinkDeadlines) ends it only when it keeps on not answering. The walk
// then applies the answers row by row.
//
// Each row is handled on its own: a row whose cells cannot be read is logged
// once (until its fault changes) and the walk goes on, so one damaged task
// does not starve the others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_host.h"
#include "engine/engine_services.h"
#include "engine/row_faults.h"
#include "engine/run_next_step.h"
#include "engine/runner_link.h"
#include "engine/runner_slots.h"
#include "engine/running_cancel.h"
#include "platform/clock.h"
#include "protocol/pipe_records.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"

namespace vx::engine {

// The settings the monitor reads at every tick (section ServerSettings).
struct MonitorSettings {
  std::int64_t diag_c = 5000;  // ms between diagnostic requests
  std::int64_t tiqh = 1;       // hours a complete task stays in the queue
  std::int64_t tiqm = 0;       // minutes, added to tiqh
};
// The settings as the server's settings store holds them now; a value that
// is not a whole number gives its default.
MonitorSettings ReadMonitorSettings(const ServerSettings& settings);

// The monitor ticks between two diagnostic requests: diag_c / 5000 rounded
// down, held within the 16-bit tick counter (0 for a negative setting).
std::int32_t DiagTicksOf(std::int64_t diag_c);

// A command for the runner of a slot.
struct SlotCommand {
  int slot = 0;
  protocol::PipeCommand command;
};

// The runner links of the slots.
class RunnerLinks {
 public:
  virtual ~RunnerLinks() = default;
  // One command to the slot's runner and its answer.
  virtual LinkResult<Answer> Exchange(int slot, const protocol::PipeCommand& command) = 0;
  // Each command to its slot's runner (at most one per slot), all sent
  // before any answer is awaited and the answers awaited together for a
  // round's wait at most (RunnerLinkSet, AnswerWait::kRound): a runner that
  // has not answered by then gives kTimeout and owes its answer. The results
  // in the order of the commands.
  virtual std::vector<LinkResult<Answer>> ExchangeAll(std::span<const SlotCommand> commands) = 0;
  // How the slot's runner was lost (kHung when it was given up as hung,
  // kBroken when it ended or the slot holds none); nothing while it is
  // there. Looks without an exchange, for a held run that is not polled.
  virtual std::optional<LinkError> HowLost(int slot) = 0;
};

// What the monitor does with a running task's figures.
class RunWatch {
 public:
  virtual ~RunWatch() = default;
  // Accounts a runner's figures for the step (final: add to the task's totals).
  virtual void RecordStepUsage(std::string_view task_key, std::int32_t step_no, bool final,
                               const protocol::PipeStatus& status) = 0;
  // The task's DIAG exchange with its slot's runner, sent with the tick's
  // other commands before the walk: a failed one is logged.
  virtual void RequestDiagnostics(std::string_view task_key, int slot,
                                  const LinkResult<Answer>& answer) = 0;
  // The texts of the limits the running task has passed ("" for none).
  virtual std::string CheckTaskLimits(std::string_view task_key, int slot) = 0;
};

// The removal of a task whose time in the queue is over.
class TaskRemoval {
 public:
  virtual ~TaskRemoval() = default;
  // Removes the task with its old run folders.
  virtual void RemoveTask(std::string_view task_key) = 0;
};

// Where the monitor's settings come from.
class MonitorSettingsReader {
 public:
  virtual ~MonitorSettingsReader() = default;
  // The settings now.
  virtual MonitorSettings ReadMonitorSettings() const = 0;
};

// The settings in the server's settings store (ReadMonitorSettings).
class StoredMonitorSettings final : public MonitorSettingsReader {
 public:
  explicit StoredMonitorSettings(ServerSettings settings) : settings_(settings) {}
  MonitorSettings ReadMonitorSettings() const override;

 private:
  ServerSettings settings_;
};

// The work a monitor tick sets off; the server gives the runner links, the
// step start, the task reports, task control, the cancel and submission.
// None may be null.
struct MonitorServices {
  RunnerLinks* links = nullptr;
  RunWatch* watch = nullptr;
  RunningTaskEnd* running = nullptr;
  RunFollowUp* follow_up = nullptr;
  TaskRemoval* removal = nullptr;
  QueueSave* save = nullptr;
  QueueView* view = nullptr;
  const MonitorSettingsReader* settings = nullptr;
  ServerLog* log = nullptr;
};

// Everything a monitor tick works on; one per server.
struct MonitorContext {
  QueueTables& tables;
  RunnerSlots& slots;
  const Clock& clock;  // whole seconds
  RunEndServices run_end;
  MonitorServices services;
  // Ticks of the current diagnostic cycle (a 16-bit counter kept between ticks).
  std::int32_t diag_tick_count = 0;
  // True while a tick runs; a tick arriving meanwhile is skipped.
  bool in_tick = false;
  // The last fault logged per task, so that a fault that stays is logged once.
  RowFaults row_faults{};
};

// One monitor tick; see the file comment. The queue database is saved once
// when a run ended or a task was removed in the tick, the tree rebuilt when
// a task was polled or removed.
TickOutcome MonitorTick(MonitorContext& ctx);

}  // namespace vx::engine
