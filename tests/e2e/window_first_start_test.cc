// The real server's first start on a display of its own, without a queue
// folder: what the operator's Cancel on the queue-folder dialog leaves.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/e2e/window_server_fixture.h"

namespace vx::e2e {
namespace {

using FirstStartTest = WindowServerTest;

// Without a queue there is no server log: the server says why it ends on
// standard error and writes no log file into its current folder.
TEST_F(FirstStartTest, CancelOnTheQueueFolderDialogEndsWithoutALogFile) {
  SetSetting("ServPath", "");
  SpawnServer();
  const std::string dialog = WindowNamed("^Velmora Server Queue Folder$");
  ASSERT_FALSE(dialog.empty()) << ServerOutput();
  ASSERT_EQ(OnDisplay("xdotool windowfocus --sync " + dialog), "");
  OnDisplay("xdotool key --window " + dialog + " Escape");

  const pid_t pid = std::exchange(server_, -1);
  ASSERT_GT(pid, 0);
  const std::optional<int> status = WaitForExit(pid, kDeadline);
  ASSERT_TRUE(status.has_value()) << "the server did not end after Cancel";
  EXPECT_NE(*status, 0);
  EXPECT_NE(ServerOutput().find("no usable queue folder"), std::string::npos) << ServerOutput();
  EXPECT_FALSE(fs::exists(top_ + "/SrvLog.txt"));
}

}  // namespace
}  // namespace vx::e2e
