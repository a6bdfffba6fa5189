// A step's command line taken apart for execve: the program word, then the
// arguments split as a Windows program splits its own command line. No shell
// takes part, so nothing in the line is expanded, globbed or redirected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vx {

// A command line taken apart.
struct CommandLineParts {
  std::string program;                 // first word, quotes stripped
  std::vector<std::string> arguments;  // without the program
};

// The first word of text after trimming blanks; *rest gets the text after
// it (starting with its separator for an unquoted word, right after the
// closing quote for a quoted one). A quoted word runs to the next lone quote,
// "" inside standing for one quote; with strip_quotes the surrounding quotes
// go and "" becomes ", otherwise the word is kept as written. An unclosed
// quote runs to the end.
std::string SplitProgramAndArgs(std::string_view text, std::string* rest, bool strip_quotes);

// Arguments by the Windows rules: blanks and tabs separate; double quotes
// group and may start or end inside a word; inside quotes "" is one quote;
// 2n backslashes before a quote give n backslashes and the quote groups,
// 2n+1 give n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> SplitWindowsArguments(std::string_view text);

// The program by SplitProgramAndArgs (quotes stripped), the rest by
// SplitWindowsArguments.
CommandLineParts SplitCommandLine(std::string_view command_line);

}  // namespace vx
