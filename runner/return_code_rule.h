// The return-code rule: whether a step runs, is skipped or ends the task, and
// ABEND mode, the state of a task that arrived with a return code above its
// highest allowed one. Pure logic over the task's return codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx::runner {

struct RunState;

// What the rule looks at.
struct RuleInputs {
  std::int32_t current_rc = 0;  // the task RC as the runner evaluates it
  std::int32_t job_rc = 0;      // the task RC the task arrived with
  std::int32_t max_rc = 0;      // the task's highest allowed RC
  std::int32_t min_rc = 0;      // the step's window of task RCs
  std::int32_t step_max_rc = 0;
  bool abend_mode = false;
};

// What the rule decides.
struct RuleOutcome {
  std::int32_t result_rc = 0;  // reported as the step RC
  char run_mark = '+';         // '+' run, '-' end the task, 'S' not executed
  std::string line;            // the line to append (empty: none)
};

// The ABEND state a run starts in.
struct AbendEntry {
  bool abend_mode = false;
  std::int32_t current_rc = 0;
  std::string warning;  // opens the status message in ABEND mode
};

// ABEND mode when the task RC exceeds its maximum: the RC to work with and
// the warning that opens the status message.
AbendEntry EnterAbendMode(std::int32_t job_rc, std::int32_t max_rc);

// The rule applied to the inputs.
RuleOutcome ApplyReturnCodeRule(const RuleInputs& inputs);

// Applies the rule to the run: sets result_rc and run_mark and returns text
// with the rule's line appended.
std::string EvaluateAbendMode(RunState& state, std::string_view text);

// The common end: 'S' is reported as '+', and in ABEND mode the reported RC
// never falls below the RC the task arrived with.
void SettleReturnCode(RunState& state);

}  // namespace vx::runner
