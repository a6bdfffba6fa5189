/*
 * Binds the monitor tick to one server: the constructor fills the context that MonitorTick works
 * on and names this object as its watch. During a tick, control can come back through the private
 * overrides, which pass usage and limit questions to free functions over the same tables and log
 * failures. limit_faults_ carries over from tick to tick what was last logged per task, so that a
 * lasting fault does not fill the log.
 */
#include "engine/server_monitor.h"

#include <exception>
#include <utility>

#include "engine/step_start.h"
#include "engine/usage_accounting.h"
#include "engine/usage_limits.h"
#include "protocol/pipe_records.h"
#include "store/task_rows.h"
#include "store/vx_error.h"

namespace vx::engine {

// The context stores this and the address of settings_, so the monitor has to stay where it was
// built. The settings reader is made from parts.settings, while the tables, slots, classes and
// clock are held by reference.
ServerMonitor::ServerMonitor(const ServerMonitorParts& parts)
    : classes_(parts.classes),
      settings_(parts.settings),
      ctx_{.tables = parts.tables,
           .slots = parts.slots,
           .clock = parts.clock,
           .run_end = parts.run_end,
           .services = {.links = parts.links,
                        .watch = this,
                        .running = parts.running,
                        .follow_up = parts.follow_up,
                        .removal = parts.removal,
                        .save = parts.save,
                        .view = parts.view,
                        .settings = &settings_,
                        .log = parts.log}} {}

TickOutcome ServerMonitor::Tick() {
  const TickOutcome outcome = MonitorTick(ctx_);
  // Without this the map would keep an entry for each faulty task that ended before its cells
  // became readable.
  std::erase_if(limit_faults_,
                [this](const auto& fault) { return !ctx_.tables.TaskTable().HasRow(fault.first); });
  return outcome;
}

// The engine:: prefix picks the free function; the bare name would find this member again. Its
// result is dropped.
void ServerMonitor::RecordStepUsage(std::string_view task_key, std::int32_t step_no, bool final,
                                    const protocol::PipeStatus& status) {
  (void)engine::RecordStepUsage(ctx_.tables, classes_.weights, task_key, step_no, final, status);
}

void ServerMonitor::RequestDiagnostics(std::string_view /*task_key*/, int slot,
                                       const LinkResult<Answer>& answer) {
  if (answer.ok()) return;
  ctx_.services.log->Log("Error occurred while running diagnostic!\nRunner of slot " +
                         std::to_string(slot) + ": " + DescribeLinkError(answer.error()));
}

std::string ServerMonitor::CheckTaskLimits(std::string_view task_key, int slot) {
  LimitCheck check = engine::CheckTaskLimits(ctx_.tables, classes_, ctx_.slots.cancel_state(slot),
                                             task_key, ctx_.clock.Now());
  ReportUnreadableLimits(task_key, check.unreadable);
  return check.exceeded;
}

void ServerMonitor::ReportUnreadableLimits(std::string_view task_key,
                                           const std::vector<std::string>& unreadable) {
  const auto known = limit_faults_.find(task_key);
  if (unreadable.empty()) {
    // With the record gone, the same fault is logged anew if it comes back.
    if (known != limit_faults_.end()) limit_faults_.erase(known);
    return;
  }
  // Two unreadable cells A and B give "A, B". This joined text is also what the next check
  // compares, so a changed set or order of cells is logged again.
  std::string cells;
  for (const std::string& cell : unreadable) cells += (cells.empty() ? "" : ", ") + cell;
  if (known != limit_faults_.end() && known->second == cells) return;
  ctx_.services.log->Log("Error occurred while checking the limits of the task (" +
                         std::string(task_key) +
                         ")!\nThe task runs unlimited while these cells cannot be read: " + cells);
  // Moving cells comes last because the log line above still reads it.
  limit_faults_.insert_or_assign(std::string(task_key), std::move(cells));
}

}  // namespace vx::engine
