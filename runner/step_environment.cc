/*
 * Builds the step's environment as a list of name=value entries and replaces %NAME% references
 * from it. Stored global parameters go in first, then the run's own Vx values, the SET entries of
 * the record and the expanded work directory. Entries are appended without a check for duplicates,
 * and a lookup takes the first match, so an earlier entry hides a later one of the same name.
 * Adding a name that ends in "$" can also write it to the run folder, which requires
 * state.run_folder to be set.
 */
#include "runner/step_environment.h"

#include <stdlib.h>
#include <unistd.h>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/path.h"
#include "runner/date_format.h"
#include "runner/file_search.h"
#include "runner/global_parameters.h"
#include "runner/run_state.h"
#include "runner/step_process.h"
#include "runner/task_files.h"

namespace vx::runner {
namespace {

// Names longer than this are never looked up.
constexpr std::size_t kMaxVariableName = 30;
// A #pattern# name longer than this (with its "#" signs) is no date pattern.
constexpr std::size_t kMaxDatePatternName = 100;
// What an enciphered value shows where it is not deciphered.
constexpr std::string_view kHiddenValue = "*****";

std::string_view RightTrimBlanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

VariableValue Undefined() { return {}; }

// An empty value in the list counts as defined but empty, so its reference disappears instead of
// staying in the text. It also keeps kText values non-empty, which ExpandVariables relies on when
// it looks at the first character.
VariableValue ListOrText(std::string value) {
  if (value.empty()) return {VariableValue::Kind::kEmpty, ""};
  return {VariableValue::Kind::kText, std::move(value)};
}

}  // namespace

// Positions count from 1. A position outside the text, or a line without SET, returns the entry as
// constructed.
SetEntry ParseNextSetEntry(std::int32_t position, std::string_view text) {
  SetEntry entry;
  if (position < 1 || static_cast<std::size_t>(position) > text.size()) return entry;
  const std::size_t start = static_cast<std::size_t>(position) - 1;
  // On the last line line_end is npos; the huge length that results is cut by substr to the end of
  // the text.
  const std::size_t line_end = text.find("\r\n", start);
  const std::string_view line = text.substr(start, line_end - start);
  const std::size_t set_at = AsciiUpper(line).find("SET");
  if (set_at == std::string::npos) return entry;

  std::string_view rest = line.substr(set_at + 3);
  // The P must follow SET directly: "SETP KEY=ab" gives KEY a marked value, while the blank in
  // "SET PATH=/bin" keeps that one plain.
  const bool enciphered = !rest.empty() && (rest.front() == 'P' || rest.front() == 'p');
  if (enciphered) rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::size_t equals = rest.find('=');
  if (equals == std::string_view::npos) {
    entry.name = std::string(rest);
  } else {
    // Blanks before "=" are dropped and those after it kept: "SET A = b" gives the name "A" and
    // the value " b".
    entry.name = std::string(RightTrimBlanks(rest.substr(0, equals)));
    if (enciphered) entry.value = std::string(1, kEncipheredMark);
    entry.value += rest.substr(equals + 1);
  }
  // Adds 2 for the CR LF and 1 for counting from 1: in "SET A=1\r\nSET B=2" line_end is 7 and next
  // is 10, the S of the second SET. 0 marks the last line.
  entry.next = line_end == std::string_view::npos ? 0 : static_cast<std::int32_t>(line_end + 3);
  return entry;
}

std::vector<std::pair<std::string, std::string>> SetEntries(std::string_view environ_text,
                                                            char delimiter) {
  const std::string lines = DelimiterToCrLf(environ_text, delimiter);
  std::vector<std::pair<std::string, std::string>> entries;
  std::int32_t position = 1;
  for (;;) {
    SetEntry entry = ParseNextSetEntry(position, lines);
    if (entry.next < 0) break;
    entries.emplace_back(std::move(entry.name), std::move(entry.value));
    // Tested after the entry is stored, because the last line's entry comes with next 0.
    if (entry.next == 0) break;
    position = entry.next;
  }
  return entries;
}

VariableValue GetVariableValue(const std::vector<std::string>& list, std::string_view name,
                               const Clock& clock) {
  // A name in "#" signs is settled here, so neither the list nor the runner's own environment can
  // override a date pattern.
  if (name.size() >= 2 && name.size() <= kMaxDatePatternName && name.front() == '#' &&
      name.back() == '#') {
    std::string date = FormatDatePattern(clock.Now(), name.substr(1, name.size() - 2));
    if (date.empty()) return Undefined();
    return {VariableValue::Kind::kText, std::move(date)};
  }
  if (name.size() > kMaxVariableName) return Undefined();

  // The "=" belongs to the comparison, so AB does not match "ABC=1". Case is ignored here, whereas
  // getenv below needs the exact name.
  const std::string prefix = std::string(name) + "=";
  for (const std::string& entry : list) {
    if (entry.size() >= prefix.size() &&
        AsciiEqualsNoCase(std::string_view(entry).substr(0, prefix.size()), prefix)) {
      return ListOrText(entry.substr(prefix.size()));
    }
  }
  // getenv would stop at the NUL and look up a shorter name.
  if (name.find('\0') != std::string_view::npos) return Undefined();
  const char* own = ::getenv(std::string(name).c_str());
  if (own == nullptr || *own == '\0') return Undefined();
  return {VariableValue::Kind::kText, own};
}

std::string ExpandVariables(const std::vector<std::string>& list, std::string_view text,
                            const EnvCipherKeyInUse* decipher_with, bool quote,
                            const Clock& clock) {
  // The shortest reference, "%x%", takes three characters. Inserted values are not scanned again,
  // so a value holding %NAME% cannot cause a loop.
  if (text.size() < 3 || text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('%', at);
    if (open == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out += text.substr(open);
      break;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const VariableValue value = GetVariableValue(list, name, clock);
    switch (value.kind) {
      // With VxN=7, "50% of %VxN%" first yields the name " of ", which is undefined; "% of " is
      // copied and the scan resumes at the second "%", giving "50% of 7". The continue skips the
      // step past the closing "%" below.
      case VariableValue::Kind::kUndefined:
        // The closing "%" may open the next reference.
        out += '%';
        out += name;
        at = close;
        continue;
      case VariableValue::Kind::kEmpty:
        // Without quote an empty value leaves nothing behind; with it, a pair of quotes keeps the
        // place.
        if (quote) out += "\"\"";
        break;
      case VariableValue::Kind::kText:
        if (value.text.front() != kEncipheredMark) {
          out += value.text;
        } else if (decipher_with != nullptr) {
          // The mark is only a label in front of the enciphered text, so it is cut off before
          // deciphering.
          out += DecipherMarkedValue(std::string_view(value.text).substr(1), *decipher_with);
        } else {
          out += kHiddenValue;
        }
        break;
    }
    at = close + 1;
  }
  return out;
}

void TaskEnvironment::SetStepEnvironment(RunState& state, bool read_task_files) {
  state.environment.clear();
  // The run folder stays unknown while its files are loaded, so loading
  // writes nothing back.
  state.run_folder.clear();
  if (read_task_files) {
    const int folder = OpenRunFolder(state);
    if (folder >= 0) {
      for (const auto& [name, value] : ReadGlobalParameters(folder)) {
        AddEnvironmentEntry(state, name, value);
      }
      ::close(folder);
    }
  }

  const protocol::StepStartRecord& record = state.record;
  state.run_folder = RunFolderPath(state);
  // VxT stays empty with VxS, so fields that RunFolderPath refused do not form a path here either.
  const std::string task_folder =
      state.run_folder.empty() ? ""
                               : WithTrailingSeparator(JoinPath(TrimField(record.user_folder),
                                                                TrimField(record.task_name)));
  AddEnvironmentEntry(state, "VxS", state.run_folder);
  AddEnvironmentEntry(state, "VxT", task_folder);
  AddEnvironmentEntry(state, "VxN", std::to_string(record.task_no));
  AddEnvironmentEntry(state, "VxD", TrimField(record.task_id));
  AddEnvironmentEntry(state, "VxStep", std::to_string(record.step_no));
  AddEnvironmentEntry(state, "VxUser", TrimField(record.user_name));
  AddEnvironmentEntry(state, "VxName", TrimField(record.task_name));
  AddEnvironmentEntry(state, "VxRepC", std::to_string(record.rep_cnt));
  AddEnvironmentEntry(state, "VxMax", std::to_string(record.max_rc));
  AddEnvironmentEntry(state, "VxTRC", std::to_string(record.job_rc));

  if (read_task_files) {
    // The run folder is known by now, so a SET name ending in "$" is also written to it, unlike
    // the parameters loaded above.
    for (const auto& [name, value] : SetEntries(record.environ_text, state.entry_delimiter)) {
      AddEnvironmentEntry(state, name, value);
    }
  }
  // Comes last so that the work directory can refer to the entries before it. Marked values appear
  // in it as asterisks, since nothing is deciphered here.
  AddEnvironmentEntry(state, "VxW",
                      ExpandVariables(state, TrimField(record.work_dir), false, false));
}

void TaskEnvironment::AddEnvironmentEntry(RunState& state, std::string_view name,
                                          std::string_view value) {
  state.environment.push_back(std::string(name) + "=" + std::string(value));
  // The entry is in the list by now, whatever stops the write below.
  if (name.empty() || name.back() != '$' || state.run_folder.empty()) return;
  // Nothing is written on behalf of an account that failed its logon.
  if (state.logon_state == LogonState::kFailed) return;
  // The console lines carry the name but not the value.
  const std::string line_head = "/Vx  Global parameter " + std::string(name);
  if (!IsGlobalParameterName(name)) {
    state.console.SendText(line_head +
                           " not written: a name may hold only letters, digits and \"_\" "
                           "before its \"$\"");
    return;
  }
  std::string file;
  {
    // The block limits the task's identity to opening the folder and writing the file; the console
    // message follows after it.
    FileIdentity identity = TaskFileIdentity(state);
    ScopedFileIdentity as_task(identity.uid, identity.gid, std::move(identity.groups));
    if (!as_task.ok()) return;
    const int folder = OpenRunFolder(state);
    if (folder < 0) return;
    file = WriteGlobalParameter(folder, name, value);
    ::close(folder);
  }
  // A failed write leaves the entry in the list and says nothing.
  if (!file.empty()) state.console.SendText(line_head + " written to " + state.run_folder + file);
}

std::string TaskEnvironment::ExpandVariables(const RunState& state, std::string_view text,
                                             bool decipher, bool quote) {
  // The qualifier picks the free function, which this member would otherwise hide. A null key
  // makes it show marked values as asterisks.
  return runner::ExpandVariables(state.environment, text, decipher ? &state.keys->env : nullptr,
                                 quote, *state.clock);
}

}  // namespace vx::runner
