#include "platform/queue_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/file_bytes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

using testing::WriteBytes;

class QueueLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-qlock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    queue_ = base_ + "/q";
    fs::create_directories(queue_ + "/data");
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    fs::remove_all(base_);
  }

  // Starts a process that takes the lock on folder and keeps it until it is
  // killed; its id once it holds the lock, -1 when it could not take it.
  pid_t HolderProcess(const std::string& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      QueueLock lock;
      const char taken = lock.Acquire(folder).outcome == QueueLockOutcome::kAcquired ? '1' : '0';
      (void)::write(ready[1], &taken, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char taken = '0';
    const bool told = ::read(ready[0], &taken, 1) == 1;
    ::close(ready[0]);
    return told && taken == '1' ? child_ : -1;
  }

  // Ends the process HolderProcess started, as a kill ends a server.
  void KillHolder() {
    ASSERT_GT(child_, 0);
    ASSERT_EQ(::kill(child_, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child_, nullptr, 0), child_);
    child_ = -1;
  }

  std::string base_;
  std::string queue_;
  pid_t child_ = -1;
};

TEST_F(QueueLockTest, OneHolderAtATimeAndTheOthersLearnItsProcess) {
  const pid_t holder = HolderProcess(queue_);
  ASSERT_GT(holder, 0);
  QueueLock lock;
  const QueueLockResult refused = lock.Acquire(queue_);
  EXPECT_EQ(refused.outcome, QueueLockOutcome::kHeldElsewhere);
  EXPECT_EQ(refused.holder, holder);
  EXPECT_FALSE(lock.held());

  // However the holder ends, the kernel drops its lock.
  KillHolder();
  EXPECT_EQ(lock.Acquire(queue_).outcome, QueueLockOutcome::kAcquired);
  EXPECT_TRUE(lock.held());
  // Another open of the folder is another holder, as another server would be.
  QueueLock second;
  const QueueLockResult again = second.Acquire(queue_ + "/");
  EXPECT_EQ(again.outcome, QueueLockOutcome::kHeldElsewhere);
  EXPECT_EQ(again.holder, ::getpid());
  lock.Release();
  EXPECT_EQ(second.Acquire(queue_).outcome, QueueLockOutcome::kAcquired);
}

// The lock is the folder's own: no file in it, deleted or replaced, frees
// the queue for another holder, and the folder cannot be deleted while it
// holds the queue's files.
TEST_F(QueueLockTest, NothingDeletedInTheFolderGivesTheLockUp) {
  WriteBytes(queue_ + "/data/Queue.lock", "1\r\n");
  QueueLock lock;
  ASSERT_EQ(lock.Acquire(queue_).outcome, QueueLockOutcome::kAcquired);
  fs::remove(queue_ + "/data/Queue.lock");
  WriteBytes(queue_ + "/data/Queue.lock", "");
  EXPECT_NE(::rmdir(queue_.c_str()), 0);
  QueueLock second;
  EXPECT_EQ(second.Acquire(queue_).outcome, QueueLockOutcome::kHeldElsewhere);
}

// A server reaching the queue folder through a link meets the lock of the
// folder it names: it writes by that path into the same folder.
TEST_F(QueueLockTest, ALinkToTheFolderMeetsTheFoldersLock) {
  fs::create_directory_symlink(queue_, base_ + "/alias");
  QueueLock lock;
  ASSERT_EQ(lock.Acquire(queue_).outcome, QueueLockOutcome::kAcquired);
  QueueLock through_link;
  EXPECT_EQ(through_link.Acquire(base_ + "/alias").outcome, QueueLockOutcome::kHeldElsewhere);
}

TEST_F(QueueLockTest, NoFolderAtThePathFailsAndNothingIsMade) {
  WriteBytes(base_ + "/file", "not a folder");
  for (const std::string& path : {base_ + "/none", base_ + "/file"}) {
    SCOPED_TRACE(path);
    QueueLock lock;
    const QueueLockResult result = lock.Acquire(path);
    EXPECT_EQ(result.outcome, QueueLockOutcome::kFailed);
    EXPECT_NE(result.message.find(path), std::string::npos) << result.message;
    EXPECT_FALSE(lock.held());
  }
  EXPECT_FALSE(fs::exists(base_ + "/none"));
}

// A program the holder starts (a runner) must not keep the queue locked
// after the holder gives it up or dies.
TEST_F(QueueLockTest, AStartedProgramDoesNotInheritTheLock) {
  QueueLock lock;
  ASSERT_EQ(lock.Acquire(queue_).outcome, QueueLockOutcome::kAcquired);
  child_ = ::fork();
  if (child_ == 0) {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child_, 0);
  // Once exec has replaced the child, only what it inherited stays open.
  const std::string exe = "/proc/" + std::to_string(child_) + "/exe";
  const auto runs_sleep = [&] {
    std::error_code error;
    return fs::read_symlink(exe, error).filename() == "sleep";
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  while (!runs_sleep() && std::chrono::steady_clock::now() < until) ::usleep(10000);
  ASSERT_TRUE(runs_sleep());
  lock.Release();
  QueueLock second;
  EXPECT_EQ(second.Acquire(queue_).outcome, QueueLockOutcome::kAcquired);
}

TEST_F(QueueLockTest, TheLockGuardsOnlyTheFolderItWasTakenOn) {
  QueueLock lock;
  EXPECT_FALSE(lock.Guards(QueueFs()));
  ASSERT_EQ(lock.Acquire(queue_).outcome, QueueLockOutcome::kAcquired);
  QueueFs same;
  ASSERT_TRUE(QueueFs::Open(queue_, &same).ok());
  EXPECT_TRUE(lock.Guards(same));
  QueueFs other;
  ASSERT_TRUE(QueueFs::Open(queue_ + "/data", &other).ok());
  EXPECT_FALSE(lock.Guards(other));
  lock.Release();
  EXPECT_FALSE(lock.Guards(same));
}

}  // namespace
}  // namespace vx
