// Decides whether a running task has gone past a limit: its own maximum
// running time and the limits of its resource class, or, once the task is
// cancelled, the allowance of its cleanup steps. Also sets that allowance up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runner_slots.h"
#include "platform/clock.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"

namespace vx::engine {

// What a limit check found.
struct LimitCheck {
  // The texts of all exceeded limits, each framed by CR LF before and after,
  // in check order; "" when none is exceeded or a cell could not be read.
  std::string exceeded;
  // The cells that could not be read, so that the caller can log them once;
  // any of them keeps the task unlimited for this check.
  std::vector<std::string> unreadable;
};

// The limits of the running task against its figures and `now`. For a slot
// whose cancel state is cancelling only the cleanup allowance is checked,
// otherwise the task's MaxRunTime, then the class's MAXTIME, CPU, MEM and
// unit limit. Comparisons are strict. Nothing is exceeded when the task row
// or its current step row does not exist.
LimitCheck CheckTaskLimits(const QueueTables& tables, const ResourceClasses& classes,
                           const CancelState& cancel, std::string_view task_key, DateTime now);

// The cancel state for the task's cleanup steps from `now`: cancelling, a
// deadline Ponder(4) seconds on and a unit limit of the task's Units plus
// Ponder(3), both weights rounded half to even and both held at their ends.
CancelState CleanupAllowance(const QueueTables& tables, const PonderWeights& ponder,
                             std::string_view task_key, DateTime now);

// The unit limit of a class: its CPU, IO and MEM weighted in 64 bits; 0 for
// no limit. The stored 32-bit ClassUnits reads 0, no limit at all, for a
// class whose weighting leaves 32 bits.
std::int64_t ClassUnitLimit(const ResourceClass& entry, const PonderWeights& ponder);

}  // namespace vx::engine
