#include "runner/file_condition_parser.h"

#include "platform/ascii.h"

namespace vx::runner {
namespace {

constexpr char kQuote = '"';
constexpr std::string_view kCrLf = "\r\n";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsJoiner(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return false;
  const char pass = text[at];
  const char direction = text[at + 1];
  return (pass == '-' || pass == '+') && (direction == '>' || direction == '<');
}

// Where the value that starts at 0-based `from` ends (exclusive), reading to
// the first blank outside quotes; "" in a row is a literal quote. A quote
// that would open quotes as the line's last character is error "-4"; one
// that closes them there is accepted (a quoted value may end the line).
// npos stands for the error.
std::size_t EndOfPlainValue(std::string_view line, std::size_t from) {
  bool inside = false;
  std::size_t at = from;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c == ' ' && !inside) break;
    if (c != kQuote) continue;
    if (at + 1 == line.size()) {
      if (!inside) return std::string_view::npos;
      inside = false;
    } else if (line[at + 1] == kQuote) {
      ++at;
    } else {
      inside = !inside;
    }
  }
  return at;
}

// Where a "(" value ends (exclusive, behind its ")"): the first ")" outside
// quotes; npos when there is none.
std::size_t EndOfParenthesisedValue(std::string_view line, std::size_t open) {
  bool inside = false;
  for (std::size_t at = open + 1; at < line.size(); ++at) {
    if (line[at] == kQuote) inside = !inside;
    if (line[at] == ')' && !inside) return at + 1;
  }
  return std::string_view::npos;
}

// --- The per-letter interpreter. Each returns the error line's text after
// the line number, or "" when the parameter was taken.

std::string ReadRc(ConditionRecord& record, std::string_view value) {
  const bool when_met = !value.empty() && value.front() == 'R';
  const std::string_view digits = when_met ? value.substr(1) : value;
  const std::int32_t rc = ParseNumber(digits, false);
  if (rc < 0 || rc > 99) return " Invalid R=" + std::string(digits);
  record.rc_value = rc;
  record.rc_when_met = when_met;
  return "";
}

std::string StripQuotes(std::string text) {
  if (text.empty() || text.front() != kQuote) return text;
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
}

int CountOperators(const std::vector<OperandToken>& tokens, std::size_t* first) {
  int count = 0;
  for (std::size_t i = tokens.size(); i-- > 0;) {
    if (tokens[i].kind != TokenClass::kOperator) continue;
    ++count;
    *first = i;
  }
  return count;
}

// The attribute letters of the last token into record.attrs; false for a
// letter other than A, R, S, H.
bool ReadAttributes(ConditionRecord& record, std::string_view letters) {
  static constexpr std::string_view kOrder = "ARSH";
  for (const char letter : letters) {
    const std::size_t at = kOrder.find(AsciiUpper(std::string(1, letter))[0]);
    if (at == std::string_view::npos) return false;
    record.attrs[at] = kOrder[at];
  }
  return true;
}

std::string ReadFile(ConditionRecord& record, std::string_view value) {
  OperandTokens parsed = ParseQuotedOperand(value);
  if (parsed.result < 0) return " Invalid F=" + parsed.message;
  std::vector<OperandToken>& tokens = parsed.tokens;
  std::size_t first_op = 0;
  const int operators = CountOperators(tokens, &first_op);
  if (operators == 1 || operators == 2) {
    if (operators == 2 && tokens.size() >= 3) {
      const OperandToken last = tokens.back();
      tokens.pop_back();
      if (last.kind != TokenClass::kOperator) {
        if (!ReadAttributes(record, last.text)) return " Invalid Attribute " + std::string(value);
        if (tokens.back().kind == TokenClass::kOperator) {
          if (tokens.back().text != "=" && tokens.back().text != "<>") {
            return " Invalid Operand " + std::string(value);
          }
          record.attr_op = tokens.back().text;
          tokens.pop_back();
        }
      }
    }
    if (first_op + 1 >= tokens.size()) return " Invalid Syntax L=" + std::string(value);
    const std::int32_t size = ParseNumber(tokens[first_op + 1].text, false);
    if (size < 0) return " Invalid Length " + std::string(value);
    record.size_op = tokens[first_op].text;
    record.size = size;
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(first_op),
                 tokens.begin() + static_cast<std::ptrdiff_t>(first_op) + 2);
  }
  std::string name;
  if (tokens.size() == 1 && tokens[0].kind == TokenClass::kText) {
    name = tokens[0].text;
  } else if (tokens.size() == 3 && tokens[0].kind == TokenClass::kText &&
             (tokens[0].text == "R" || tokens[0].text == "W") &&
             tokens[1].kind == TokenClass::kComma && tokens[2].kind == TokenClass::kText &&
             tokens[2].text.size() >= 4) {
    record.open_mode = tokens[0].text[0];
    name = tokens[2].text;
  }
  name = StripQuotes(std::move(name));
  if (name.empty()) return " Invalid F= Syntax";
  record.file = std::move(name);
  return "";
}

