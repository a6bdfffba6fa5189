#include "engine/usage_accounting.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "store/value_formats.h"
#include "store/vb_convert.h"

namespace vx::engine {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::int64_t kMillisPerMinute = 60 * kMillisPerSecond;
constexpr std::int64_t kMillisPerHour = 60 * kMillisPerMinute;
constexpr std::int64_t kMillisPerDay = 24 * kMillisPerHour;
constexpr std::int64_t kTicksPerMilli = 10'000;  // FILETIME ticks are 100 ns

constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;

// Digits of the I/O count cells, the memory and unit cells.
constexpr int kCountDigits = 14;
constexpr int kFigureDigits = 9;

// a * b, held at the int64 end it would pass.
std::int64_t SaturatingMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
}

// The count of a non-negative fixed-point pipe value (count x kCountScale),
// half to even; a whole count divides exactly.
std::int64_t UnscaleCount(std::int64_t scaled) {
  std::int64_t whole = scaled / protocol::kCountScale;
  const std::int64_t twice_rest = 2 * (scaled % protocol::kCountScale);
  if (twice_rest > protocol::kCountScale ||
      (twice_rest == protocol::kCountScale && whole % 2 != 0)) {
    ++whole;
  }
  return whole;
}

// A cell read as a count, 0 when it cannot be read: the next write replaces it.
std::int64_t CountCell(const QueueTables& tables, ListSelector list, std::string_view key,
                       std::string_view column) {
  return ParseCount(tables.GetListValue(list, key, column)).value_or(0);
}

// A CPU time cell in milliseconds, 0 when it cannot be read.
std::int64_t CpuCell(const QueueTables& tables, ListSelector list, std::string_view key,
                     std::string_view column) {
  return ParseCpuMillis(tables.GetListValue(list, key, column)).value_or(0);
}

}  // namespace

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? kInt64Min : kInt64Max;
}

std::int64_t RoundToCount(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = RoundHalfEven(value);
  // 2^63 itself does not fit; -2^63 does.
  if (rounded >= 0x1p63) return kInt64Max;
  if (rounded <= -0x1p63) return kInt64Min;
  return static_cast<std::int64_t>(rounded);
}

std::int64_t WeighSystemUnits(std::int64_t cpu_seconds, std::int64_t io, std::int64_t mem_kb,
                              const PonderWeights& ponder) {
  return RoundToCount(static_cast<double>(cpu_seconds) * ponder[0] +
                      static_cast<double>(mem_kb) * ponder[1] +
                      static_cast<double>(io) * ponder[2]);
}

std::optional<std::int64_t> ParseCount(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return negative ? kInt64Min : kInt64Max;
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string FormatCpuMillis(std::int64_t millis) {
  if (millis < 0) millis = 0;
  return std::to_string(millis / kMillisPerDay) + ":" +
         FormatZeroPadded(millis % kMillisPerDay / kMillisPerHour, 2) + ":" +
         FormatZeroPadded(millis % kMillisPerHour / kMillisPerMinute, 2) + ":" +
         FormatZeroPadded(millis % kMillisPerMinute / kMillisPerSecond, 2) + ":" +
         FormatZeroPadded(millis % kMillisPerSecond, 3);
}

std::optional<std::int64_t> ParseCpuMillis(std::string_view text) {
  static constexpr std::int64_t kScales[] = {kMillisPerDay, kMillisPerHour, kMillisPerMinute,
                                             kMillisPerSecond, 1};
  std::int64_t total = 0;
  for (std::int64_t scale : kScales) {
    const std::size_t colon = scale == 1 ? text.size() : text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> piece = ParseCount(text.substr(0, colon));
    if (!piece || *piece < 0) return std::nullopt;
    total = SaturatingAdd(total, SaturatingMultiply(*piece, scale));
    text.remove_prefix(std::min(colon + 1, text.size()));
  }
  return total;
}

std::string StepRowKey(std::string_view task_key, std::int64_t step_no) {
  return std::string(task_key) + "-Step" + std::to_string(step_no);
}

bool RecordStepUsage(QueueTables& tables, const PonderWeights& ponder, std::string_view task_key,
                     std::int32_t step_no, bool final, const protocol::PipeStatus& status) {
  if (status.user_time < 0 || status.kernel_time < 0 || status.io_count < 0 ||
      status.mem_kb < 0) {
    return false;
  }
  const std::string step_key = StepRowKey(task_key, step_no);
  if (!tables.ItemExists(kSteps, step_key)) return false;

  // Each time loses its own sub-millisecond rest before the two are added.
  const std::int64_t cpu_ms =
      status.user_time / kTicksPerMilli + status.kernel_time / kTicksPerMilli;
  const std::int64_t io = UnscaleCount(status.io_count);
  const std::int64_t peak = std::max(CountCell(tables, kSteps, step_key, "SPeakMem"),
                                     std::int64_t{status.mem_kb});
  const std::int64_t base = WeighSystemUnits(cpu_ms / kMillisPerSecond, io, 0, ponder);
  const std::int64_t mem_units =
      SaturatingAdd(CountCell(tables, kSteps, step_key, "SSMem"),
                    WeighSystemUnits(0, 0, status.mem_kb, ponder));
  const std::int64_t step_units = SaturatingAdd(base, mem_units);

  tables.SetListValue(kSteps, step_key, "STCPU", FormatCpuMillis(cpu_ms));
  tables.SetListValue(kSteps, step_key, "SIO", FormatZeroPadded(io, kCountDigits));
  tables.SetListValue(kSteps, step_key, "SPeakMem", FormatZeroPadded(peak, kFigureDigits));
  tables.SetListValue(kSteps, step_key, "SSMem", std::to_string(mem_units));
  tables.SetListValue(kSteps, step_key, "SUnits", FormatZeroPadded(step_units, kFigureDigits));

  if (!tables.ItemExists(kTasks, task_key)) return true;
  if (peak > CountCell(tables, kTasks, task_key, "PeakMem")) {
    tables.SetListValue(kTasks, task_key, "PeakMem", FormatZeroPadded(peak, kFigureDigits));
  }
  if (final) {
    const std::int64_t task_cpu = SaturatingAdd(CpuCell(tables, kTasks, task_key, "TCPU"), cpu_ms);
    const std::int64_t task_io = SaturatingAdd(CountCell(tables, kTasks, task_key, "IO"), io);
    const std::int64_t task_units =
        SaturatingAdd(CountCell(tables, kTasks, task_key, "Units"), step_units);
    tables.SetListValue(kTasks, task_key, "TCPU", FormatCpuMillis(task_cpu));
    tables.SetListValue(kTasks, task_key, "IO", FormatZeroPadded(task_io, kCountDigits));
    tables.SetListValue(kTasks, task_key, "Units", FormatZeroPadded(task_units, kFigureDigits));
  }
  return true;
}

}  // namespace vx::engine
