/*
 * Takes a command line apart in two stages that follow different quoting rules. SplitCommandLine
 * first cuts off the program word, where a backslash is an ordinary character, and then passes the
 * remaining text to the argument splitter, where backslashes before a quote are counted. Both scan
 * once from left to right.
 */
#include "platform/command_line.h"

namespace vx {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

bool IsArgumentSeparator(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string SplitProgramAndArgs(std::string_view text, std::string* rest, bool strip_quotes) {
  rest->clear();
  text = TrimBlanks(text);
  if (text.empty()) return {};
  if (text.front() != '"') {
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::string(text);
    // The blank stays in rest: "run a b" gives "run" and " a b".
    rest->assign(text.substr(blank));
    return std::string(text.substr(0, blank));
  }
  // Quoted word: find the closing quote, treating "" as one quote inside.
  std::string inner;
  std::size_t pos = 1;
  bool closed = false;
  while (pos < text.size()) {
    if (text[pos] != '"') {
      inner += text[pos++];
    } else if (pos + 1 < text.size() && text[pos + 1] == '"') {
      inner += strip_quotes ? "\"" : "\"\"";
      pos += 2;
    } else {
      closed = true;
      ++pos;
      break;
    }
  }
  // Without a closing quote the word has taken the whole text, so rest stays empty.
  if (closed) rest->assign(text.substr(pos));
  if (strip_quotes) return inner;
  return closed ? "\"" + inner + "\"" : "\"" + inner;
}

std::vector<std::string> SplitWindowsArguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsArgumentSeparator(text[pos])) ++pos;
    if (pos == text.size()) break;
    std::string argument;
    bool quoted = false;
    while (pos < text.size() && (quoted || !IsArgumentSeparator(text[pos]))) {
      const char c = text[pos];
      if (c == '\\') {
        std::size_t count = 0;
        while (pos < text.size() && text[pos] == '\\') {
          ++count;
          ++pos;
        }
        if (pos < text.size() && text[pos] == '"') {
          argument.append(count / 2, '\\');
          // Three backslashes and a quote give one backslash and a literal quote; two give one
          // backslash, and the quote is then handled as a grouping one.
          if (count % 2 == 1) {
            argument += '"';
            ++pos;
          }
          // An even count leaves the quote to group below.
        } else {
          argument.append(count, '\\');
        }
      } else if (c == '"') {
        // The state stays quoted here. Outside quotes the same pair opens and closes an empty
        // group.
        if (quoted && pos + 1 < text.size() && text[pos + 1] == '"') {
          argument += '"';
          pos += 2;
        } else {
          quoted = !quoted;
          ++pos;
        }
      } else {
        argument += c;
        ++pos;
      }
    }
    // Reached for empty words too, so a lone "" yields an empty argument.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

CommandLineParts SplitCommandLine(std::string_view command_line) {
  CommandLineParts parts;
  std::string rest;
  parts.program = SplitProgramAndArgs(command_line, &rest, /*strip_quotes=*/true);
  parts.arguments = SplitWindowsArguments(rest);
  return parts;
}

}  // namespace vx
