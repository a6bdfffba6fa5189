/*
 * Checks the environment handed to runners and the process-wide state that PrepareServerProcess
 * sets up. The first test puts the variable back before it asserts, and the second does its work
 * in a forked child, so neither leaves the test process changed.
 */
#include "engine/runner_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace vx::engine {
namespace {

// The runners find the server's runtime folder by the server's own rule,
// so they are given what that rule reads.
TEST(RunnerEnvironmentTest, RunnersGetWhatNamesTheServersRuntimeFolder) {
  const char* saved = std::getenv("VX_RUNTIME_DIR");
  // Copied, since setenv may overwrite or free the string getenv pointed to.
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("VX_RUNTIME_DIR", "/tmp/vx-test-runtime", 1);
  const std::vector<std::string> environment = RunnerEnvironment();
  if (saved != nullptr) {
    ::setenv("VX_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("VX_RUNTIME_DIR");
  }
  EXPECT_NE(
      std::find(environment.begin(), environment.end(), "VX_RUNTIME_DIR=/tmp/vx-test-runtime"),
      environment.end());
}

TEST(ServerProcessTest, PreparationOpensClosedStandardDescriptors) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(1);
    char target[64] = {};
    struct sigaction pipe_action {};
    int subreaper = 0;
    // readlink adds no terminator; reading at most 63 bytes into the zeroed 64 leaves one.
    const bool ok = PrepareServerProcess() && readlink("/proc/self/fd/1", target, 63) > 0 &&
                    std::string(target) == "/dev/null" &&
                    sigaction(SIGPIPE, nullptr, &pipe_action) == 0 &&
                    pipe_action.sa_handler == SIG_IGN &&
                    prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper == 1;
    // _exit keeps the child from going on to the remaining tests or running the parent's exit
    // handlers.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vx::engine
