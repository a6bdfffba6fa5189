// A burst of task files through the real server: the scan takes every
// finished file there is, so a client that drops hundreds at once finds
// them all queued by the first scan that sees them. The queue folder is a
// tmpfs: what is tested is how many files a scan takes, not the disk.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

class IntakeBurstTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::mount("tmpfs", queue_.c_str(), "tmpfs", 0, "size=256m,mode=755"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      if (server_ > 0) StopServer();
      ::umount2(queue_.c_str(), MNT_DETACH);
    }
    ServerTest::TearDown();
  }

  bool mounted_ = false;
};

TEST_F(IntakeBurstTest, SixHundredFilesDroppedAtOnceAreQueuedByTheFirstScanThatSeesThem) {
  constexpr int kFiles = 600;
  SetSetting("StartQ", "0");  // nothing runs: the scan is all that goes on
  StartServer();
  ASSERT_EQ(StopServer(), 0);
  // Dropped while no server runs, so that no scan sees a part of them.
  std::vector<std::string> names;
  for (int n = 1; n <= kFiles; ++n) {
    names.push_back("Burst" + std::to_string(n));
    Drop({.name = names.back(), .commands = {"/bin/true"}, .scheduled = LocalTimeIn(86400)});
  }
  // Every file is complete to the first scan only once the server's quiet
  // period for files still being written (2 s) has passed since the last.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  StartServer();

  // Each scan that takes files ends with a save; the first save that
  // holds any of the tasks is that of the first scan that took any file.
  std::optional<QueueSnapshot> first;
  ASSERT_TRUE(WaitFor(
      "the first save that holds tasks of the burst",
      [&] {
        first = QueueSnapshot::Read(queue_);
        return first && !first->Keys().empty();
      },
      std::chrono::seconds(100)));
  // The scan deletes the taken files after its save: whatever is still in
  // $InQ now was taken by it.
  for (const std::string& file : InputFiles()) {
    EXPECT_TRUE(file.starts_with(".taken-")) << file << " was left for a later scan";
  }
  EXPECT_EQ(first->Keys().size(), static_cast<std::size_t>(kFiles));
  for (const std::string& name : names) {
    EXPECT_EQ(first->KeysNamed(name).size(), 1u) << name;
  }
  EXPECT_TRUE(WaitFor("the taken files to be deleted", [&] { return InputFiles().empty(); }));
}

}  // namespace
}  // namespace vx::e2e
