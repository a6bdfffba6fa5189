#include "runner/runner_hooks.h"

#include <gtest/gtest.h>

#include "runner/run_state.h"

namespace vx::runner {
namespace {

TEST(JoinedCommandBlockTest, JoinsProgramLinesAndLeavesInternalCommandsOut) {
  RunState state;
  JoinedCommandBlock block;
  const std::pair<const char*, const char*> cases[] = {
      {"prog1 a\r\nprog2 b", "prog1 a&prog2 b"},
      {"prog a   ", "prog a"},
      {"\r\n  \r\nprog", "prog"},
      {"/VxS;A=1\r\nprog x", "prog x"},
      {"prog a /vxs;X=1", "prog a"},
      {"/VxS;A=1", ""},
      {"", ""},
      {"a\nb", "a\nb"},  // only CR LF separates lines
      // The switch starts the line or follows a blank; within a word it is
      // part of a path.
      {"prog /tmp/vxrev/x", "prog /tmp/vxrev/x"},
      {"cd /home/vxtest", "cd /home/vxtest"},
      {"prog x\t/VxJB2000", "prog x"},
      {"prog /tmp/vxrev/x /VxJ500", "prog /tmp/vxrev/x"},
      {"/VxS;P=/tmp/vxrev", ""},
      {"prog a/vxs;X=1", "prog a/vxs;X=1"},
  };
  for (const auto& [text, line] : cases) {
    EXPECT_EQ(block.BuildCommandLine(state, text, true), line) << text;
    EXPECT_EQ(block.DisplayCommandLine(state, text), line) << text;
  }
}

TEST(RunFolderTest, BuiltFromUserFolderTaskNameAndIdOnlyWhenSafe) {
  RunState state;
  state.record.user_folder = "/q/DOM/user/   ";
  state.record.task_name = "Nightly  ";
  state.record.task_id = std::string("000042") + std::string(3, '\0');
  EXPECT_EQ(RunFolderPath(state), "/q/DOM/user/Nightly/000042/");
  state.record.user_folder = "/q/DOM/user";
  EXPECT_EQ(RunFolderPath(state), "/q/DOM/user/Nightly/000042/");

  for (const char* bad : {"..", ".", "a/b", ""}) {
    state.record.task_name = bad;
    EXPECT_EQ(RunFolderPath(state), "") << bad;
  }
}

}  // namespace
}  // namespace vx::runner
