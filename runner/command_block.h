// The step's command block: its CR LF separated lines become the one command
// line that starts the step, and the internal commands in them are carried
// out by the runner itself before the step exists:
//   /Vx?                       the report shows the resolved command line
//   /VxP                       writes the printers list (Printers.txt)
//   /VxR find repl [in [out]]  replaces text in a file, any case
//   /VxL find repl [in [out]]  replaces text in a file, exact case
//   /VxS<d>name=value{<d>...}  sets environment entries and global parameters
//   /VxJ[B][-]digits           picture delay in ms (B: bitmap pictures)
// A line that starts with "/Vx" and anything else (another letter, another
// character or nothing) only saves a pending edit and adds nothing.
//
// An internal command is found in the line as written, before any %NAME% is
// expanded (FindInternalCommand in runner/program_lookup.h), so a variable's
// value can never carry one in, and "/vx" inside a path such as
// /home/vxtest/run.sh is part of the program. The program part before the
// command is expanded and resolved on its own; the command's own text is
// expanded when it is carried out (a /VxS pair's name and value each after
// the pairs are split). Nothing is deciphered: an enciphered value shows as
// "*****".
//
// The command line joins the lines' programs with "&", which reaches the
// first program as an ordinary argument character: no shell takes part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runner/file_edit.h"
#include "runner/printers_list.h"
#include "runner/program_lookup.h"
#include "runner/run_state.h"
#include "runner/runner_hooks.h"

namespace vx::runner {

// What a pass over the block does.
enum class BlockMode {
  kAsWritten = 0,  // builds the command line with the programs as written
  kResolved = 1,   // builds it with the programs resolved to their files
  kCarryOut = 2,   // carries out the internal commands and builds it resolved
};

// After a failed /VxS, /VxR or /VxL: a current RC from 1 to below the step's
// MaxRC (itself below 99) becomes that MaxRC + 1, so the step falls outside
// its return-code window; then the console is saved to the output file.
void RaiseReturnCodeAfterFailure(RunState& state);

// The command block of the runner: one object serves the whole run and
// keeps the runner-wide pending edit and the /Vx? switch.
class StepCommandBlock final : public CommandBlock {
 public:
  // Expands and adds entries through environment and lists printers from
  // printers; both must outlive the object.
  StepCommandBlock(StepEnvironment& environment, PrinterSource& printers);

  // Mode 2 when carry_out is set, else mode 1 (nothing carried out); a run
  // killed during its file checks carries nothing out either.
  std::string BuildCommandLine(RunState& state, std::string_view block, bool carry_out) override;
  // Mode 1 once a /Vx? was carried out, else mode 0.
  std::string DisplayCommandLine(const RunState& state, std::string_view block) override;

  // The lines' results joined with "&"; forgets the pending edit's file name
  // first and, in mode 2, saves a pending edit after the last line.
  std::string ProcessStepCommands(RunState& state, std::string_view block, BlockMode mode);
  // One line's part of the command line (perhaps empty); in mode 2 its
  // internal command is carried out, and a pending edit is saved where the
  // line calls for it.
  std::string ProcessCommandLine(RunState& state, std::string_view line, BlockMode mode);
  // Saves the pending edit, if any, and writes the outcome to the console.
  void RunPendingEdit(RunState& state);
  // /VxJ with text, the text after "/VxJ": sets the picture type and delay
  // and returns the delay in force, at most kMaxPictureDelayMs of
  // runner/window_capture.h (pictures are taken before the runner answers
  // a KILL, and the server waits for that answer). A start record that
  // turned pictures off keeps them off: only the type changes then.
  std::int32_t SetCaptureInterval(RunState& state, std::string_view text);
  // /VxS with text from "/VxS" on: 1 when at least one pair was set and none
  // was invalid, else 0 (and the return-code raise).
  int SetGlobalParameters(RunState& state, std::string_view text);
  // /VxR (ignore_case) or /VxL with text from the switch on: the edit's
  // result, 1 or 2 on success, below 1 on failure (and the raise).
  int ReplaceInFileCommand(RunState& state, bool ignore_case, std::string_view text);

  // True once a /Vx? was carried out during the run.
  bool show_resolved_command() const { return show_resolved_command_; }
  // The file the pending edit is to be saved to; empty when none waits.
  const std::string& pending_edit_name() const;

 private:
  // Carries out the internal command of a line's command part (" /Vx...").
  void CarryOut(RunState& state, std::string_view command_part);
  // The text with its %NAME% references expanded, nothing deciphered.
  std::string Expand(const RunState& state, std::string_view text) const;
  // Expand bound to the state, for the program parts of ResolveCommandLine.
  ExpandText Expander(const RunState& state) const;

  StepEnvironment& environment_;
  PrinterSource& printers_;
  PendingEdit pending_edit_;
  bool show_resolved_command_ = false;
};

}  // namespace vx::runner
