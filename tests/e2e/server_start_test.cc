// The real server's start: one server per runtime folder, a second start
// that says why it ends, and a start without a queue folder that says which
// setting to make.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using ServerStartTest = ServerTest;

TEST_F(ServerStartTest, SecondServerEndsAndLeavesTheFirstServing) {
  StartServer();
  const pid_t first = server_;
  const std::size_t first_output = ServerOutput().size();

  const pid_t second = SpawnVxServ();
  ASSERT_GT(second, 0);
  const std::optional<int> status = WaitForExit(second, kDeadline);
  ASSERT_TRUE(status.has_value()) << "the second server did not end";
  EXPECT_EQ(*status, 1);
  const std::string second_output = ServerOutput().substr(first_output);
  EXPECT_EQ(second_output.find("serving the queue"), std::string::npos) << second_output;
  // Without a display nothing comes to the front: the second start says why
  // it ends, once.
  const std::string why =
      "VxServ: another instance is already running: it was asked to show its window (if it "
      "has one), and this start ends.\n";
  const std::size_t said = second_output.find(why);
  EXPECT_NE(said, std::string::npos) << second_output;
  EXPECT_EQ(second_output.find(why, said + 1), std::string::npos) << second_output;

  // The first one goes on serving its queue.
  EXPECT_FALSE(ProcessGone(first));
  Drop({.name = "StillServed", .commands = {"/bin/true"}});
  EXPECT_EQ(WaitForStatus({"StillServed"}, "Complete").StatusOf("StillServed"), "Complete");
}

TEST_F(ServerStartTest, MissingQueueFolderNamesTheSettingToSet) {
  SetSetting("ServPath", "");
  SpawnServer();
  const pid_t pid = std::exchange(server_, -1);
  const std::optional<int> status = WaitForExit(pid, kDeadline);
  ASSERT_TRUE(status.has_value()) << "the server did not end";
  EXPECT_NE(*status, 0);
  const std::string output = ServerOutput();
  EXPECT_NE(output.find("ServPath"), std::string::npos) << output;
  EXPECT_NE(output.find("vxreg"), std::string::npos) << output;
}

}  // namespace
}  // namespace vx::e2e
