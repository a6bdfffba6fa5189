/*
 * Judges from the return codes alone whether a step runs, is skipped or ends the task.
 * EnterAbendMode fixes the starting RC, EvaluateAbendMode then overwrites result_rc and run_mark
 * at each call, and SettleReturnCode must come last because it erases the 'S' mark.
 */
#include "runner/return_code_rule.h"

#include "runner/run_state.h"

namespace vx::runner {
namespace {

std::string Num(std::int32_t value) { return std::to_string(value); }

bool InWindow(std::int32_t rc, const RuleInputs& in) {
  return rc >= in.min_rc && rc <= in.step_max_rc;
}

}  // namespace

AbendEntry EnterAbendMode(std::int32_t job_rc, std::int32_t max_rc) {
  // With a maximum of 8, an arriving 12 becomes a working RC of 1, while 8 itself stays 8.
  if (job_rc > max_rc) {
    return {true, 1, "***** WARNING - ABEND MODE, Task RC= " + Num(job_rc) + " *****\r\n\r\n"};
  }
  return {false, job_rc, ""};
}

RuleOutcome ApplyReturnCodeRule(const RuleInputs& in) {
  RuleOutcome out;
  out.result_rc = in.current_rc;
  const std::string max_part = "  / Max RC=" + Num(in.max_rc) + "\r\n";
  // Tested before the window and ABEND mode, so RC 0 ends the task even when the step's window
  // includes 0.
  if (in.current_rc == 0) {
    out.run_mark = '-';
    out.line = "\r\n***** Task ENDED as requested *****, Step RC=" + Num(out.result_rc) + max_part;
    return out;
  }
  if (in.abend_mode) {
    // A task in ABEND mode runs the steps meant for the RC it arrived with.
    if (InWindow(in.job_rc, in)) return out;
  } else {
    // Precedes the window test: with a maximum of 8, RC 12 ends the task even for a window of 0 to
    // 20.
    if (in.current_rc > in.max_rc) {
      out.run_mark = '-';
      out.line = "\r\n***** Task Step ABENDED *****, Step RC=" + Num(out.result_rc) + max_part;
      return out;
    }
    if (InWindow(in.current_rc, in)) return out;
  }
  out.run_mark = 'S';
  out.line = "***** Task Step NOT executed *****, Step RC=" + Num(out.result_rc) +
             "  / Step Min=" + Num(in.min_rc) + " Max=" + Num(in.step_max_rc) + max_part;
  return out;
}

std::string EvaluateAbendMode(RunState& state, std::string_view text) {
  const RuleOutcome outcome =
      ApplyReturnCodeRule({state.current_rc, state.record.job_rc, state.record.max_rc,
                           state.record.min_rc, state.record.step_max_rc, state.abend_mode});
  state.result_rc = outcome.result_rc;
  state.run_mark = outcome.run_mark;
  return std::string(text) + outcome.line;
}

void SettleReturnCode(RunState& state) {
  if (state.run_mark == 'S') state.run_mark = '+';
  // Arriving with 12 and ending with 1 reports 12; a higher result stays.
  if (state.abend_mode && state.record.job_rc > state.result_rc) {
    state.result_rc = state.record.job_rc;
  }
}

}  // namespace vx::runner
