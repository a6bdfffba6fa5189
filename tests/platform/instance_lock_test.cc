/*
 * Exercises the lock that lets one server run per folder, the checks on that folder, and the
 * socket through which a second start reaches the running server. The fixture gives each test a
 * temporary folder of its own. Rival processes are forked children that report through their exit
 * codes, so outcomes are cast to int before they are compared. Listening depends on the lock: a
 * test acquires it, calls StartListening, lets a peer connect and then answers with ServeOne.
 * Tests that act as a second user skip themselves when not run as root.
 */
#include "platform/instance_lock.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/run_as_nobody.h"
#include "support/test_account.h"

namespace vx {
namespace {

using std::chrono::milliseconds;

// How long a test waits for a child to connect; only a bound, never reached
// when things work.
constexpr int kConnectBoundMs = 10000;

// Runs body in a forked child and returns its exit code (-1 when it died).
int RunChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit keeps the child from returning into the test runner, where it would go on to run
  // TearDown and delete the folder the parent still uses. An exit code holds 8 bits, so 99 arrives
  // intact but 256 would arrive as 0.
  if (pid == 0) ::_exit(body());
  int wstatus = 0;
  if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return -1;
  return WEXITSTATUS(wstatus);
}

// In a child: becomes the test account for good; false when it cannot.
bool BecomeTestUser(const passwd& account) {
  // The order matters: once the uid is given up, the process may no longer change its groups or
  // gid. Setting the real, effective and saved ids together leaves no way back to root.
  return ::setgroups(0, nullptr) == 0 &&
         ::setresgid(account.pw_gid, account.pw_gid, account.pw_gid) == 0 &&
         ::setresuid(account.pw_uid, account.pw_uid, account.pw_uid) == 0;
}

// Why a child cannot run as the test account here (empty when it can); the
// account in *account.
std::string TestAccountUnavailable(passwd* account) {
  if (::geteuid() != 0) return "needs root to run a child as another user";
  const passwd* entry = ::getpwnam(testing::kTestUser);
  if (entry == nullptr) return "account vxtest is missing: run scripts/setup-test-env.sh as root";
  *account = *entry;
  return {};
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. It creates
    // the folder with mode 0700, which is why SetUp widens it afterwards.
    char pattern[] = "/tmp/vx-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Other users' second starts must reach the socket.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Path(std::string_view name) const { return folder_ + "/" + std::string(name); }

  // Leaves a socket file that nobody listens on, as a killed server does.
  void LeaveStaleSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Path(kActivationSocketName);
    // copy adds no terminating null; the zeroed address and the one byte held back supply it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // bind creates the socket file and close does not remove it. As listen is never called, a
    // later connect finds the file but is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  // Waits until a peer is waiting on the listener.
  static void WaitForPeer(const ActivationListener& listener) {
    // A listening socket turns readable when a connection is queued, so poll returns 1 then and 0
    // when the time runs out. Without this wait ServeOne could run before the child has connected
    // and report kNoPeer.
    pollfd waiting{listener.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, kConnectBoundMs), 1) << "no peer connected";
  }

  std::string folder_;
};

TEST_F(InstanceLockTest, OnlyOneProcessHoldsTheLockUntilItLetsGo) {
  const auto other_process_gets = [&] {
    return RunChild([&] {
      InstanceLock lock;
      return static_cast<int>(lock.Acquire(folder_).outcome);
    });
  };
  InstanceLock lock;
  ASSERT_EQ(lock.Acquire(folder_).outcome, LockOutcome::kAcquired);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(lock.folder(), folder_);
  EXPECT_EQ(other_process_gets(), static_cast<int>(LockOutcome::kHeldElsewhere));

  lock.Release();
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(other_process_gets(), static_cast<int>(LockOutcome::kAcquired));
}

TEST_F(InstanceLockTest, TheLockOfAnEndedProcessIsFree) {
  // The child ends without releasing, as a killed server does.
  ASSERT_EQ(RunChild([&] {
              InstanceLock lock;
              return lock.Acquire(folder_).outcome == LockOutcome::kAcquired ? 0 : 1;
            }),
            0);
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire(folder_).outcome, LockOutcome::kAcquired);
}

