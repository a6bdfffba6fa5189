// The file conditions checked against the file system: one parsed condition
// line tests its file's existence, size and attributes, opens it in its
// mode, searches it for a text at a place and number of times, checks the
// value behind the text, and then, by its R= form, sets the task's return
// code and reports one line. All file work runs with the task user's
// identity; only regular files count (a FIFO, device or folder is missing).
//
// Linux has no DOS attributes; a file's attribute set is "A" for every
// regular file, "R" when its owner may not write it, never "S"; a name that
// begins with "." is hidden, and hidden files are not found at all.
//
// A KILL taken by a search's poll ends the check with the KILLED line
// whatever the R= form, sets the return code to 0, and ends the pass; the
// run then must not start the step (RunState::killed_during_checks).
#pragma once

#include <cstdint>
#include <string>

#include "runner/file_condition_parser.h"
#include "runner/file_search.h"
#include "runner/run_state.h"
#include "runner/runner_hooks.h"

namespace vx::runner {

// The failure text of a check ended by a KILL.
inline constexpr std::string_view kKilledDuringCheck =
    "***** Task FileRC KILLED on user request *****";
// The longest value a value check reads; a longer V= length finds no value.
inline constexpr std::int32_t kMostValueLength = 1024 * 1024;

// The 12-character prefix of a line's output: "-" or "+", the line number,
// " RC=" and the RC value, blank-padded or cut.
std::string ConditionPrefix(int line_number, bool after, std::int32_t rc_value);

// Where a condition's file name points: absolute names as they are, others
// below the step's expanded working folder, else below the run folder.
std::string ResolveConditionPath(const RunState& state, StepEnvironment& environment,
                                 const std::string& name);

// The file's attribute set ("A   " or "AR  "); empty when path names no
// regular, visible file (also when it cannot be looked at). *length gets
// the file's length. Looks with the calling thread's file identity.
std::string VisibleFileAttributes(const std::string& path, std::int64_t* length);

// Checks one parsed line: its output (empty when it reports nothing); may
// change state.current_rc and add the ?= entry to the environment.
std::string CheckFileRcCondition(RunState& state, StepEnvironment& environment,
                                 ConditionRecord& record, const ConditionLine& line);

// The value check after the counted occurrence at found: its failure text,
// empty when it passed or when the record asks for no value.
std::string CheckFoundValue(CheckFile& file, std::int64_t found, const ConditionRecord& record);

// The pass (kBeforeStepPass or kAfterStepPass) over state.expanded_file_rc:
// the output lines; nothing once a KILL was taken by a check.
std::string EvaluateFileRc(RunState& state, StepEnvironment& environment, ConditionRecord& record,
                           int pass);

// The file conditions of a run; the record lives as long as the object.
class TaskFileConditions final : public FileConditions {
 public:
  // environment resolves names and takes the ?= entries.
  explicit TaskFileConditions(StepEnvironment& environment) : environment_(environment) {}
  std::string Evaluate(RunState& state, int mode) override;
  // The record as the last parsed line left it.
  const ConditionRecord& record() const { return record_; }

 private:
  StepEnvironment& environment_;
  ConditionRecord record_;
};

}  // namespace vx::runner
