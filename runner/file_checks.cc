/*
 * Decides whether a step's file conditions hold and turns the result into report text, the run's
 * return code and, if asked, an environment entry. For each line the path is resolved, then
 * existence, size, attributes, opening, text search and the value near the found text are checked
 * in that order, and the first failure ends the line. Throughout, an empty failure text means that
 * the conditions hold. EvaluateFileRc passes a checker to the shared condition evaluator, which
 * comes back through it to CheckFileRcCondition; a KILL or END recorded in the run state stops
 * further work.
 */
#include "runner/file_checks.h"

#include <sys/stat.h>

#include <compare>
#include <utility>

#include "platform/ascii.h"
#include "platform/file_identity.h"
#include "platform/path.h"
#include "runner/task_files.h"

namespace vx::runner {
namespace {

constexpr std::string_view kCrLf = "\r\n";

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Whether a <op> b holds, for the six operators of the language.
bool Holds(std::strong_ordering order, std::string_view op) {
  if (op == "=") return order == 0;
  if (op == "<>") return order != 0;
  if (op == "<") return order < 0;
  if (op == ">") return order > 0;
  if (op == "<=") return order <= 0;
  if (op == ">=") return order >= 0;
  // An unknown operator never holds, so such a condition fails instead of passing unnoticed.
  return false;
}

// Gives text the same ordering type as numbers, so that Holds serves both.
std::strong_ordering CompareBytes(std::string_view a, std::string_view b) {
  const int order = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return order < 0 ? std::strong_ordering::less
                   : (order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// With "=" the sets must be equal, blanks included; with "<>" every letter
// asked for must be present.
bool AttributesMatch(std::string_view actual, std::string_view op, std::string_view wanted) {
  // Letters are compared by position, so wanted must not be longer than actual, which has the four
  // characters of VisibleFileAttributes. For a file with "AR  ", asking for "A   " fails with "="
  // at the second position but passes with "<>", where a blank asks for nothing.
  for (std::size_t at = 0; at < wanted.size(); ++at) {
    if (op == "=" && actual[at] != wanted[at]) return false;
    if (op != "=" && wanted[at] != ' ' && actual[at] != wanted[at]) return false;
  }
  return true;
}

std::string ReadErrorText(const std::string& name, const CheckFile& file) {
  return "Error reading " + Quoted(name) + ": " + file.read_error();
}

// What the file checks of one line found.
struct CheckOutcome {
  std::string failure;       // empty: the conditions hold
  std::string success;       // the text an R=Rn line reports
  bool file_passed = false;  // present, right size and attributes, opened
  bool killed = false;       // a KILL ended the search
};

// The search windows and counts of one line.
struct SearchPlan {
  std::int64_t window = 0;  // Q': 0 none
  std::int32_t wanted = 1;  // N'
  bool forward = false;
};

// Whether the occurrence at found counts: any column, or the asked one.
// kSearchReadFailed when the column could not be read.
std::int64_t CountsAt(CheckFile& file, std::int64_t found, const ConditionRecord& record,
                      std::int64_t max_line) {
  if (record.search_column <= 0) return 1;
  const std::int64_t column = ColumnAt(file, found, max_line);
  if (column == kSearchReadFailed) return kSearchReadFailed;
  return column == record.search_column ? 1 : 0;
}

// The position of the wanted occurrence, or a search result below 1.
std::int64_t FindOccurrence(RunState& state, CheckFile& file, const ConditionRecord& record,
                            const SearchPlan& plan) {
  const std::string& text = record.search_text;
  const bool fold = record.case_insensitive;
  std::int32_t counted = 0;
  if (plan.forward) {
    std::int64_t from = record.start_pos != 0 ? record.start_pos : 1;
    for (;;) {
      // The window is measured anew from each starting point: from 1 with a window of 80 the limit
      // is 81, and after a hit at 50 it is 131.
      const std::int64_t limit = plan.window != 0 ? from + plan.window : 0;
      const std::int64_t found = FindTextInFile(state, file, text, fold, from, limit);
      if (found < 1) return found;
      const std::int64_t counts = CountsAt(file, found, record, state.mls);
      if (counts < 0) return counts;
      if (counts == 1 && ++counted == plan.wanted) return found;
      // Going on one position after the hit, not after its end, lets overlapping occurrences
      // count: "aa" is found in "aaa" at 1 and at 2.
      from = found + 1;
    }
  }
  // Backward; the first search from the end of the file has no window.
  std::int64_t from = record.start_pos != 0 ? record.start_pos : -1;
  // Without a start position, from is -1, which is no place to subtract a window from. Once a hit
  // has given a real position, the window applies again.
  bool unlimited = record.start_pos == 0 || plan.window == 0;
  for (;;) {
    const std::int64_t lower = unlimited ? 0 : from - plan.window - 1;
    const std::int64_t found = FindTextInFileFrom(state, file, text, fold, &from, lower);
    if (found < 1) return found;
    const std::int64_t counts = CountsAt(file, found, record, state.mls);
    if (counts < 0) return counts;
    if (counts == 1 && ++counted == plan.wanted) return found;
    from = found - 1;
    unlimited = plan.window == 0;
  }
}

// Searches the open file and fills the outcome's texts.
void SearchFile(RunState& state, CheckFile& file, ConditionRecord& record, const SearchPlan& plan,
                CheckOutcome* outcome) {
  const std::int64_t found = FindOccurrence(state, file, record, plan);
  if (found == kSearchKilled) {
    outcome->killed = true;
    outcome->failure = std::string(kKilledDuringCheck);
    // Zero makes ApplyReturnCode reset the run's code, and a named result becomes "0" as well.
    record.rc_value = 0;
  } else if (found == kSearchReadFailed) {
    outcome->failure = ReadErrorText(record.file, file);
  } else if (found < 1) {
    outcome->failure = "String " + Quoted(DoubleQuotes(record.search_text)) + " not found";
  } else {
    // Replaces the attributes text set before the search. It is reported only if the value check
    // below leaves the failure empty.
    outcome->success = "*** String Found at Position: " + std::to_string(found) +
                       " Max Quantity= " + std::to_string(plan.window) + " *** " +
                       std::string(kCrLf);
    outcome->failure = CheckFoundValue(file, found, record);
  }
}

// Existence, size, attributes, the open and the search.
CheckOutcome RunFileChecks(RunState& state, StepEnvironment& environment, ConditionRecord& record,
                           const SearchPlan& plan) {
  CheckOutcome outcome;
  // A line that names no file, and follows none that did, has a missing file.
  const std::string path =
      record.file.empty() ? "" : ResolveConditionPath(state, environment, record.file);
  std::string attributes;
  std::int64_t length = 0;
  if (!path.empty()) {
    FileIdentity identity = TaskFileIdentity(state);
    ScopedFileIdentity as_task(identity.uid, identity.gid, std::move(identity.groups));
    // If the task's identity could not be taken, the file is not looked at and is treated as
    // missing.
    if (as_task.ok()) attributes = VisibleFileAttributes(path, &length);
  }
  if (attributes.empty()) {
    // A missing file counts as an empty one that passes the size test.
    if (record.size_op == ">" || record.size_op == "<>" || record.size != 0) {
      outcome.failure = "Invalid file " + Quoted(record.file);
    }
    // The failure may be empty here while file_passed stays false: a missing file meets "= 0" but
    // not "> 0". An R=Rn line needs both, so it reports nothing for a missing file.
    return outcome;
  }
  if (!Holds(length <=> std::int64_t{record.size}, record.size_op)) {
    // A file of 120 bytes checked with "> 500" gives "File Size= 120 requested: >500".
    outcome.failure = "File Size= " + std::to_string(length) + " requested: " + record.size_op +
                      std::to_string(record.size);
    return outcome;
  }
  if (!AttributesMatch(attributes, record.attr_op, record.attrs)) {
    outcome.failure =
        "File Attribute " + attributes + " requested: " + record.attr_op + record.attrs;
    return outcome;
  }
  CheckFile file;
  const std::string mode(1, record.open_mode);
  if (OpenCheckFile(state, mode, path, &file) != 1) {
    outcome.failure = "Open " + Quoted(record.file) + " for " + mode + " not succesful";
    return outcome;
  }
  outcome.file_passed = true;
  outcome.success = "File " + Quoted(record.file) + " have requested attributes";
  if (!record.search_text.empty()) SearchFile(state, file, record, plan, &outcome);
  return outcome;  // the file closes with it
}

// A nonzero code can only raise the run's code, while zero clears it: from 8, a 4 leaves 8, a 0
// gives 0, and a 4 after that gives 4.
void ApplyReturnCode(RunState& state, std::int32_t rc_value) {
  if (rc_value == 0) {
    state.current_rc = 0;
  } else if (rc_value > state.current_rc) {
    state.current_rc = rc_value;
  }
}

// One pair of the value check: appends its failure to *result; false when
// the pair compares nothing.
bool ComparePair(std::string_view value, std::int32_t number, std::string_view op,
                 std::string_view text, std::int32_t pair_number, bool fold, std::string* result) {
  // The return value tells whether anything was compared, not whether it held; a pair that holds
  // returns true and adds no text.
  if (text == kNoComparison) return false;
  std::string failure;
  const bool quoted = !text.empty() && text.front() == '"';
  // A quoted text forces a byte comparison, as does a value that is no number. The choice matters:
  // 10 > 9 holds as numbers, but "10" sorts before "9" as text.
  if (quoted || number == kInvalidNumber) {
    // Drops the first and last characters. A lone quote has no closing one, so its length becomes
    // 0 and the pair compares nothing.
    std::string comparison(quoted ? text.substr(1, text.size() >= 2 ? text.size() - 2 : 0) : text);
    // Both sides folded: a lower-case comparison text must be able to match.
    if (fold) comparison = AsciiUpper(comparison);
    if (comparison.empty()) return false;
    if (Holds(CompareBytes(value, comparison), op)) return true;
    failure = Quoted(DoubleQuotes(value)) + std::string(op) + Quoted(DoubleQuotes(comparison)) +
              " = False";
  } else {
    if (Holds(number <=> pair_number, op)) return true;
    failure = std::to_string(number) + std::string(op) + std::to_string(pair_number) + " = False";
  }
  if (!result->empty()) *result += " + ";
  *result += failure;
  return true;
}

}  // namespace

std::string ConditionPrefix(int line_number, bool after, std::int32_t rc_value) {
  std::string prefix = " " + std::to_string(line_number) + " RC=" + std::to_string(rc_value);
  prefix.resize(12, ' ');
  prefix[0] = after ? '+' : '-';
  return prefix;
}

std::string ResolveConditionPath(const RunState& state, StepEnvironment& environment,
                                 const std::string& name) {
  // An absolute name is used as it is. Others go below the expanded work folder, or below the run
  // folder if that is empty; with neither, the name stays relative.
  if (!name.empty() && name.front() == kPathSeparator) return name;
  std::string base =
      environment.ExpandVariables(state, TrimField(state.record.work_dir), true, false);
  if (base.empty()) base = state.run_folder;
  return base.empty() ? name : JoinPath(base, name);
}

// An empty result means hidden, missing or not a regular file, and length is then left unset. Only
// the last part of the path decides on hidden, and stat follows links, so a link to a regular file
// counts as one.
std::string VisibleFileAttributes(const std::string& path, std::int64_t* length) {
  const std::size_t slash = path.rfind(kPathSeparator);
  const std::string_view base = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  if (!base.empty() && base.front() == '.') return "";  // hidden
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  *length = info.st_size;
  // "R" reflects the owner's write bit alone, not whether the task's account could write the file.
  return (info.st_mode & S_IWUSR) != 0 ? "A   " : "AR  ";
}

std::string CheckFileRcCondition(RunState& state, StepEnvironment& environment,
                                 ConditionRecord& record, const ConditionLine& line) {
  SearchPlan plan;
  plan.window = record.window != 0 ? record.window : state.msfs;
  // Small windows are raised to 80, so a line without one and an msfs of 40 searches 80. Zero is
  // left alone, as it means no limit.
  if (plan.window >= 1 && plan.window <= 79) plan.window = 80;
  plan.wanted = record.occurrence != 0 ? record.occurrence : 1;
  plan.forward = line.forward;
  // Built before the checks, so it shows the line's own code even if a kill sets rc_value to 0.
  const std::string prefix = ConditionPrefix(line.number, line.after, record.rc_value);

  const CheckOutcome outcome = RunFileChecks(state, environment, record, plan);
  std::string output;
  if (outcome.killed || (!record.rc_when_met && !outcome.failure.empty())) {
    // A killed check reports the kill whatever its R= form.
    output = prefix + outcome.failure + std::string(kCrLf);
    ApplyReturnCode(state, record.rc_value);
  } else if (record.rc_when_met && outcome.failure.empty() && outcome.file_passed) {
    output = prefix + outcome.success + std::string(kCrLf);
    ApplyReturnCode(state, record.rc_value);
  }
  // The entry is added whether or not the line reported anything.
  if (!record.result_name.empty()) {
    environment.AddEnvironmentEntry(state, record.result_name, std::to_string(record.rc_value));
  }
  return output;
}

std::string CheckFoundValue(CheckFile& file, std::int64_t found, const ConditionRecord& record) {
  if (record.value_length <= 0) return "";
  constexpr std::string_view kNotFound = "Value not found";
  // Positions start at 1. With "RC=" found at 10 and offset 0 the value starts at 13, and a length
  // of 4 needs a file of at least 16 bytes. A negative offset may point before the file, hence the
  // test for start < 1.
  const std::int64_t start =
      found + static_cast<std::int64_t>(record.search_text.size()) + record.value_offset;
  const std::int64_t file_length = file.Length();
  if (file_length < 0) return ReadErrorText(record.file, file);
  if (record.value_length > kMostValueLength || start < 1 ||
      start + record.value_length - 1 > file_length) {
    return std::string(kNotFound);
  }
  std::string value;
  const std::int64_t read = file.ReadAt(start, record.value_length, &value);
  if (read < 0) return ReadErrorText(record.file, file);
  if (read != record.value_length) return std::string(kNotFound);  // the file shrank meanwhile

  // Only the number is taken from the trimmed value; a text comparison still sees the blanks.
  const std::int32_t number = ParseNumber(TrimBlanks(value), true);
  const bool fold = record.case_insensitive;
  if (fold) value = AsciiUpper(value);
  std::string result;
  const bool first =
      ComparePair(value, number, record.op1, record.text1, record.num1, fold, &result);
  // Both pairs are always compared, so one report can name two failures: 5 against ">7" and "<3"
  // gives "5>7 = False + 5<3 = False".
  const bool second =
      ComparePair(value, number, record.op2, record.text2, record.num2, fold, &result);
  // With no pair compared, an empty result would pass for success, so it is turned into a failure.
  if (result.empty() && !first && !second) return "Empty values";
  return result;
}

std::string EvaluateFileRc(RunState& state, StepEnvironment& environment, ConditionRecord& record,
                           int pass) {
  // The server has let go of a run whose check took KILL or "END ".
  if (state.killed_during_checks || state.end_taken_during_checks) return "";
  // Carries the run state and environment into the shared evaluator. It holds references only, so
  // it must not outlive this call.
  class Checker final : public ConditionChecker {
   public:
    Checker(RunState& state, StepEnvironment& environment) : state_(state), env_(environment) {}
    std::string Check(ConditionRecord& record, const ConditionLine& line) override {
      return CheckFileRcCondition(state_, env_, record, line);
    }
    // Tests the same two flags as the entry check above, for a KILL or END that arrives while a
    // line is being checked.
    bool PassStopped() const override {
      return state_.killed_during_checks || state_.end_taken_during_checks;
    }

   private:
    RunState& state_;
    StepEnvironment& env_;
  };
  Checker checker(state, environment);
  return EvaluateFileRc(record, pass, state.expanded_file_rc, checker);
}

// The member record_ is handed over for changing, and a killed search does write its rc_value.
std::string TaskFileConditions::Evaluate(RunState& state, int mode) {
  return EvaluateFileRc(state, environment_, record_, mode);
}

}  // namespace vx::runner
