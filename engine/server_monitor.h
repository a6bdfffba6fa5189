// The monitor tick as a server binds it: the usage accounting, the
// diagnostics request and the limit check of a running task carried out over
// the server's tables, classes and runner links, beside the services the
// server gives. The server and the monitor benchmark both build their
// monitor here, so that the benchmark times what the server runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_services.h"
#include "engine/monitor_tick.h"
#include "engine/run_next_step.h"
#include "engine/runner_slots.h"
#include "engine/running_cancel.h"
#include "platform/clock.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"
#include "store/settings.h"

namespace vx::engine {

// What the monitor of a server works on, and the services it calls that
// the server carries out. Each must outlive the monitor.
struct ServerMonitorParts {
  QueueTables& tables;
  RunnerSlots& slots;
  const ResourceClasses& classes;  // read at every use: the options dialog changes them
  const Clock& clock;              // whole seconds
  ServerSettings settings;         // the monitor settings are read at every tick
  RunEndServices run_end;
  RunnerLinks* links = nullptr;
  RunningTaskEnd* running = nullptr;
  RunFollowUp* follow_up = nullptr;
  TaskRemoval* removal = nullptr;
  QueueSave* save = nullptr;
  QueueView* view = nullptr;
  ServerLog* log = nullptr;
};

class ServerMonitor final : private RunWatch {
 public:
  explicit ServerMonitor(const ServerMonitorParts& parts);
  ServerMonitor(const ServerMonitor&) = delete;
  ServerMonitor& operator=(const ServerMonitor&) = delete;

  // One monitor tick (MonitorTick); then the logged limit faults of tasks
  // that have left the queue are forgotten.
  TickOutcome Tick();
  // What the tick runs on, with the services bound.
  MonitorContext& context() { return ctx_; }

 private:
  // The real accounting of the step's figures into the task and step rows.
  void RecordStepUsage(std::string_view task_key, std::int32_t step_no, bool final,
                       const protocol::PipeStatus& status) override;
  // Logs a failed DIAG exchange of the task's runner.
  void RequestDiagnostics(std::string_view task_key, int slot,
                          const LinkResult<Answer>& answer) override;
  // The limit the task exceeds, "" for none; limit cells that cannot be
  // read are logged once while they stay the same.
  std::string CheckTaskLimits(std::string_view task_key, int slot) override;
  // Logs the limit cells of a running task that could not be read, once
  // while they stay the same; forgotten when they can be read again.
  void ReportUnreadableLimits(std::string_view task_key,
                              const std::vector<std::string>& unreadable);

  const ResourceClasses& classes_;
  StoredMonitorSettings settings_;
  MonitorContext ctx_;
  // The unreadable limit cells last logged per task.
  std::map<std::string, std::string, std::less<>> limit_faults_;
};

}  // namespace vx::engine
