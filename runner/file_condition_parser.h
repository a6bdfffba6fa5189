// The file-condition language of a step: the text is cut into condition
// lines at CR LF and at the joiners "->", "-<", "+>", "+<" (which also choose
// the pass and the search direction), each line is read parameter by
// parameter into the one ConditionRecord of the run, and a line that parsed
// cleanly is handed to a checker. Parsing touches no file; a parse error is
// the line's whole output: its line number, a fixed text and CR LF.
//
// The record is filled line by line and never cleared as a whole: a line
// that does not mention a kept field inherits it from the last line parsed,
// also from one that stopped at a parse error. Joiners are recognised inside
// quotes too. Stored texts depend on both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/condition_operands.h"

namespace vx::runner {

// A comparison text that compares nothing: two quote characters.
inline constexpr std::string_view kNoComparison = "\"\"";
// The passes, as EvaluateFileRc numbers them.
inline constexpr int kBeforeStepPass = 2;
inline constexpr int kAfterStepPass = 3;

// What the condition lines say; one record lives for the whole run. Fields
// marked "reset" get their start value at the start of every evaluated line,
// the others keep what the last parsed line left.
struct ConditionRecord {
  std::string file;                  // F= (kept)
  char open_mode = 'R';              // F=R,... / F=W,... (reset 'R')
  std::string size_op = ">=";        // F= (reset ">=")
  std::int32_t size = 0;             // F= (reset 0)
  std::string attr_op = "<>";        // F= (reset "<>")
  std::string attrs = "    ";        // A, R, S, H by position (reset blanks)
  std::string search_text;           // S= (kept; upper-cased unless C=N)
  std::int32_t search_column = 0;    // S=col,text (kept)
  std::int32_t occurrence = 0;       // N= (kept)
  std::int32_t start_pos = 0;        // P= (kept)
  std::int32_t window = 0;           // Q= (kept)
  bool case_insensitive = true;      // C=N clears it (reset true)
  std::int32_t value_offset = 0;     // V=offset,... (kept)
  std::int32_t value_length = 0;     // V= (kept)
  std::string op1 = ">=";            // V= pair 1 (reset ">=")
  std::string op2 = "<";             // V= pair 2 (reset "<")
  std::string text1{kNoComparison};  // reset kNoComparison; a quoted
  std::string text2{kNoComparison};  //   operand keeps its quotes
  std::int32_t num1 = 0;             // V= (kept)
  std::int32_t num2 = 0;             // V= (kept)
  std::string result_name;           // ?= (reset empty)
  std::int32_t rc_value = 0;         // R= (reset 0)
  bool rc_when_met = false;          // R=Rn sets, R=n clears (kept)

  // Gives the reset fields their start values.
  void ResetLineFields();
};

// One condition line as the splitter cut it out.
struct ConditionLine {
  std::string text;      // after the last joiner of its line, without CR LF
  int number = 0;        // 1 + the CR LF pairs before it
  bool after = false;    // belongs to the after-step pass
  bool forward = false;  // searches forward
};

// The condition lines of a text in order (lines with no character left
// after their last joiner are not lines). Each split starts before/backward.
std::vector<ConditionLine> SplitConditionLines(std::string_view text);

// Whoever checks a line that parsed cleanly.
class ConditionChecker {
 public:
  virtual ~ConditionChecker() = default;
  // The line's output; may change the record (a kill zeroes rc_value).
  virtual std::string Check(ConditionRecord& record, const ConditionLine& line) = 0;
  // True once the rest of the pass must not be evaluated.
  virtual bool PassStopped() const { return false; }
};

// The output of the pass (kBeforeStepPass or kAfterStepPass) over the text:
// the outputs of its lines joined in order; stops early when the checker
// says so.
std::string EvaluateFileRc(ConditionRecord& record, int pass, std::string_view text,
                           ConditionChecker& checker);

// One line: nothing for a line of the other pass (record untouched);
// otherwise resets the line fields, reads the parameters and returns the
// parse-error line or the checker's output.
std::string ParseFileRcCondition(ConditionRecord& record, int pass, const ConditionLine& line,
                                 ConditionChecker& checker);

// What the parameter reader found at a position.
struct ConditionParameter {
  enum class Kind {
    kParameter,  // text holds letter, "=" and value
    kMalformed,  // text holds the error code ("-1" .. "-4") or a too short parameter
    kAbandon,    // the first "=" from here ends the line: no output, no check
    kEnd,        // only blanks are left: the parameters are complete
  };
  Kind kind = Kind::kEnd;
  std::string text;
  std::size_t next = 0;  // where the next parameter is looked for (0-based)
};

// Reads the parameter at 0-based position pos of the line.
ConditionParameter NextConditionParameter(std::size_t pos, std::string_view line);

// True for a name that ?= may hand to the environment: 1 to 30 of A-Z, a-z,
// 0-9, "_", and an optional "$" at the end.
bool IsResultName(std::string_view name);

}  // namespace vx::runner