std::string ReadSearch(ConditionRecord& record, std::string_view value) {
  const OperandTokens parsed = ParseQuotedOperand(value);
  if (parsed.result < 0) return " Invalid S=" + parsed.message;
  const std::vector<OperandToken>& tokens = parsed.tokens;
  if (tokens.size() == 1) {
    record.search_text = tokens[0].kind == TokenClass::kText ? tokens[0].text : "";
  } else if (tokens.size() == 3 && tokens[1].kind == TokenClass::kComma) {
    // A first part that is no column would leave the search text of an
    // earlier line in force unnoticed.
    if (tokens[0].kind != TokenClass::kNumber) return " Invalid S= Syntax";
    record.search_column = ParseNumber(tokens[0].text, false);
    record.search_text = tokens[2].kind == TokenClass::kText ? tokens[2].text : "";
  } else {
    record.search_text.clear();
  }
  record.search_text = StripQuotes(record.search_text);
  if (record.search_text.empty()) return " Invalid S= Syntax";
  return "";
}

// One comparison pair of V=: operator and operand. A quoted operand keeps
// its quotes in the record, which makes the value check compare it as text.
bool ReadValuePair(const OperandToken& op, const OperandToken& operand, bool with_offset,
                   std::string* pair_op, std::string* pair_text, std::int32_t* pair_num) {
  if (operand.kind == TokenClass::kText) {
    *pair_text = operand.quoted ? std::string(1, kQuote) + operand.text + kQuote : operand.text;
    *pair_num = 0;
  } else if (operand.kind == TokenClass::kNumber) {
    *pair_num = ParseNumber(operand.text, false);
    *pair_text = with_offset ? operand.text : "";
  } else {
    return false;
  }
  *pair_op = op.text;
  return true;
}

std::string ReadValue(ConditionRecord& record, std::string_view value) {
  const OperandTokens parsed = ParseQuotedOperand(value);
  if (parsed.result < 0) return " Invalid V=" + parsed.message;
  const std::vector<OperandToken>& tokens = parsed.tokens;
  if (tokens.size() < 3) return " Invalid V=";
  const bool with_offset = tokens[1].kind == TokenClass::kComma;
  std::size_t pairs_at = 1;
  if (with_offset) {
    if (tokens[0].kind != TokenClass::kNumber) {
      record.value_offset = 0;
      return " Invalid V= Syntax";
    }
    record.value_offset = ParseNumber(tokens[0].text, false);
    pairs_at = 3;
  }
  const OperandToken& length = tokens[pairs_at - 1];
  if (length.kind != TokenClass::kNumber || ParseNumber(length.text, false) == -1) {
    return " Invalid V= Offset or Length";
  }
  record.value_length = ParseNumber(length.text, false);

  constexpr std::string_view kBadPairs = " Invalid V= Operand or Value";
  const std::size_t rest = tokens.size() - pairs_at;
  if (rest == 2) {
    if (tokens[pairs_at].kind != TokenClass::kOperator) return std::string(kBadPairs);
    if (!ReadValuePair(tokens[pairs_at], tokens[pairs_at + 1], with_offset, &record.op1,
                       &record.text1, &record.num1)) {
      return std::string(kBadPairs);
    }
    return "";
  }
  if (rest != 4) return std::string(kBadPairs);
  // In the two-pair form a pair without its operator compares nothing.
  for (int pair = 0; pair < 2; ++pair) {
    const std::size_t at = pairs_at + 2 * static_cast<std::size_t>(pair);
    if (tokens[at].kind != TokenClass::kOperator) continue;
    const bool taken = pair == 0 ? ReadValuePair(tokens[at], tokens[at + 1], with_offset,
                                                 &record.op1, &record.text1, &record.num1)
                                 : ReadValuePair(tokens[at], tokens[at + 1], with_offset,
                                                 &record.op2, &record.text2, &record.num2);
    if (!taken) return std::string(kBadPairs);
  }
  return "";
}

// Q=, N=, P=: a number 0 or above.
std::string ReadCount(std::int32_t* field, std::string_view value, std::string_view error) {
  const std::int32_t number = ParseNumber(value, false);
  if (number < 0) return std::string(error) + std::string(value);
  *field = number;
  return "";
}

std::string ReadParameter(ConditionRecord& record, std::string_view parameter) {
  const std::string_view value = parameter.substr(2);
  switch (AsciiUpper(parameter.substr(0, 1))[0]) {
    case 'R':
      return ReadRc(record, value);
    case 'F':
      return ReadFile(record, value);
    case 'S':
      return ReadSearch(record, value);
    case 'V':
      return ReadValue(record, value);
    case 'Q':
      return ReadCount(&record.window, value, " Invalid Quantity Q=");
    case 'N':
      return ReadCount(&record.occurrence, value, " Invalid Number N=");
    case 'P':
      return ReadCount(&record.start_pos, value, " Invalid Position P=");
    case 'C':
      if (AsciiUpper(value) != "N") return " Invalid Caps C=" + std::string(value);
      record.case_insensitive = false;
      return "";
    case '?': {
      std::string name(TrimBlanks(value));
      // The name may become a file name in the run folder: nothing but a
      // plain variable name passes.
      if (!IsResultName(name)) return " Invalid Parameter Name=" + name;
      record.result_name = std::move(name);
      return "";
    }
    default:
      return " Invalid Command " + std::string(parameter);
  }
}

