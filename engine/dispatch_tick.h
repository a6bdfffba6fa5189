// The dispatch tick: each tick ages the priorities of queued tasks, starts
// Ready tasks by descending queue priority while runner slots allow, and
// turns Waiting tasks whose schedule and dependency allow it into Ready
// ones. The queue is "started" exactly while the dispatch timer ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/engine_host.h"
#include "engine/row_faults.h"
#include "engine/task_control.h"
#include "store/vx_result.h"

namespace vx::engine {

// Time between two dispatch ticks while the queue is started.
inline constexpr std::chrono::milliseconds kDispatchInterval{5000};
// A priority above this starts over low, so that ageing never overflows.
inline constexpr std::int64_t kAgeingCeiling = 2000000000;

// The start of the runs of Ready tasks.
class RunStarter {
 public:
  virtual ~RunStarter() = default;
  // Starts the first step of a Ready task in the free slot found for it
  // (not yet claimed); true when a step was started, or the fault that
  // stopped the start.
  virtual VxResult<bool> RunFirstStep(std::string_view task_key, int slot) = 0;
  // Called once the tick has picked its starts, also when picking failed:
  // starts the runs that RunFirstStep only prepared, so in a tick without a
  // call of RunFirstStep it does nothing.
  virtual void LaunchPreparedStarts() = 0;
};

// Everything a dispatch tick works on; one per server.
struct DispatchContext {
  EngineHost& host;
  // The tables, slots, clock and schedule checks of the queue.
  TaskControlContext& control;
  RunStarter* starter = nullptr;  // may not be null
  // Where a failed tick is reported (the server log); may not be null.
  ServerLog* log = nullptr;
  // True while a tick runs; a tick arriving meanwhile is skipped.
  bool in_tick = false;
  // Set while the server is closing: the ticks start no task, so that the
  // runs the shutdown stops are all there are; ageing and the release of
  // Waiting tasks go on.
  bool starts_held = false;
  // The report of the last failed tick, so that a fault that stays is
  // logged once rather than on every tick; cleared by a tick that succeeds.
  std::string last_failure{};
  // The last fault logged per task whose start or release failed, so that a
  // fault that stays is logged once; forgotten once the task's turn passes
  // without it.
  RowFaults row_faults{};
};

// Starts (true) or stops (false) the queue: switches the dispatch timer and
// announces the queue's new state (for its commands and the status bar).
// Running tasks, the monitor and the input scan go on either way.
void QSS(DispatchContext& ctx, bool start);

// True while the queue is started.
bool QueueStarted(const DispatchContext& ctx);

// One dispatch tick: ageing, the start of Ready tasks (none while
// starts_held), the release of Waiting ones, one queue database save when a
// task became Ready, and a tree rebuild when a task started or became Ready.
// Ready tasks start by descending priority as a table sorted on "Queue
// Priority" would list them, equal priorities in the table's order; the
// table's own order and sort state are left alone. Errors are logged
// ("Error occurred while checking queue."): one in the start or release of
// a task only passes that task over, so that one damaged task does not
// starve the others; any other ends the tick.
TickOutcome DispatchTick(DispatchContext& ctx);

// The priority after one tick of ageing: p + 1, and 2 for a p above
// kAgeingCeiling.
std::int64_t AgedPriority(std::int64_t priority);

}  // namespace vx::engine
