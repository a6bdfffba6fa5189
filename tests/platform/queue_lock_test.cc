#include "platform/queue_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "support/file_bytes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

using testing::WriteBytes;

// The folder locked and the temporary name it is made under.
constexpr char kName[] = "data";
constexpr char kTemp[] = ".data.new";

// A queue root "q" holding the folder "data", and the lock's calls on it.
class QueueLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-qlock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    queue_ = base_ + "/q";
    fs::create_directories(Q(kName));
    ASSERT_TRUE(QueueFs::Open(queue_, &fs_).ok());
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    fs::remove_all(base_);
  }

  std::string Q(const std::string& rel) const { return queue_ + "/" + rel; }
  QueueLockResult Lock(QueueLock& lock, bool make = false) {
    return lock.Acquire(fs_, kName, kTemp, make);
  }

  // Starts a process that takes an flock on the folder at path, as a server
  // does, and keeps it until it is killed; its id once it holds the lock,
  // -1 when it could not take it.
  pid_t HolderProcess(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
      const char taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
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

  static ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string base_;
  std::string queue_;
  QueueFs fs_;
  pid_t child_ = -1;
};

TEST_F(QueueLockTest, OneHolderAtATimeAndTheOthersLearnItsProcess) {
  const pid_t holder = HolderProcess(Q(kName));
  ASSERT_GT(holder, 0);
  QueueLock lock;
  const QueueLockResult refused = Lock(lock);
  EXPECT_EQ(refused.outcome, QueueLockOutcome::kHeldElsewhere);
  EXPECT_EQ(refused.holder, holder);
  EXPECT_FALSE(lock.held());

  // However the holder ends, the kernel drops its lock.
  KillHolder();
  EXPECT_EQ(Lock(lock).outcome, QueueLockOutcome::kAcquired);
  EXPECT_TRUE(lock.held());
  // Another open of the folder is another holder, as another server would be.
  QueueLock second;
  const QueueLockResult again = Lock(second, true);
  EXPECT_EQ(again.outcome, QueueLockOutcome::kHeldElsewhere);
  EXPECT_EQ(again.holder, ::getpid());
  lock.Release();
  EXPECT_EQ(Lock(second).outcome, QueueLockOutcome::kAcquired);
}

// The lock is the folder's own: no file in it, deleted or replaced, frees
// the queue for another holder, and the folder cannot be deleted while it
// holds the queue's files.
TEST_F(QueueLockTest, NothingDeletedInTheFolderGivesTheLockUp) {
  WriteBytes(Q("data/Queue.lock"), "1\r\n");
  QueueLock lock;
  ASSERT_EQ(Lock(lock).outcome, QueueLockOutcome::kAcquired);
  fs::remove(Q("data/Queue.lock"));
  WriteBytes(Q("data/Queue.lock"), "");
  EXPECT_NE(::rmdir(Q(kName).c_str()), 0);
  QueueLock second;
  EXPECT_EQ(Lock(second).outcome, QueueLockOutcome::kHeldElsewhere);
}

// A server that reaches the queue root through a link in its path meets the
// lock of the same folder.
TEST_F(QueueLockTest, ARootReachedThroughALinkMeetsTheSameLock) {
  fs::create_directory_symlink(base_, base_ + "/alias");
  QueueLock lock;
  ASSERT_EQ(Lock(lock).outcome, QueueLockOutcome::kAcquired);
  QueueFs through_link;
  ASSERT_TRUE(QueueFs::Open(base_ + "/alias/q", &through_link).ok());
  QueueLock second;
  EXPECT_EQ(second.Acquire(through_link, kName, kTemp, true).outcome,
            QueueLockOutcome::kHeldElsewhere);
}

