#include "runner/job_accounting.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vx::runner {
namespace {

// Kilobytes in a 32-bit field: a job beyond 2 TB shows the largest value
// rather than a wrapped one.
std::int32_t SaturatedKb(std::int64_t kb) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(kb, 0, std::numeric_limits<std::int32_t>::max()));
}

// One sample of the job: what its reaped and its live processes used.
UsageFigures Sample(ProcessTreeJob& job) {
  UsageFigures sample;
  job.TakeEvents();
  ReapedUsage reaped;
  if (ReadReapedUsage(&reaped, job.files(), job.runner_pid())) {
    const ReapedUsage& before = job.reaped_before();
    sample.user_time = reaped.user_time - before.user_time;
    sample.kernel_time = reaped.kernel_time - before.kernel_time;
    if (reaped.io_calls > before.io_calls) {
      sample.io_operations = static_cast<std::int64_t>(reaped.io_calls - before.io_calls);
    }
  }
  sample.peak_mem_kb = SaturatedKb(job.reaped_peak_kb());
  std::int64_t private_kb = 0;
  ProcessFiles& files = job.files();
  for (const ProcessStat& process : job.MembersForFigures()) {
    sample.user_time += TicksToHundredNanoseconds(process.user_ticks + process.reaped_user_ticks);
    sample.kernel_time +=
        TicksToHundredNanoseconds(process.kernel_ticks + process.reaped_kernel_ticks);
    ProcessIo io;
    if (files.ReadIo(process.pid, &io)) {
      sample.io_operations += static_cast<std::int64_t>(io.read_calls + io.write_calls);
    }
    ProcessMemory memory;
    if (files.ReadMemory(process.pid, &memory)) {
      sample.peak_mem_kb = std::max(sample.peak_mem_kb, SaturatedKb(memory.peak_resident_kb));
      private_kb += memory.anonymous_kb + memory.swapped_kb;
    }
  }
  // The job held at least its largest process at that one's peak, which a
  // step too short for any sample would otherwise report as nothing.
  sample.mem_kb = std::max(SaturatedKb(private_kb), sample.peak_mem_kb);
  sample.process_count = job.ProcessesSeen();
  return sample;
}

}  // namespace

UsageFigures JobAccounting::Measure(const RunState& /*state*/) {
  if (job_.step_pid() <= 0) return UsageFigures{};
  if (job_.step_pid() != measured_step_) {
    measured_step_ = job_.step_pid();
    highest_ = UsageFigures{};
    highest_.process_count = 0;
  }
  const UsageFigures sample = Sample(job_);
  highest_.kernel_time = std::max(highest_.kernel_time, sample.kernel_time);
  highest_.user_time = std::max(highest_.user_time, sample.user_time);
  highest_.peak_mem_kb = std::max(highest_.peak_mem_kb, sample.peak_mem_kb);
  highest_.mem_kb = std::max(highest_.mem_kb, sample.mem_kb);
  highest_.io_operations = std::max(highest_.io_operations, sample.io_operations);
  highest_.process_count = std::max(highest_.process_count, sample.process_count);
  return highest_;
}

}  // namespace vx::runner
