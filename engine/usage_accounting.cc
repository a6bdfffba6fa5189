/*
 * Works out a report's figures before any cell is written, so a refused report leaves both rows as
 * they were. The runner's CPU and I/O figures are cumulative and replace the step's cells, while
 * memory units grow from call to call and peak memory only rises. The task's CPU, I/O and unit
 * totals take a step in through its final report.
 */
#include "engine/usage_accounting.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "store/vb_convert.h"

namespace vx::engine {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::int64_t kTicksPerMilli = 10'000;  // FILETIME ticks are 100 ns

// The count of a non-negative fixed-point pipe value (count x kCountScale),
// half to even; a whole count divides exactly.
std::int64_t UnscaleCount(std::int64_t scaled) {
  std::int64_t whole = scaled / protocol::kCountScale;
  const std::int64_t twice_rest = 2 * (scaled % protocol::kCountScale);
  // Comparing twice the rest with the scale avoids fractions. At a scale of 10000, 25000 leaves a
  // rest of exactly half and stays at the even 2, while 35000 goes up to 4.
  if (twice_rest > protocol::kCountScale ||
      (twice_rest == protocol::kCountScale && whole % 2 != 0)) {
    ++whole;
  }
  return whole;
}

}  // namespace

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Only two operands of the same sign can overflow, so the sign of b alone tells which end was
  // passed.
  return b < 0 ? kInt64Min : kInt64Max;
}

std::int64_t RoundToCount(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = RoundHalfEven(value);
  // 2^63 itself does not fit; -2^63 does.
  if (rounded >= 0x1p63) return kInt64Max;
  // Both ends, infinities included, must be caught before the cast, which is undefined for a
  // double outside the int64 range.
  if (rounded <= -0x1p63) return kInt64Min;
  return static_cast<std::int64_t>(rounded);
}

std::int64_t WeighSystemUnits(std::int64_t cpu_seconds, std::int64_t io, std::int64_t mem_kb,
                              const PonderWeights& ponder) {
  return RoundToCount(static_cast<double>(cpu_seconds) * ponder[0] +
                      static_cast<double>(mem_kb) * ponder[1] +
                      static_cast<double>(io) * ponder[2]);
}

bool RecordStepUsage(QueueTables& tables, const PonderWeights& ponder, std::string_view task_key,
                     std::int32_t step_no, bool final, const protocol::PipeStatus& status) {
  if (status.user_time < 0 || status.kernel_time < 0 || status.io_count < 0 || status.mem_kb < 0) {
    return false;
  }
  StepRow step(tables, task_key, step_no);
  if (!step.Exists()) return false;

  // Each time loses its own sub-millisecond rest before the two are added.
  const std::int64_t cpu_ms =
      status.user_time / kTicksPerMilli + status.kernel_time / kTicksPerMilli;
  const std::int64_t io = UnscaleCount(status.io_count);
  // A figure that cannot be read counts as 0: this write replaces it.
  const std::int64_t peak = std::max(step.PeakMem().value_or(0), std::int64_t{status.mem_kb});
  const std::int64_t base = WeighSystemUnits(cpu_ms / kMillisPerSecond, io, 0, ponder);
  // Each call adds its own sample: at a memory weight of 0.001, three reports of 2000 KB bring the
  // cell to 6.
  const std::int64_t mem_units =
      SaturatingAdd(step.MemUnits().value_or(0), WeighSystemUnits(0, 0, status.mem_kb, ponder));
  const std::int64_t step_units = SaturatingAdd(base, mem_units);

  step.SetCpuMillis(cpu_ms);
  step.SetIo(io);
  step.SetPeakMem(peak);
  step.SetMemUnits(mem_units);
  step.SetUnits(step_units);

  TaskRow task(tables, task_key);
  if (!task.Exists()) return true;
  if (peak > task.PeakMem().value_or(0)) task.SetPeakMem(peak);
  if (final) {
    // These are additions, so a second final report for the same step would count it twice.
    task.SetCpuMillis(SaturatingAdd(task.CpuMillis().value_or(0), cpu_ms));
    task.SetIo(SaturatingAdd(task.Io().value_or(0), io));
    task.SetUnits(SaturatingAdd(task.Units().value_or(0), step_units));
  }
  return true;
}

}  // namespace vx::engine
