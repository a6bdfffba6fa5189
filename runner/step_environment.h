// The step's environment list and %NAME% expansion. The list holds NAME=value
// texts in the order they were added: the run folder's global parameters,
// the built-in Vx variables, the step's SET entries, VxW, and later entries
// (VxRC, internal commands). A %NAME% lookup takes the first entry of a name
// (compared without regard to case), while the step's environment gets the
// last. A value behind the enciphered mark stays enciphered in the list.
//
// The step's SET entries arrive as one text whose entries are separated by
// the entry delimiter (";" unless the server chose another); each entry is
// "SET NAME=value" ("SETP" for an enciphered value, "SET" found anywhere in
// the entry). The first entry without "SET" ends the walk, so a value that
// holds the delimiter is cut there and every later entry is dropped: task
// files rely on this format.
//
// References are expanded against the runner's list first and then the
// runner's own environment, which the server keeps minimal, before the
// logon: %HOME% is the runner's, not the task user's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/runner_hooks.h"
#include "store/env_cipher_key.h"

namespace vx::runner {

// One SET entry taken from the environment text.
struct SetEntry {
  // 1-based position of the next line; 0 when this was the last line, -1
  // when nothing was taken (no line there, or a line without "SET").
  std::int32_t next = -1;
  std::string name;
  std::string value;  // behind the enciphered mark for SETP
};

// The SET entry of the CR LF separated line that starts at 1-based position.
SetEntry ParseNextSetEntry(std::int32_t position, std::string_view text);

// The entries of the environment text with its delimiter, in text order, as
// far as the walk goes.
std::vector<std::pair<std::string, std::string>> SetEntries(std::string_view environ_text,
                                                            char delimiter);

// The answer to one %NAME% lookup.
struct VariableValue {
  enum class Kind {
    kUndefined,  // not found, or found empty in the runner's environment
    kEmpty,      // a list entry NAME= with an empty value
    kText,       // a value (perhaps behind the enciphered mark)
  };
  Kind kind = Kind::kUndefined;
  std::string text;
};

// The value of a reference: a date pattern for #pattern# (at most 100
// characters with the "#" signs, formatted at the clock's now); else
// undefined for a name longer than 30; else the list's first entry of the
// name; else the runner's own environment.
VariableValue GetVariableValue(const std::vector<std::string>& list, std::string_view name,
                               const Clock& clock);

// The text with its %NAME% references replaced: an undefined one stays as
// written (its closing "%" may open the next reference); an enciphered value
// is deciphered with the table decipher_with gives, else (nullptr) shown as
// "*****"; an empty value becomes "" with quote set, else nothing. Date
// patterns are read at clock.
std::string ExpandVariables(const std::vector<std::string>& list, std::string_view text,
                            const EnvCipherKeyInUse* decipher_with, bool quote, const Clock& clock);

// The environment with the task's global parameters, the built-in
// variables and the step's SET entries. Global parameters are written as
// the task user, and only for an account that did not fail its logon.
class TaskEnvironment final : public StepEnvironment {
 public:
  void SetStepEnvironment(RunState& state, bool read_task_files) override;
  void AddEnvironmentEntry(RunState& state, std::string_view name, std::string_view value) override;
  std::string ExpandVariables(const RunState& state, std::string_view text, bool decipher,
                              bool quote) override;
};

}  // namespace vx::runner
