#include "platform/queue_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/file_bytes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

using testing::ReadBytes;
using testing::WriteBytes;

class QueueLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-qlock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    fs::create_directories(base_ + "/q/data");
    WriteBytes(base_ + "/secret", "untouched");
    ASSERT_TRUE(QueueFs::Open(base_ + "/q", &fs_).ok());
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_;
  QueueFs fs_;
};

TEST_F(QueueLockTest, OneHolderAtATimeAndTheOthersLearnItsProcess) {
  QueueLock first;
  EXPECT_EQ(first.Acquire(fs_, "data/Queue.lock").outcome, QueueLockOutcome::kAcquired);
  EXPECT_EQ(ReadBytes(base_ + "/q/data/Queue.lock"), std::to_string(::getpid()) + "\r\n");

  // Another open of the file is another holder, as another server would be.
  QueueLock second;
  const QueueLockResult refused = second.Acquire(fs_, "data/Queue.lock");
  EXPECT_EQ(refused.outcome, QueueLockOutcome::kHeldElsewhere);
  EXPECT_EQ(refused.holder, ::getpid());
  EXPECT_FALSE(second.held());

  first.Release();
  EXPECT_EQ(second.Acquire(fs_, "data/Queue.lock").outcome, QueueLockOutcome::kAcquired);
}

TEST_F(QueueLockTest, AMissingFolderIsNoQueueAndNothingIsMade) {
  QueueLock lock;
  EXPECT_EQ(lock.Acquire(fs_, "none/Queue.lock").outcome, QueueLockOutcome::kNoFolder);
  EXPECT_FALSE(fs::exists(base_ + "/q/none"));
}

TEST_F(QueueLockTest, ALinkOrAFifoInItsPlaceIsRefusedAndNotFollowed) {
  fs::create_symlink(base_ + "/secret", base_ + "/q/data/Queue.lock");
  QueueLock lock;
  QueueLockResult result = lock.Acquire(fs_, "data/Queue.lock");
  EXPECT_EQ(result.outcome, QueueLockOutcome::kFailed);
  EXPECT_NE(result.message.find("Queue.lock"), std::string::npos) << result.message;
  EXPECT_EQ(ReadBytes(base_ + "/secret"), "untouched");

  fs::remove(base_ + "/q/data/Queue.lock");
  ASSERT_EQ(::mkfifo((base_ + "/q/data/Queue.lock").c_str(), 0600), 0);
  EXPECT_EQ(lock.Acquire(fs_, "data/Queue.lock").outcome, QueueLockOutcome::kFailed);
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace vx
