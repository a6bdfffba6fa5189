// The real server and the runners an earlier server left behind: a restart
// ends every runner of the killed server with its steps, stopped ones
// included, and never touches a process that merely took over the pid of
// one it noted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/runner_records.h"
#include "platform/process_tree.h"
#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using RunnerSweepTest = ServerTest;

TEST_F(RunnerSweepTest, StoppedRunnerOfAKilledServerEndsWithItsStepAtTheNextStart) {
  StartServer();
  Drop({.name = "Frozen", .commands = {PidThenSleep("frozen.pid", 63)}});
  const pid_t step = WaitForStepPid("frozen.pid");
  const pid_t runner = RunnerOf(step);
  ASSERT_GT(runner, 0) << "the step's parent " << ParentOf(step) << " runs "
                       << ProgramOf(ParentOf(step));
  runner_pids_.push_back(runner);
  // A stopped runner never sees its input close when its server dies.
  ASSERT_EQ(::kill(runner, SIGSTOP), 0);
  ASSERT_TRUE(WaitFor("the runner to stop", [&] { return StateOf(runner) == 'T'; }));

  const engine::RunnerRecords records(runtime_);
  ASSERT_EQ(records.List().size(), 1u) << "the runner is noted where the next start looks";
  EXPECT_EQ(records.List()[0].pid, runner);

  KillServer();
  StartServer();
  EXPECT_TRUE(WaitFor("the step to end", [&] { return ProcessGone(step); }));
  EXPECT_TRUE(WaitFor("the runner to end", [&] { return ProcessGone(runner); }));
  EXPECT_TRUE(records.List().empty());
  EXPECT_NE(ServerLog().find("A runner left running by an earlier server was ended with its "
                             "steps (process " +
                             std::to_string(runner) + ")."),
            std::string::npos);
  EXPECT_EQ(StopServer(), 0);
  EXPECT_EQ(Queue().StatusOf("Frozen"), "Complete - Unfinished");
  EXPECT_EQ(LinesOf(shared_ + "frozen.pid").size(), 1u) << "the step ran again";
}

TEST_F(RunnerSweepTest, NoteWhosePidBelongsToAnotherProcessNowIsDroppedUntouched) {
  // The other process: the pid of a runner once noted, taken over since.
  struct Child {
    pid_t pid = ::fork();
    ~Child() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } child;
  if (child.pid == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t other = child.pid;
  ASSERT_GT(other, 0);
  ProcessStat stat;
  ASSERT_TRUE(ReadProcessStat(other, &stat));
  // And a runner that has ended for good.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const engine::RunnerRecords records(runtime_);
  ASSERT_EQ(records.Add({other, stat.start_time - 1}), 0);
  ASSERT_EQ(records.Add({gone, stat.start_time - 1}), 0);

  StartServer();
  EXPECT_TRUE(records.List().empty());
  ProcessStat now;
  ASSERT_TRUE(ReadProcessStat(other, &now)) << "the other process was ended";
  EXPECT_EQ(now.state, 'S') << "the other process was signalled";
  EXPECT_EQ(ServerLog().find("left running by an earlier server"), std::string::npos);
  EXPECT_EQ(StopServer(), 0);
}

}  // namespace
}  // namespace vx::e2e