std::string ErrorLine(int number, std::string_view text) {
  return std::to_string(number) + std::string(text) + std::string(kCrLf);
}

}  // namespace

void ConditionRecord::ResetLineFields() {
  open_mode = 'R';
  size_op = ">=";
  size = 0;
  attr_op = "<>";
  attrs = "    ";
  case_insensitive = true;
  op1 = ">=";
  op2 = "<";
  text1 = std::string(kNoComparison);
  text2 = std::string(kNoComparison);
  result_name.clear();
  rc_value = 0;
}

std::vector<ConditionLine> SplitConditionLines(std::string_view text) {
  std::vector<ConditionLine> lines;
  bool after = false;
  bool forward = false;
  int number = 0;
  std::size_t line_start = 0;
  const auto take = [&](std::size_t end) {
    lines.push_back(ConditionLine{std::string(text.substr(line_start, end - line_start)), number,
                                  after, forward});
  };
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, 2) == kCrLf) {
      ++number;
      if (at > line_start) take(at);
      at += 2;
      line_start = at;
    } else if (IsJoiner(text, at)) {
      after = text[at] == '+';
      forward = text[at + 1] == '>';
      at += 2;
      line_start = at;
    } else {
      ++at;
    }
  }
  if (line_start < text.size()) {
    ++number;
    take(text.size());
  }
  return lines;
}

std::string EvaluateFileRc(ConditionRecord& record, int pass, std::string_view text,
                           ConditionChecker& checker) {
  std::string output;
  for (const ConditionLine& line : SplitConditionLines(text)) {
    output += ParseFileRcCondition(record, pass, line, checker);
    if (checker.PassStopped()) break;
  }
  return output;
}

std::string ParseFileRcCondition(ConditionRecord& record, int pass, const ConditionLine& line,
                                 ConditionChecker& checker) {
  if (line.after != (pass == kAfterStepPass)) return "";
  record.ResetLineFields();
  const std::string_view text = line.text;
  bool any_parameter = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const ConditionParameter parameter = NextConditionParameter(pos, text);
    if (parameter.kind == ConditionParameter::Kind::kEnd) break;
    if (parameter.kind == ConditionParameter::Kind::kAbandon) return "";
    if (parameter.kind == ConditionParameter::Kind::kMalformed) {
      const std::size_t start = text.find_first_not_of(' ', pos);
      const std::string first = start == std::string_view::npos ? "" : std::string(1, text[start]);
      return ErrorLine(line.number, " Invalid Command " + first);
    }
    const std::string error = ReadParameter(record, parameter.text);
    if (!error.empty()) return ErrorLine(line.number, error);
    any_parameter = true;
    pos = parameter.next;
  }
  // A line of blanks would check what the record inherited.
  if (!any_parameter) return "";
  if (record.case_insensitive) record.search_text = AsciiUpper(record.search_text);
  return checker.Check(record, line);
}

ConditionParameter NextConditionParameter(std::size_t pos, std::string_view line) {
  using Kind = ConditionParameter::Kind;
  const std::size_t start = line.find_first_not_of(' ', pos);
  // Trailing blanks end the parameters.
  if (start == std::string_view::npos) return {Kind::kEnd, "", line.size()};
  if (line.size() < 3) return {Kind::kMalformed, "-1", line.size()};
  const std::size_t equals = line.find('=', start);
  if (equals == line.size() - 1) return {Kind::kAbandon, "", line.size()};
  if (start + 1 >= line.size() || line[start + 1] != '=')
    return {Kind::kMalformed, "-2", line.size()};
  const std::size_t value = start + 2;
  std::size_t end = 0;
  if (value < line.size() && line[value] == '(') {
    end = EndOfParenthesisedValue(line, value);
    if (end == std::string_view::npos) return {Kind::kMalformed, "-3", line.size()};
  } else {
    end = EndOfPlainValue(line, value);
    if (end == std::string_view::npos) return {Kind::kMalformed, "-4", line.size()};
  }
  std::string text(line.substr(start, end - start));
  const Kind kind = text.size() < 3 ? Kind::kMalformed : Kind::kParameter;
  return {kind, std::move(text), end + 1};
}

bool IsResultName(std::string_view name) {
  if (!name.empty() && name.back() == '$') name.remove_suffix(1);
  if (name.empty() || name.size() > 30) return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace vx::runner
