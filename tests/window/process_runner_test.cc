/*
 * Runs real system programs through SystemProcessRunner and checks what comes back: the argument
 * list, exit code, collected output, start errors and the time limit. The tests rely on printf,
 * sh, sleep and true being installed.
 */
#include "window/process_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vx::window {
namespace {

using std::chrono::milliseconds;

TEST(SystemProcessRunnerTest, ArgumentsReachTheProgramOneByOneWithoutAShell) {
  SystemProcessRunner runner;
  // printf repeats its format for each further argument, so every "|" marks the end of one
  // argument; a shell would have expanded $HOME and the star.
  const ProcessResult result =
      runner.Run("printf", {"%s|", "a b", "c\"d", "$HOME;", "*"}, milliseconds(10000));
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "a b|c\"d|$HOME;|*|");
}

TEST(SystemProcessRunnerTest, ExitCodeAndBothOutputsAreCollected) {
  SystemProcessRunner runner;
  const ProcessResult result =
      runner.Run("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, milliseconds(10000));
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 3);
  // Both streams end up in one string, in the order written.
  EXPECT_EQ(result.output, "outerr");
}

TEST(SystemProcessRunnerTest, AMissingProgramIsNotStarted) {
  SystemProcessRunner runner;
  const ProcessResult result = runner.Run("vx-no-such-program", {}, milliseconds(10000));
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error, "vx-no-such-program: No such file or directory");

  std::string error;
  EXPECT_FALSE(runner.StartDetached("vx-no-such-program", {}, &error));
  EXPECT_EQ(error, "vx-no-such-program: No such file or directory");
  EXPECT_TRUE(runner.StartDetached("true", {}, &error));
}

TEST(SystemProcessRunnerTest, AProgramStillRunningAtTheLimitIsKilled) {
  SystemProcessRunner runner;
  const ProcessResult result = runner.Run("sleep", {"30"}, milliseconds(50));
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.finished);
  // A killed program reports 128 plus the signal number, as shells do; SIGKILL is 9, giving 137.
  EXPECT_EQ(result.exit_code, 128 + 9);
}

}  // namespace
}  // namespace vx::window
