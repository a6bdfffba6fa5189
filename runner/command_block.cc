/*
 * Turns a step's command block into one command line and, in carry-out mode, performs the /Vx
 * commands on the way. Each line is resolved into a program part and a command part; CarryOut
 * dispatches the command part on its letter, and JoinLines collects the program texts. Lines have
 * to run in order because they share state: a /VxS can change the lookup and expansion of later
 * lines, and a replace command can leave an edit pending that a later line or the end of the block
 * saves. A failed set or replace command goes through RaiseReturnCodeAfterFailure.
 */
#include "runner/command_block.h"

#include <algorithm>
#include <vector>

#include "platform/ascii.h"
#include "runner/file_condition_parser.h"
#include "runner/program_lookup.h"
#include "runner/task_files.h"
#include "runner/window_capture.h"

namespace vx::runner {
namespace {

// The most name=value pairs one /VxS sets.
constexpr int kMaxSetPairs = 1000;
// The shortest replace command that can hold a find text and a replacement.
constexpr std::size_t kMinReplaceCommand = 8;

// The block's lines: split at every CR LF, the text after the last one
// being the last line; an empty block has none.
std::vector<std::string_view> BlockLines(std::string_view block) {
  std::vector<std::string_view> lines;
  if (block.empty()) return lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = block.find("\r\n", start);
    // Without a further CR LF, end is npos and substr clamps the huge count to the rest of the
    // block. A block that ends in CR LF gives an empty last line, which JoinLines then skips.
    lines.push_back(block.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return lines;
}

// The texts that line_text gives for the block's lines, joined with "&";
// empty texts add nothing.
template <typename LineText>
std::string JoinLines(std::string_view block, LineText line_text) {
  std::string joined;
  for (std::string_view line : BlockLines(block)) {
    const std::string text = line_text(line);
    if (text.empty()) continue;
    // Tests the joined text, not the line's position, so a first line holding only an internal
    // command leaves no "&" in front.
    if (!joined.empty()) joined += '&';
    joined += text;
  }
  return joined;
}

// The letter of a command part (" /Vx" + letter + ...), upper case.
char CommandLetter(std::string_view command_part) {
  // The part keeps its leading blank, so the letter of " /VxP" is at index 4. An empty part or a
  // bare " /Vx" gives '\0', which leads CarryOut to its default branch.
  return command_part.size() > 4 ? AsciiUpper(command_part.substr(4, 1))[0] : '\0';
}

// The line's part of the command line in a display or run mode.
std::string LineText(const CommandParts& parts, BlockMode mode) {
  return mode == BlockMode::kAsWritten ? WrittenText(parts) : RunnableText(parts);
}

}  // namespace

void RaiseReturnCodeAfterFailure(RunState& state) {
  const std::int32_t step_max_rc = state.record.step_max_rc;
  // With a MaxRC of 4, a current RC of 2 becomes 5, while 0 and 4 stay as they are. The console is
  // saved whether or not the code was raised.
  if (state.current_rc >= 1 && state.current_rc < step_max_rc && step_max_rc < 99) {
    state.current_rc = step_max_rc + 1;
  }
  SaveConsoleOutput(state);
}

StepCommandBlock::StepCommandBlock(StepEnvironment& environment, PrinterSource& printers)
    : environment_(environment), printers_(printers) {}

std::string StepCommandBlock::BuildCommandLine(RunState& state, std::string_view block,
                                               bool carry_out) {
  const bool may_act = carry_out && !state.killed_during_checks;
  return ProcessStepCommands(state, block, may_act ? BlockMode::kCarryOut : BlockMode::kResolved);
}

std::string StepCommandBlock::DisplayCommandLine(const RunState& state, std::string_view block) {
  // Drops a waiting edit without saving it, so this must not be called between a replace command
  // and its save.
  pending_edit_.output_name.clear();
  const BlockMode mode = show_resolved_command_ ? BlockMode::kResolved : BlockMode::kAsWritten;
  // One lookup serves all lines, since no /VxS is carried out here that could change PATH.
  const ProgramLookup lookup = ProgramLookupForRun(state);
  return JoinLines(block, [&](std::string_view line) {
    return LineText(ResolveCommandLine(line, lookup, Expander(state)), mode);
  });
}

std::string StepCommandBlock::ProcessStepCommands(RunState& state, std::string_view block,
                                                  BlockMode mode) {
  pending_edit_.output_name.clear();
  std::string joined = JoinLines(
      block, [&](std::string_view line) { return ProcessCommandLine(state, line, mode); });
  // Catches an edit that is still waiting because no later line called for its save.
  if (mode == BlockMode::kCarryOut) RunPendingEdit(state);
  return joined;
}

std::string StepCommandBlock::ProcessCommandLine(RunState& state, std::string_view line,
                                                 BlockMode mode) {
  // The lookup is taken per line: a /VxS of an earlier line may have set PATH.
  const CommandParts parts = ResolveCommandLine(line, ProgramLookupForRun(state), Expander(state));
  if (mode == BlockMode::kCarryOut) {
    // The parts are already resolved, so a /VxS here affects program lookup only from the next
    // line on. A line without an internal command also comes through: its empty part reaches the
    // default branch, which saves a pending edit.
    CarryOut(state, parts.command_part);
    // Runs after CarryOut so that a replace command sharing its line with a program is saved too.
    if (!parts.program_as_written.empty()) RunPendingEdit(state);
  }
  return LineText(parts, mode);
}

void StepCommandBlock::CarryOut(RunState& state, std::string_view command_part) {
  const std::string_view command = TrimBlanks(command_part);
  switch (CommandLetter(command_part)) {
    case '?':
      show_resolved_command_ = true;
      return;
    case 'P': {
      RunPendingEdit(state);
      const std::string list = WritePrintersFile(state, printers_);
      state.console.SendText("\r\n" + Expand(state, "%VxS%") + std::string(kPrintersFileName) +
                             list + "\r\n");
      return;
    }
    case 'R':
      ReplaceInFileCommand(state, true, command);
      return;
    case 'L':
      ReplaceInFileCommand(state, false, command);
      return;
    case 'S':
      // Only leading blanks are cut, because trailing ones belong to the last pair's value.
      SetGlobalParameters(state, TrimLeadingBlanks(command_part));
      return;
    case 'J':
      SetCaptureInterval(state, Expand(state, command.substr(4)));
      return;
    default:
      RunPendingEdit(state);
      return;
  }
}

void StepCommandBlock::RunPendingEdit(RunState& state) {
  if (!pending_edit_.pending()) return;
  std::string message;
  EditFileReplace("", EditMode::kSavePending, &pending_edit_, EditFilesForRun(state), &message);
  state.console.SendText(message);
}

std::int32_t StepCommandBlock::SetCaptureInterval(RunState& state, std::string_view text) {
  std::string_view number = TrimBlanks(text);
  // The "B" must directly follow "/VxJ": "B500" selects bitmaps and leaves 500 as the delay. The
  // type changes before the number is checked, so it stays changed when the number is rejected.
  if (!text.empty() && text.front() == 'B') {
    state.picture_type = "BMP";
    number = TrimBlanks(text.substr(1));
  }
  const std::int32_t delay = ParseNumber(number, false);
  if (delay == kInvalidNumber) {
    state.console.SendText("\r\n***** Invalid /VxJ value: " + std::string(text) + " *****\r\n");
    return state.capture_interval;
  }
  // The operator's "no pictures" in the start record outranks the task.
  if (state.record.cs_time_delay >= 0) {
    // Only the upper end is capped. A negative delay is stored as it is and reported below as no
    // pictures; an empty number counts as 0.
    state.capture_interval = std::min(delay, kMaxPictureDelayMs);
  }
  if (state.record.cs_time_delay >= 0 && delay >= 0) {
    state.console.SendText(
        "\r\n***** New valid /VxJ value is: " + std::to_string(state.capture_interval) +
        " msec type is " + state.picture_type + " *****\r\n");
  } else {
    state.console.SendText(
        "\r\n***** /VxJ <0 - JPG or BMP diagnostic pictures will not be produced! *****\r\n");
  }
  return state.capture_interval;
}

int StepCommandBlock::SetGlobalParameters(RunState& state, std::string_view text) {
  int result = 0;
  // The character after "/VxS" separates the pairs: "/VxS;A=1;B=2" sets A and B. A blank means one
  // single pair, so "/VxS A=x y" sets A to "x y".
  const char delimiter = text.size() > 4 ? text[4] : ' ';
  if (delimiter != ' ') state.console.SendText("/VxS Delimiter Char=" + std::string(1, delimiter));
  // Seven characters is the shortest form with a pair, as in "/VxS A=", which sets an empty value.
  if (text.size() > 6) {
    std::size_t start = 5;
    for (int pairs = 0; pairs < kMaxSetPairs; ++pairs) {
      const std::size_t stop =
          delimiter == ' ' ? text.size() : std::min(text.find(delimiter, start), text.size());
      const std::string_view pair = text.substr(start, stop - start);
      // The "=" must lie within its own pair, after a name.
      const std::size_t equals = pair.find('=');
      const std::string name =
          equals == std::string_view::npos ? "" : Expand(state, TrimBlanks(pair.substr(0, equals)));
      if (name.empty()) {
        state.console.SendText("\r\n/VxS - Invalid Set parameter" +
                               std::string(text.substr(start)) + "\r\n");
        // Pairs before the invalid one stay set, yet the whole command counts as failed and the
        // return code is raised below.
        result = 0;
        break;
      }
      const std::string value = Expand(state, pair.substr(equals + 1));
      state.console.SendText("/VxS SET " + name + "=" + value);
      environment_.AddEnvironmentEntry(state, name, value);
      result = 1;
      if (stop >= text.size()) break;
      start = stop + 1;
    }
  }
  if (result < 1) RaiseReturnCodeAfterFailure(state);
  return result;
}

int StepCommandBlock::ReplaceInFileCommand(RunState& state, bool ignore_case,
                                           std::string_view text) {
  const std::string command = Expand(state, text);
  state.console.SendText("\r\n" + command);
  int result = -1;
  // The length is measured after expansion; "/VxR a b" has exactly 8 characters. Index 5 below
  // skips the switch and its separator.
  if (command.size() < kMinReplaceCommand) {
    state.console.SendText("Invalid Replace function\r\n\r\n");
  } else {
    std::string message;
    result = EditFileReplace(std::string_view(command).substr(5),
                             ignore_case ? EditMode::kReplaceIgnoreCase : EditMode::kReplaceExact,
                             &pending_edit_, EditFilesForRun(state), &message);
    state.console.SendText(message);
  }
  if (result < 1) RaiseReturnCodeAfterFailure(state);
  return result;
}

const std::string& StepCommandBlock::pending_edit_name() const { return pending_edit_.output_name; }

std::string StepCommandBlock::Expand(const RunState& state, std::string_view text) const {
  return environment_.ExpandVariables(state, text, false, false);
}

ExpandText StepCommandBlock::Expander(const RunState& state) const {
  // Holds the state by reference, so the returned function must not outlive the state or this
  // object.
  return [this, &state](std::string_view text) { return Expand(state, text); };
}

}  // namespace vx::runner