TEST_F(InstanceLockTest, AnotherUserCanNeitherTakeNorHoldTheLock) {
  passwd account;
  if (const std::string why = TestAccountUnavailable(&account); !why.empty()) GTEST_SKIP() << why;
  // Before any server ran, and while one runs: the file is the owner's
  // alone, so another user cannot lock it to keep servers from starting.
  InstanceLock lock;
  ASSERT_EQ(lock.Acquire(folder_).outcome, LockOutcome::kAcquired);
  lock.Release();
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  const auto other_user_locks = [&] {
    return RunChild([&] {
      // 99 reports that the switch of user failed, so that the attempt is not made as root by
      // mistake.
      if (!BecomeTestUser(account)) return 99;
      InstanceLock other;
      return static_cast<int>(other.Acquire(folder_).outcome);
    });
  };
  EXPECT_EQ(other_user_locks(), static_cast<int>(LockOutcome::kFailed));
  ASSERT_EQ(lock.Acquire(folder_).outcome, LockOutcome::kAcquired);
  // The outcome is kFailed here too, not kHeldElsewhere: the other user is stopped in the same way
  // whether the lock is free or held.
  EXPECT_EQ(other_user_locks(), static_cast<int>(LockOutcome::kFailed));
}

TEST_F(InstanceLockTest, FailuresAreReportedWithTheirCause) {
  InstanceLock lock;
  const LockResult missing = lock.Acquire(Path("no-such-folder"));
  EXPECT_EQ(missing.outcome, LockOutcome::kFailed);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_NE(missing.message.find("no-such-folder"), std::string::npos) << missing.message;

  // A planted link must not make the server create or lock another file.
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path(kInstanceLockName).c_str()), 0);
  const LockResult linked = lock.Acquire(folder_);
  EXPECT_EQ(linked.outcome, LockOutcome::kFailed);
  // ELOOP is what open gives for a symbolic link when told not to follow it. The link dangles, so
  // following it while creating the lock file would have made "elsewhere", which the next check
  // rules out.
  EXPECT_EQ(linked.error, ELOOP);
  EXPECT_FALSE(std::filesystem::exists(Path("elsewhere")));
  EXPECT_FALSE(lock.held());
}

TEST_F(InstanceLockTest, RuntimeFolderIsCreatedPrivateAndCheckedBeforeUse) {
  std::string error;
  const std::string fresh = Path("fresh");
  // With this umask a plain mkdir of mode 0755 yields 0755 & ~077 = 0700, so the mode check below
  // passes only if the folder's mode is set regardless of the umask.
  const mode_t old_umask = ::umask(077);
  EXPECT_TRUE(PrepareRuntimeFolder(fresh, ::geteuid(), 0755, &error)) << error;
  ::umask(old_umask);
  struct stat info;
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // not narrowed by the umask
  EXPECT_TRUE(PrepareRuntimeFolder(fresh, ::geteuid(), 0755, &error)) << error;

  ASSERT_EQ(::mkdir(Path("open").c_str(), 0700), 0);
  // chmod ignores the umask, so the folder is certain to be writable by its group.
  ASSERT_EQ(::chmod(Path("open").c_str(), 0770), 0);
  std::ofstream(Path("file")) << "x";
  ASSERT_EQ(::symlink(fresh.c_str(), Path("link").c_str()), 0);
  // None of the three is repaired or replaced: a folder its group can write to, a regular file and
  // a symbolic link are each refused, with the path named in the message.
  for (const char* name : {"open", "file", "link"}) {
    error.clear();
    EXPECT_FALSE(PrepareRuntimeFolder(Path(name), ::geteuid(), 0700, &error)) << name;
    EXPECT_NE(error.find(Path(name)), std::string::npos) << error;
  }
  EXPECT_FALSE(PrepareRuntimeFolder(fresh, ::geteuid() + 1, 0755, &error));
  EXPECT_NE(error.find("belongs to uid"), std::string::npos) << error;
}

TEST_F(InstanceLockTest, RuntimeFolderOfAUserLiesInItsRuntimeDir) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user";
  const std::string base = Path("user-runtime");
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  // RunAsNobody's body must be able to create a folder in here, and mode 0700 admits only the
  // owner, so the base has to change hands first.
  ASSERT_EQ(::chown(base.c_str(), testing::kNobody, testing::kNobody), 0);
  const std::vector<int> seen = testing::RunAsNobody([&] {
    ::unsetenv("VX_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    std::string error;
    const bool found = InstanceRuntimeFolder(&error) == base + "/velmora";
    // Zeroed so that a failed stat yields mode 0, which cannot pass for the 0700 expected below.
    struct stat info {};
    ::stat((base + "/velmora").c_str(), &info);
    ::unsetenv("XDG_RUNTIME_DIR");
    const bool refused = InstanceRuntimeFolder(&error).empty() && !error.empty();
    return std::vector<int>{found, static_cast<int>(info.st_mode & 07777),
                            static_cast<int>(info.st_uid), refused};
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0]);
  EXPECT_EQ(seen[1], 0700);
  EXPECT_EQ(seen[2], static_cast<int>(testing::kNobody));
  EXPECT_TRUE(seen[3]) << "no runtime folder without XDG_RUNTIME_DIR";
}

