#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx {
namespace {

struct FirstWordCase {
  std::string text;
  bool strip;
  std::string word;
  std::string rest;
};

TEST(SplitProgramAndArgsTest, TakesTheFirstWord) {
  const std::vector<FirstWordCase> cases = {
      {"", true, "", ""},
      {"   ", true, "", ""},
      {"prog", true, "prog", ""},
      {"  prog -a b  ", true, "prog", " -a b"},
      {"prog\t-a", true, "prog\t-a", ""},  // only a blank ends an unquoted word
      {"\"/opt/my tools/run\" -a", true, "/opt/my tools/run", " -a"},
      {"\"/opt/my tools/run\" -a", false, "\"/opt/my tools/run\"", " -a"},
      {"\"say \"\"hi\"\"\" x", true, "say \"hi\"", " x"},
      {"\"say \"\"hi\"\"\" x", false, "\"say \"\"hi\"\"\"", " x"},
      {"\"a b\"c d", true, "a b", "c d"},
      {"\"never closed", true, "never closed", ""},
      {"\"never closed", false, "\"never closed", ""},
      {"\"\" x", true, "", " x"},
  };
  for (const FirstWordCase& c : cases) {
    std::string rest = "stale";
    EXPECT_EQ(SplitProgramAndArgs(c.text, &rest, c.strip), c.word) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

struct ArgumentsCase {
  std::string text;
  std::vector<std::string> arguments;
};

TEST(SplitWindowsArgumentsTest, FollowsTheWindowsRules) {
  const std::vector<ArgumentsCase> cases = {
      {"", {}},
      {" \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d e", {"ab cd", "e"}},      // quotes may open inside a word
      {"\"\" x", {"", "x"}},                // an empty quoted argument
      {"a\\\\b", {"a\\\\b"}},               // no quote: backslashes literal
      {"a\\\"b", {"a\"b"}},                 // 1 backslash + quote: literal quote
      {"a\\\\\"b c\"", {"a\\b c"}},         // 2 + quote: 1 backslash, quote groups
      {"a\\\\\\\"b", {"a\\\"b"}},           // 3 + quote: 1 backslash, literal quote
      {"\"a\\\\\\\\\" b", {"a\\\\", "b"}},  // 4 + quote: 2 backslashes, quote closes
      {"\"C:\\Program Files\\\\\" x", {"C:\\Program Files\\", "x"}},
      {"a\"b\"\" c d", {"ab\" c d"}},  // "" inside quotes is one quote
      {"\"unclosed arg", {"unclosed arg"}},
      {"trailing\\", {"trailing\\"}},
  };
  for (const ArgumentsCase& c : cases) {
    EXPECT_EQ(SplitWindowsArguments(c.text), c.arguments) << c.text;
  }
}

TEST(SplitCommandLineTest, ProgramByFirstWordRestByWindowsRules) {
  CommandLineParts parts = SplitCommandLine("/bin/sh -c \"id -u; echo \\\"done\\\"\"");
  EXPECT_EQ(parts.program, "/bin/sh");
  EXPECT_EQ(parts.arguments, (std::vector<std::string>{"-c", "id -u; echo \"done\""}));

  // The program word follows the first-word rule, not the argument rules:
  // a backslash before its closing quote does not escape it.
  parts = SplitCommandLine("\"C:\\tools\\\" x");
  EXPECT_EQ(parts.program, "C:\\tools\\");
  EXPECT_EQ(parts.arguments, std::vector<std::string>{"x"});

  parts = SplitCommandLine("   ");
  EXPECT_EQ(parts.program, "");
  EXPECT_TRUE(parts.arguments.empty());
}

}  // namespace
}  // namespace vx
