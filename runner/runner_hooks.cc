/*
 * Derives the run folder's path from the start record and offers a minimal environment service on
 * top of it. SetStepEnvironment must run before entries are added, since it empties the list.
 */
#include "runner/runner_hooks.h"

#include "platform/path.h"
#include "runner/run_state.h"

namespace vx::runner {
namespace {

// A single path component that stays inside the folder it is appended to.
bool IsPlainComponent(std::string_view name) {
  // TrimField strips NULs only at the end of a field, so one inside a name gets this far; as a C
  // string the path would stop there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string RunFolderPath(const RunState& state) {
  const std::string user_folder = TrimField(state.record.user_folder);
  const std::string task_name = TrimField(state.record.task_name);
  const std::string task_id = TrimField(state.record.task_id);
  // The check sees trimmed fields, so a task_id of blanks counts as empty and gives no folder.
  if (user_folder.empty() || !IsPlainComponent(task_name) || !IsPlainComponent(task_id)) {
    return "";
  }
  return WithTrailingSeparator(JoinPath(JoinPath(user_folder, task_name), task_id));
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

}  // namespace vx::runner
