// The step's usage in the answers while it runs, and the step report that the
// runner prints on its console once the step has ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "runner/run_state.h"
#include "runner/runner_hooks.h"

namespace vx::runner {

// Before the final stage: refreshes the usage fields, the wait code and the
// status word (the last command's code) and sends the answer. At the final
// stage: prints the step report on the console and sends nothing.
void ReportStepStatus(RunState& state, RunnerServices& services);

// In every run of zeros that follows a non-digit, all zeros but the last
// become blanks ("000" gives "  0", "001" gives " 01", "05" stays).
std::string BlankLeadingZeros(std::string line);

// label & "hhhh mmm sss mmmms" of a CPU duration in 100-ns units, read as a
// time of day (whole days are not shown), through BlankLeadingZeros.
std::string FormatCpuTime(std::string_view label, std::int64_t duration);

// dd/mm/yyyy hh:mm:ss.
std::string FormatReportTime(DateTime time);

}  // namespace vx::runner
