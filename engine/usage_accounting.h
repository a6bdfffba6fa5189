// Turns what a job runner reports about a running step into the queue's usage
// figures: the step's CPU time, I/O count, peak memory and system units in its
// step row, and at the end of the step the task's totals.
//
// Every figure is kept in 64 bits and saturates instead of wrapping: a long
// step on a large machine passes 2^31 memory units within the hour, and a
// figure that wrapped or fell back to 0 would switch its limit off. The cells
// are text, so wider numbers simply carry more digits.
//
// The memory part of a step's units is memory KB times its weight summed over
// the monitor's samples, so a tick that comes late charges less for that
// interval; the CPU and I/O parts follow the runner's cumulative figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/pipe_records.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"
#include "store/task_rows.h"

namespace vx::engine {

// a + b, held at the int64 end it would pass.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);

// The value rounded half to even, held at the int64 ends; 0 for NaN.
std::int64_t RoundToCount(double value);

// cpu·w0 + mem·w1 + io·w2 rounded half to even, held at the int64 ends
// rather than dropped to 0 when it leaves 32 bits; 0 for a weight that makes
// it undefined (an infinite weight times 0).
std::int64_t WeighSystemUnits(std::int64_t cpu_seconds, std::int64_t io, std::int64_t mem_kb,
                              const PonderWeights& ponder);

// Accounts one status report of the runner for the step into its step row
// (STCPU, SIO, SPeakMem, SSMem, SUnits) and the task's PeakMem; with `final`
// also adds the step's CPU time, I/O count and units to the task's TCPU, IO
// and Units. The I/O count is taken out of its x10000 pipe scale first.
// Cells that cannot be read count as 0 and are overwritten. False, nothing
// written, for a negative time, I/O count or memory figure, or a missing step
// row; a missing task row leaves the task's figures alone.
bool RecordStepUsage(QueueTables& tables, const PonderWeights& ponder, std::string_view task_key,
                     std::int32_t step_no, bool final, const protocol::PipeStatus& status);

}  // namespace vx::engine
