#include "runner/step_report.h"

#include <cstdio>

#include "runner/pipe_commands.h"

namespace vx::runner {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The status word as the report shows it: all of its 8 characters.
std::string PaddedStatusText(const std::string& text) {
  std::string padded = text.substr(0, 8);
  padded.resize(8, ' ');
  return padded;
}

// Lines 2 to 7 of the report: title and job number, command, working
// directory, the step's outcome and, when the final wait succeeded, its
// start and end.
void PrintReportHead(RunState& state, RunnerServices& services, const std::string& rule) {
  Console& console = state.console;
  StepEnvironment& environment = *services.environment;
  // The step's job is its process tree, and the step leads the tree's
  // process group (it makes its own group before its program runs), so the
  // group's number is the step's pid.
  console.SendText(state.console_title + "  JOB# " + std::to_string(state.step.pid));
  const std::string block =
      environment.ExpandVariables(state, state.record.command_text, false, false);
  console.SendText("Command=" + services.command_block->DisplayCommandLine(state, block));
  console.SendText("WorkDir=" + environment.ExpandVariables(state, TrimField(state.record.work_dir),
                                                            false, false));
  console.SendText(rule);
  console.SendText("RC#" + std::to_string(state.step.pid) + "=" +
                   PaddedStatusText(state.status.status_text) + "/" +
                   std::to_string(state.status.wait_code) + "\r\n");
  if (state.step_waited) {
    console.SendText("Started " + FormatReportTime(state.step_started));
    console.SendText("Ended   " + FormatReportTime(state.step_ended));
  }
}

// Lines 8 to 10: I/O, memory and processes, kernel and user time.
void PrintReportUsage(RunState& state) {
  Console& console = state.console;
  console.SendText("IO      " + std::to_string(state.io_count) + " | PeakMemory " +
                   std::to_string(state.status.peak_mem_kb) + " | Processes " +
                   std::to_string(state.process_count));
  console.SendText(FormatCpuTime("Kernel ", state.status.kernel_time));
  console.SendText(FormatCpuTime("User   ", state.status.user_time) + "\r\n");
}

}  // namespace

void ReportStepStatus(RunState& state, RunnerServices& services) {
  state.process_count = 1;
  state.io_count = 0;
  const UsageFigures usage = services.usage->Measure(state);
  if (state.final_stage) {
    const std::string rule(static_cast<std::size_t>(state.console_width), '_');
    state.console.SendText("\r\n" + rule);
    PrintReportHead(state, services, rule);
  } else {
    state.status.wait_code = state.last_wait_result;
    state.status.status_text = std::to_string(state.command_code);
  }
  state.status.kernel_time = usage.kernel_time;
  state.status.user_time = usage.user_time;
  state.status.peak_mem_kb = usage.peak_mem_kb;
  state.status.mem_kb = usage.mem_kb;
  state.io_count = usage.io_operations;
  state.process_count = usage.process_count;
  if (state.final_stage && state.step_waited) PrintReportUsage(state);
  state.io_count += state.file_check_kb;
  if (!state.final_stage) SendStatusRecord(state);
}

std::string BlankLeadingZeros(std::string line) {
  // Left to right over the changing line, so a blank made at i turns the
  // next zero's left neighbour into a non-digit too.
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] == '0' && line[i + 1] == '0' && !IsDigit(line[i - 1])) line[i] = ' ';
  }
  return line;
}

std::string FormatCpuTime(std::string_view label, std::int64_t duration) {
  const std::int64_t ms_of_day = (duration / 10000) % (24LL * 3600 * 1000);
  const auto part = [&](std::int64_t value) { return static_cast<int>(value); };
  char text[64];
  std::snprintf(text, sizeof text, "%03dh %02dm %02ds %03dms", part(ms_of_day / 3600000),
                part(ms_of_day / 60000 % 60), part(ms_of_day / 1000 % 60), part(ms_of_day % 1000));
  return BlankLeadingZeros(std::string(label) + text);
}

std::string FormatReportTime(DateTime time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%02u/%02u/%04d %02d:%02d:%02d",
                static_cast<unsigned>(date.day()), static_cast<unsigned>(date.month()),
                static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace vx::runner
