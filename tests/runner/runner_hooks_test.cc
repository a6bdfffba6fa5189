/*
 * Checks that the run folder path is joined from trimmed record fields, and is empty when the task
 * name cannot serve as one folder level.
 */
#include "runner/runner_hooks.h"

#include <gtest/gtest.h>

#include "runner/run_state.h"

namespace vx::runner {
namespace {

TEST(RunFolderTest, BuiltFromUserFolderTaskNameAndIdOnlyWhenSafe) {
  RunState state;
  state.record.user_folder = "/q/DOM/user/   ";
  state.record.task_name = "Nightly  ";
  // The NULs are appended by count, since a plain literal would end at its first one.
  state.record.task_id = std::string("000042") + std::string(3, '\0');
  EXPECT_EQ(RunFolderPath(state), "/q/DOM/user/Nightly/000042/");
  // No closing slash this time, yet the path stays the same.
  state.record.user_folder = "/q/DOM/user";
  EXPECT_EQ(RunFolderPath(state), "/q/DOM/user/Nightly/000042/");

  for (const char* bad : {"..", ".", "a/b", ""}) {
    state.record.task_name = bad;
    EXPECT_EQ(RunFolderPath(state), "") << bad;
  }
}

}  // namespace
}  // namespace vx::runner
