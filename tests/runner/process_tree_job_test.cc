// The job's figures come from its own processes: a sample reads the files
// of the runner and its descendants and of no other process, and finds the
// members that the sweep for ending the job finds.
#include "runner/process_tree_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "runner/job_accounting.h"
#include "runner/run_state.h"
#include "support/watched_process_files.h"

namespace vx::runner {
namespace {

std::set<pid_t> PidsOf(const std::vector<ProcessStat>& processes) {
  std::set<pid_t> pids;
  for (const ProcessStat& process : processes) pids.insert(process.pid);
  return pids;
}

// This test process plays the runner; its step has a child of its own.
class ProcessTreeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    step_ = ::fork();
    if (step_ == 0) {
      const pid_t child = ::fork();
      if (child == 0) {
        for (;;) ::pause();
      }
      (void)!::write(report[1], &child, sizeof child);
      for (;;) ::pause();
    }
    ::close(report[1]);
    ASSERT_GT(step_, 0);
    ASSERT_EQ(::read(report[0], &child_, sizeof child_), static_cast<ssize_t>(sizeof child_));
    ::close(report[0]);
  }
  void TearDown() override {
    ::kill(child_, SIGKILL);
    ::kill(step_, SIGKILL);
    ::waitpid(step_, nullptr, 0);
  }

  pid_t step_ = -1;
  pid_t child_ = -1;
};

TEST_F(ProcessTreeJobTest, ASampleReadsTheJobAndNothingElse) {
  testing::WatchedProcessFiles files;
  ProcessTreeJob job(files);
  job.Attach(step_);
  JobAccounting accounting(job);
  RunState state;
  const UsageFigures figures = accounting.Measure(state);
  EXPECT_EQ(files.read(), (std::set<pid_t>{::getpid(), step_, child_}));
  EXPECT_EQ(figures.process_count, 2);
  EXPECT_GT(figures.peak_mem_kb, 0);

  const std::set<pid_t> job_members{step_, child_};
  EXPECT_EQ(PidsOf(job.MembersForFigures()), job_members);
  EXPECT_EQ(PidsOf(job.AllMembers()), job_members);
}

}  // namespace
}  // namespace vx::runner