TEST_F(QueueLockTest, AMissingFolderIsMadeLockedOnlyWhenAsked) {
  fs::remove(Q(kName));
  QueueLock lock;
  EXPECT_EQ(Lock(lock).outcome, QueueLockOutcome::kNoFolder);
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(fs::is_empty(queue_)) << "nothing is made";

  const QueueLockResult made = Lock(lock, true);
  EXPECT_EQ(made.outcome, QueueLockOutcome::kAcquired);
  EXPECT_EQ(made.message, "");
  EXPECT_TRUE(lock.Guards(fs_, kName));
  struct stat st {};
  ASSERT_EQ(::lstat(Q(kName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0U) << "only its owner may open it";
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(fs::exists(Q(kTemp)));
}

// The temporary folder is the lock of the making: a server that holds it
// keeps the others out before the folder has its name; one a crash left is
// taken over.
TEST_F(QueueLockTest, AFolderBeingMadeKeepsTheOthersOutUntilItsMakerEnds) {
  fs::remove(Q(kName));
  fs::create_directory(Q(kTemp));
  const ino_t temp = InodeOf(Q(kTemp));
  const pid_t maker = HolderProcess(Q(kTemp));
  ASSERT_GT(maker, 0);
  QueueLock lock;
  const QueueLockResult refused = Lock(lock, true);
  EXPECT_EQ(refused.outcome, QueueLockOutcome::kHeldElsewhere);
  EXPECT_EQ(refused.holder, maker);
  EXPECT_FALSE(fs::exists(Q(kName)));
  EXPECT_EQ(InodeOf(Q(kTemp)), temp);

  KillHolder();
  EXPECT_EQ(Lock(lock, true).outcome, QueueLockOutcome::kAcquired);
  EXPECT_EQ(InodeOf(Q(kName)), temp);
  EXPECT_FALSE(fs::exists(Q(kTemp)));
}

// A temporary folder that a crash left beside the folder is removed once
// the folder is locked; one that cannot be removed is reported.
TEST_F(QueueLockTest, ATemporaryFolderLeftBesideTheFolderIsRemovedOrReported) {
  fs::create_directory(Q(kTemp));
  QueueLock lock;
  QueueLockResult result = Lock(lock);
  EXPECT_EQ(result.outcome, QueueLockOutcome::kAcquired);
  EXPECT_EQ(result.message, "");
  EXPECT_FALSE(fs::exists(Q(kTemp)));

  fs::create_directory(Q(kTemp));
  WriteBytes(Q(".data.new/file"), "not empty");
  result = Lock(lock);
  EXPECT_EQ(result.outcome, QueueLockOutcome::kAcquired);
  EXPECT_NE(result.message.find(kTemp), std::string::npos) << result.message;
  EXPECT_TRUE(fs::exists(Q(".data.new/file")));
}

// A root where another server makes and locks the folder just before this
// one's rename: the rename replaces nothing.
class RacedFs : public QueueFs {
 public:
  explicit RacedFs(QueueFs base) : QueueFs(std::move(base)) {}
  FsStatus RenameNoReplace(std::string_view from_rel, std::string_view to_rel) override {
    if (!winner.held()) {
      EXPECT_TRUE(MakeFolder(to_rel, 0700).ok());
      EXPECT_EQ(winner.Acquire(*this, to_rel, kTemp, false).outcome, QueueLockOutcome::kAcquired);
    }
    return QueueFs::RenameNoReplace(from_rel, to_rel);
  }
  QueueLock winner;  // the other server's lock
};

TEST_F(QueueLockTest, AFolderMadeMeanwhileByAnotherIsMetAndTheTemporaryOneRemoved) {
  fs::remove(Q(kName));
  RacedFs raced(std::move(fs_));
  QueueLock lock;
  const QueueLockResult result = lock.Acquire(raced, kName, kTemp, true);
  EXPECT_EQ(result.outcome, QueueLockOutcome::kHeldElsewhere);
  EXPECT_EQ(result.holder, ::getpid());
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(raced.winner.Guards(raced, kName));
  EXPECT_FALSE(fs::exists(Q(kTemp)));
  raced.winner.Release();
  EXPECT_EQ(lock.Acquire(raced, kName, kTemp, true).outcome, QueueLockOutcome::kAcquired);
}

// Something else at either name fails without being followed, locked or
// made into the folder.
TEST_F(QueueLockTest, ALinkOrAFileAtEitherNameFailsAndIsNotFollowed) {
  fs::create_directory(base_ + "/outside");
  struct Case {
    const char* at;
    bool link;
  };
  for (const Case c : {Case{kName, true}, Case{kName, false}, Case{kTemp, true}}) {
    SCOPED_TRACE(std::string(c.at) + (c.link ? " a link" : " a file"));
    fs::remove_all(Q(kName));
    fs::remove_all(Q(kTemp));
    if (c.link) {
      fs::create_directory_symlink(base_ + "/outside", Q(c.at));
    } else {
      WriteBytes(Q(c.at), "not a folder");
    }
    QueueLock lock;
    const QueueLockResult result = Lock(lock, true);
    EXPECT_EQ(result.outcome, QueueLockOutcome::kFailed);
    EXPECT_NE(result.message.find(Q(c.at)), std::string::npos) << result.message;
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(fs::symlink_status(Q(c.at)).type(),
              c.link ? fs::file_type::symlink : fs::file_type::regular);
    EXPECT_GT(HolderProcess(base_ + "/outside"), 0) << "the folder linked to is not locked";
    KillHolder();
  }
  EXPECT_TRUE(fs::is_empty(base_ + "/outside"));
}

// A program the holder starts (a runner) must not keep the queue locked
// after the holder gives it up or dies.
TEST_F(QueueLockTest, AStartedProgramDoesNotInheritTheLock) {
  QueueLock lock;
  ASSERT_EQ(Lock(lock).outcome, QueueLockOutcome::kAcquired);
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
  EXPECT_EQ(Lock(second).outcome, QueueLockOutcome::kAcquired);
}

TEST_F(QueueLockTest, TheLockGuardsOnlyTheFolderItWasTakenOn) {
  QueueLock lock;
  EXPECT_FALSE(lock.Guards(fs_, kName));
  ASSERT_EQ(Lock(lock).outcome, QueueLockOutcome::kAcquired);
  QueueFs same;
  ASSERT_TRUE(QueueFs::Open(queue_, &same).ok());
  EXPECT_TRUE(lock.Guards(same, kName));
  fs::create_directory(Q("other"));
  EXPECT_FALSE(lock.Guards(same, "other"));
  EXPECT_FALSE(lock.Guards(QueueFs(), kName));
  // A folder put in its place is not the one locked.
  fs::rename(Q(kName), Q("moved"));
  fs::create_directory(Q(kName));
  EXPECT_FALSE(lock.Guards(same, kName));
  fs::remove(Q(kName));
  fs::rename(Q("moved"), Q(kName));
  lock.Release();
  EXPECT_FALSE(lock.Guards(same, kName));
}

}  // namespace
}  // namespace vx
