#include "runner/runner_hooks.h"

#include "platform/ascii.h"
#include "platform/path.h"
#include "runner/run_state.h"

namespace vx::runner {
namespace {

// A single path component that stays inside the folder it is appended to.
bool IsPlainComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the line's internal-command part begins: the last "/VX" (any case)
// that starts the line or follows a blank; npos when there is none. A "/vx"
// inside a word, as in the path /tmp/vxrev/x, is no switch.
std::size_t CommandPartStart(std::string_view line) {
  const std::string upper = AsciiUpper(line);
  for (std::size_t at = upper.rfind("/VX"); at != std::string::npos;
       at = at == 0 ? std::string::npos : upper.rfind("/VX", at - 1)) {
    if (at == 0 || IsBlank(line[at - 1])) return at;
  }
  return std::string::npos;
}

// The line without its internal-command part, right-trimmed.
std::string ProgramPart(std::string_view line) {
  std::string_view part = line.substr(0, CommandPartStart(line));
  while (!part.empty() && IsBlank(part.back())) part.remove_suffix(1);
  return std::string(part);
}

// The non-blank program parts of the CR LF separated lines, joined with "&".
std::string JoinLines(std::string_view block) {
  std::string joined;
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    const std::string part = ProgramPart(block.substr(0, end));
    if (part.find_first_not_of(" \t") != std::string::npos) {
      if (!joined.empty()) joined += '&';
      joined += part;
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 2);
  }
  return joined;
}

}  // namespace

std::string RunFolderPath(const RunState& state) {
  const std::string user_folder = TrimField(state.record.user_folder);
  const std::string task_name = TrimField(state.record.task_name);
  const std::string task_id = TrimField(state.record.task_id);
  if (user_folder.empty() || !IsPlainComponent(task_name) || !IsPlainComponent(task_id)) {
    return "";
  }
  return AddBackslash(JoinPath(JoinPath(user_folder, task_name), task_id));
}

void PlainEnvironment::SetStepEnvironment(RunState& state, bool /*read_task_files*/) {
  state.environment.clear();
  state.run_folder = RunFolderPath(state);
}

void PlainEnvironment::AddEnvironmentEntry(RunState& state, std::string_view name,
                                           std::string_view value) {
  state.environment.push_back(std::string(name) + "=" + std::string(value));
}

std::string PlainEnvironment::ExpandVariables(const RunState& /*state*/, std::string_view text,
                                              bool /*decipher*/, bool /*quote*/) {
  return std::string(text);
}

std::string NoFileConditions::Evaluate(RunState& /*state*/, int /*mode*/) { return ""; }

std::string JoinedCommandBlock::BuildCommandLine(RunState& /*state*/, std::string_view block,
                                                 bool /*carry_out*/) {
  return JoinLines(block);
}

std::string JoinedCommandBlock::DisplayCommandLine(const RunState& /*state*/,
                                                   std::string_view block) {
  return JoinLines(block);
}

UsageFigures ZeroUsage::Measure(const RunState& /*state*/) { return {}; }

void NoPictures::CaptureFinalPictures(RunState& /*state*/, bool /*final*/) {}

void NoPictures::TestTriggerFile(RunState& /*state*/) {}

}  // namespace vx::runner
