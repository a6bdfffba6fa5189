// The /proc reader that keeps each file open from one round to the next:
// it must read what a fresh open reads, open nothing in a later round, let
// go of what a round left unread, and never take a process that ended for
// the one that took its pid over.
#include "platform/kept_process_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vx {
namespace {

// The descriptors this process has open now.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A child in a group of its own that sleeps until killed, after starting a
// sleeping child of its own when asked; wanted_pid, when not 0, is the pid
// it must have. -1 when it cannot be started (errno says why).
pid_t StartSleeper(bool with_child, pid_t wanted_pid = 0) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = -1;
  if (wanted_pid == 0) {
    pid = ::fork();
  } else {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted_pid);
    args.set_tid_size = 1;
    pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (with_child && ::fork() == 0) {
      for (;;) ::pause();
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  const int error = errno;
  ::close(ready[1]);
  char byte = 0;
  if (pid > 0 && ::read(ready[0], &byte, 1) != 1) pid = -1;
  ::close(ready[0]);
  errno = error;
  return pid;
}

// Kills the sleeper and its child and reaps the sleeper.
void EndSleeper(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// What one round of reads gives.
struct Round {
  bool ok = false;
  ProcessStat stat;
  ProcessIo io;
  ProcessMemory memory;
  std::vector<pid_t> children;
  std::vector<pid_t> threads;
};

Round ReadRound(ProcessFiles& files, pid_t pid) {
  Round round;
  round.ok = files.ReadStat(pid, &round.stat) && files.ReadIo(pid, &round.io) &&
             files.ReadMemory(pid, &round.memory) &&
             files.ReadChildren(pid, pid, &round.children) &&
             files.ListThreads(pid, &round.threads);
  return round;
}

TEST(KeptProcessFilesTest, ReadsWhatAFreshOpenReadsAndOpensNothingInTheNextRound) {
  const pid_t sleeper = StartSleeper(/*with_child=*/true);
  ASSERT_GT(sleeper, 0);
  KeptProcessFiles kept;
  const Round by_path = ReadRound(SystemProcessFiles(), sleeper);
  const Round first = ReadRound(kept, sleeper);
  ASSERT_TRUE(by_path.ok);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.stat.pid, sleeper);
  EXPECT_EQ(first.stat.start_time, by_path.stat.start_time);
  EXPECT_EQ(first.stat.ppid, ::getpid());
  EXPECT_EQ(first.children, by_path.children);
  EXPECT_EQ(first.children.size(), 1u);
  EXPECT_EQ(first.threads, std::vector<pid_t>{sleeper});
  EXPECT_EQ(first.memory.peak_resident_kb > 0, by_path.memory.peak_resident_kb > 0);
  // stat, io, status, the children of the first thread and the task folder.
  EXPECT_EQ(kept.kept(), 5u);

  const std::size_t open_before = OpenDescriptors();
  for (int round = 0; round < 3; ++round) {
    kept.NewRound();
    const Round again = ReadRound(kept, sleeper);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.stat.start_time, by_path.stat.start_time);
    EXPECT_EQ(again.children, by_path.children);
    EXPECT_EQ(again.threads, first.threads);
  }
  EXPECT_EQ(OpenDescriptors(), open_before);
  EXPECT_EQ(kept.kept(), 5u);
  EndSleeper(sleeper);
}

TEST(KeptProcessFilesTest, APidTakenOverIsReadAsItsNewProcessAndAnEndedOneAsGone) {
  const pid_t first = StartSleeper(/*with_child=*/false);
  ASSERT_GT(first, 0);
  KeptProcessFiles kept;
  const Round of_first = ReadRound(kept, first);
  ASSERT_TRUE(of_first.ok);
  EXPECT_TRUE(of_first.children.empty());
  EndSleeper(first);

  // The files kept for the first process read as gone (its children file
  // as empty), never as those of the process that took its pid over. The
  // two are told apart by the child only the second has: their start times
  // may fall in the same clock tick.
  const pid_t second = StartSleeper(/*with_child=*/true, first);
  if (second < 0 && (errno == EPERM || errno == EEXIST || errno == ENOSYS)) {
    GTEST_SKIP() << "cannot start a process with a chosen pid here (needs root)";
  }
  ASSERT_EQ(second, first);
  const Round of_second_by_path = ReadRound(SystemProcessFiles(), second);
  kept.NewRound();
  const Round of_second = ReadRound(kept, second);
  ASSERT_TRUE(of_second.ok);
  EXPECT_EQ(of_second.stat.start_time, of_second_by_path.stat.start_time);
  EXPECT_EQ(of_second.children, of_second_by_path.children);
  ASSERT_EQ(of_second.children.size(), 1u);
  EXPECT_NE(of_second.children, of_first.children);

  EndSleeper(second);
  kept.NewRound();
  EXPECT_FALSE(ReadRound(kept, second).ok);
  EXPECT_EQ(kept.kept(), 0u);
}

TEST(KeptProcessFilesTest, FilesTheLastRoundLeftUnreadAreClosed) {
  const pid_t sleeper = StartSleeper(/*with_child=*/false);
  ASSERT_GT(sleeper, 0);
  KeptProcessFiles kept;
  ProcessStat stat;
  ProcessIo io;
  ASSERT_TRUE(kept.ReadStat(sleeper, &stat));
  ASSERT_TRUE(kept.ReadIo(sleeper, &io));
  kept.NewRound();  // both were read in the round that ends here
  EXPECT_EQ(kept.kept(), 2u);
  ASSERT_TRUE(kept.ReadStat(sleeper, &stat));
  kept.NewRound();  // the io file was left unread
  EXPECT_EQ(kept.kept(), 1u);
  kept.NewRound();
  EXPECT_EQ(kept.kept(), 0u);
  EndSleeper(sleeper);
}

TEST(KeptProcessFilesTest, FilesBeyondTheLimitAreReadAndClosedAgain) {
  const pid_t sleeper = StartSleeper(/*with_child=*/true);
  ASSERT_GT(sleeper, 0);
  KeptProcessFiles kept(/*most_kept=*/2);
  const Round round = ReadRound(kept, sleeper);
  EndSleeper(sleeper);
  EXPECT_TRUE(round.ok);
  EXPECT_EQ(round.children.size(), 1u);
  EXPECT_EQ(kept.kept(), 2u);
}

TEST(KeptProcessFilesTest, ReapedUsageCountsTheSameCallsAsThroughFreshOpens) {
  KeptProcessFiles kept;
  ReapedUsage kept_before;
  ReapedUsage path_before;
  ASSERT_TRUE(ReadReapedUsage(&kept_before, kept));
  ASSERT_TRUE(ReadReapedUsage(&path_before, SystemProcessFiles()));
  constexpr int kWrites = 100;
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    for (int i = 0; i < kWrites; ++i) (void)!::write(null_fd, "x", 1);
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
  kept.NewRound();
  ReapedUsage kept_after;
  ReapedUsage path_after;
  ASSERT_TRUE(ReadReapedUsage(&kept_after, kept));
  ASSERT_TRUE(ReadReapedUsage(&path_after, SystemProcessFiles()));
  EXPECT_EQ(kept_after.io_calls - kept_before.io_calls, static_cast<std::uint64_t>(kWrites));
  EXPECT_EQ(path_after.io_calls - path_before.io_calls, static_cast<std::uint64_t>(kWrites));
}

}  // namespace
}  // namespace vx
