/*
 * Checks setting and reading the priority of a job's threads against real forked processes. A test
 * builds TwoThreadProcesses, waits for Ready(), sets a priority code and then compares the
 * scheduling of the threads or the highest code read back. The numbers returned count threads, so
 * n processes give 2n. Codes that need a stronger nice value are tried only as root.
 */
#include "runner/job_priority.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/thread_priority.h"
#include "runner/priority_codes.h"
#include "runner/runner_harness.h"

namespace vx::runner {
namespace {

// Processes of two threads each that wait until they are killed.
class TwoThreadProcesses {
 public:
  explicit TwoThreadProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      // The child stays in this branch: it must not go on with the fork loop, and _exit ends it
      // without running the test's destructors.
      if (pid == 0) {
        // Detached because destroying a std::thread that is still joinable would terminate the
        // process.
        std::thread([] { ::pause(); }).detach();
        ::pause();
        ::_exit(0);
      }
      pids_.push_back(pid);
    }
  }
  // The kill comes first, since the children pause without end and waitpid would block on them.
  ~TwoThreadProcesses() {
    for (const pid_t pid : pids_) {
      if (pid <= 0) continue;  // a failed fork: kill(-1) would end every process
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // True once every process runs both threads.
  bool Ready() const {
    // fork() returns before the child has started its second thread; a priority set that early
    // could miss the thread and give a smaller count.
    return vx::testing::Eventually([&] {
      for (const pid_t pid : pids_) {
        if (ThreadsOf(pid).size() != 2) return false;
      }
      return true;
    });
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

std::vector<ThreadScheduling> SchedulingsOf(const std::vector<pid_t>& processes) {
  std::vector<ThreadScheduling> all;
  for (const pid_t pid : processes) {
    for (const pid_t tid : ThreadsOf(pid)) {
      ThreadScheduling scheduling;
      EXPECT_EQ(GetThreadScheduling(tid, &scheduling), 0);
      all.push_back(scheduling);
    }
  }
  return all;
}

TEST(JobPriorityTest, SettingReachesEveryThreadOfEveryProcessAndCountsThem) {
  TwoThreadProcesses job(3);
  ASSERT_TRUE(job.Ready());
  std::vector<std::int32_t> codes = {13, 4};
  if (::geteuid() == 0) codes.push_back(41);  // a stronger nice value: root only
  for (const std::int32_t code : codes) {
    EXPECT_EQ(SetJobThreadsPriority(job.pids(), code), 6);
    // Every thread must hold the same scheduling, so the order in which the threads are listed
    // does not matter.
    EXPECT_EQ(SchedulingsOf(job.pids()), std::vector<ThreadScheduling>(6, SchedulingForCode(code)))
        << "code " << code;
  }
}

TEST(JobPriorityTest, ReadingGivesTheHighestCodeOfAnyThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "code 24 needs a stronger nice value: root only";
  TwoThreadProcesses job(2);
  ASSERT_TRUE(job.Ready());
  EXPECT_EQ(SetJobThreadsPriority(job.pids(), 21), 4);
  // One thread of four goes to 24 while the others stay at 21, so looking at only the first thread
  // or process would miss it.
  const pid_t second_thread = ThreadsOf(job.pids()[1]).back();
  ASSERT_EQ(SetThreadScheduling(second_thread, SchedulingForCode(24)), 0);

  std::int32_t highest = 0;
  EXPECT_EQ(ReadJobThreadsPriority(job.pids(), &highest), 4);
  EXPECT_EQ(highest, 24);
  highest = 30;  // a higher code asked about stays
  ReadJobThreadsPriority(job.pids(), &highest);
  EXPECT_EQ(highest, 30);

  JobPriority priority([&](pid_t) { return job.pids(); });
  EXPECT_EQ(priority.GetPriority(job.pids()[0], 0), 24);
  priority.SetPriority(job.pids()[0], 3);
  // Reading 3 as the highest code shows that the thread raised to 24 was lowered too.
  EXPECT_EQ(priority.GetPriority(job.pids()[0], 0), 3);
}

TEST(JobPriorityTest, ProcessesThatAreGoneAreSkipped) {
  // 1073741823 lies above the largest process id Linux gives out, so no process can have it.
  const std::vector<pid_t> gone = {0x3FFFFFFF};
  EXPECT_EQ(SetJobThreadsPriority(gone, 23), 0);
  std::int32_t highest = 5;
  EXPECT_EQ(ReadJobThreadsPriority(gone, &highest), 0);
  EXPECT_EQ(highest, 5);
}

TEST(JobPriorityTest, TheRunnersJobIsEveryLiveProcessBelowIt) {
  TwoThreadProcesses job(2);
  ASSERT_TRUE(job.Ready());
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  // Wait for the zombie state, or the child might still count as live when the processes are
  // listed.
  ASSERT_TRUE(vx::testing::Eventually([&] { return vx::testing::ProcessState(ended) == 'Z'; }));
  std::vector<pid_t> below = ProcessesBelowRunner(job.pids()[0]);
  std::vector<pid_t> expected = job.pids();
  // Both lists are sorted so that only their members are compared.
  std::sort(below.begin(), below.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(below, expected);  // the unreaped one is not a live process
  ::waitpid(ended, nullptr, 0);
}

}  // namespace
}  // namespace vx::runner
