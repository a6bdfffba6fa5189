// The console file of a step whose task failed its logon: the runner
// writes it itself into a run folder that only the task's account may write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

using RunnerConsoleFileTest = ServerTest;

TEST_F(RunnerConsoleFileTest, FailedLogonLeavesItsConsoleFile) {
  StartServer();
  Drop({.name = "BadLogon", .commands = {"/bin/true"}, .password = "not the password"});
  const QueueSnapshot queue = WaitForStatus({"BadLogon"}, "Complete");
  const std::string key = queue.KeyOf("BadLogon");
  ASSERT_FALSE(key.empty());
  const std::string rf = queue.Cell(key, "RF");
  EXPECT_NE(ReadBytes(rf + "/Step1.txt").find("***** INVALID LOGON  RC=99 *****\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vx::e2e