TEST_F(InstanceLockTest, RuntimeFolderCanBeSetForTests) {
  const char* saved = std::getenv("VX_RUNTIME_DIR");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards saved serves
  // only to tell a variable that was unset from one that was empty.
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("VX_RUNTIME_DIR", folder_.c_str(), 1);
  EXPECT_EQ(InstanceRuntimeFolder(), folder_);
  if (saved != nullptr) {
    ::setenv("VX_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("VX_RUNTIME_DIR");
  }
}

TEST_F(InstanceLockTest, OnlyTheHolderListensAndReplacesAStaleSocket) {
  InstanceLock lock;
  ActivationListener listener;
  // StartListening refuses a lock that is not held, and the listener stays without a descriptor.
  EXPECT_EQ(listener.StartListening(lock), ENOLCK);
  EXPECT_EQ(listener.fd(), -1);

  LeaveStaleSocket();
  EXPECT_EQ(ActivatePrevInstance(folder_, milliseconds(200)), 0) << "nobody listens there";
  ASSERT_EQ(lock.Acquire(folder_).outcome, LockOutcome::kAcquired);
  // bind fails on a path that already exists, so the stale file has to go first. Holding the lock
  // is what shows that no running server still owns it.
  ASSERT_EQ(listener.StartListening(lock), 0);
  EXPECT_GE(listener.fd(), 0);
  struct stat info;
  ASSERT_EQ(::stat(Path(kActivationSocketName).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Connecting to a Unix socket needs write permission on its file. Mode 0666 lets other users
  // connect, so that ServeOne can answer them with a refusal.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_EQ(listener.ServeOne([] { FAIL() << "nobody asked"; }), ServeOutcome::kNoPeer);
}

TEST_F(InstanceLockTest, ASecondStartGetsNoAnswerWhileTheServerIsLoading) {
  InstanceLock lock;
  ASSERT_EQ(lock.Acquire(folder_).outcome, LockOutcome::kAcquired);
  // The lock is held but no socket exists yet, so the result is 0, the same as when no server
  // runs.
  EXPECT_EQ(ActivatePrevInstance(folder_, milliseconds(200)), 0);
}

TEST_F(InstanceLockTest, ASecondStartBringsTheServerToTheFront) {
  InstanceLock lock;
  ActivationListener listener;
  ASSERT_EQ(lock.Acquire(folder_).outcome, LockOutcome::kAcquired);
  ASSERT_EQ(listener.StartListening(lock), 0);
  const pid_t pid = ::fork();
  // The second start needs its own process because it waits for an answer that this one gives in
  // ServeOne. Its result becomes the exit code: 1 when the server was brought to the front.
  if (pid == 0) ::_exit(ActivatePrevInstance(folder_));
  WaitForPeer(listener);
  bool brought = false;
  EXPECT_EQ(listener.ServeOne([&] { brought = true; }), ServeOutcome::kActivated);
  EXPECT_TRUE(brought);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1);
}

TEST_F(InstanceLockTest, AnotherUserIsToldNoAndMovesNothing) {
  passwd account;
  if (const std::string why = TestAccountUnavailable(&account); !why.empty()) GTEST_SKIP() << why;
  InstanceLock lock;
  ActivationListener listener;
  ASSERT_EQ(lock.Acquire(folder_).outcome, LockOutcome::kAcquired);
  ASSERT_EQ(listener.StartListening(lock), 0);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(BecomeTestUser(account) ? ActivatePrevInstance(folder_) : 99);
  WaitForPeer(listener);
  EXPECT_EQ(listener.ServeOne([] { FAIL() << "another user moved the window"; }),
            ServeOutcome::kRefused);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  // A refused start returns 0, as if nobody had answered. The message prints the raw wait status,
  // which holds the exit code shifted left by 8 bits: 1 shows as 256, and 99 as 25344.
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "answer " << wstatus;
}

TEST_F(InstanceLockTest, APeerThatAsksNothingIsDropped) {
  InstanceLock lock;
  ActivationListener listener;
  ASSERT_EQ(lock.Acquire(folder_).outcome, LockOutcome::kAcquired);
  ASSERT_EQ(listener.StartListening(lock), 0);
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  Path(kActivationSocketName).copy(address.sun_path, sizeof address.sun_path - 1);
  // No child is needed: connect succeeds as soon as the connection is queued. It stays queued
  // after the peer closes, so ServeOne still accepts it, then meets the end of the stream instead
  // of a request.
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(peer);
  EXPECT_EQ(listener.ServeOne([] { FAIL() << "nothing was asked"; }), ServeOutcome::kNoRequest);
}

}  // namespace
}  // namespace vx
