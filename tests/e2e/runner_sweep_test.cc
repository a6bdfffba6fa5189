// The real server and the runners an earlier server left behind: a restart
// ends every runner of the killed server with its steps, stopped ones
// included, also one whose program file was replaced since it started, and
// never touches a process that merely took over the pid of one it noted or
// that runs another program; it leaves no name in the runners' folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/runner_records.h"
#include "platform/process_tree.h"
#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

// A child of the test that is ended and reaped when the test ends.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The names in a folder.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Whether the runner's program file is replaced after the runner started.
class StoppedRunnerTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoppedRunnerTest, StoppedRunnerOfAKilledServerEndsWithItsStepAtTheNextStart) {
  const bool replaced = GetParam();
  if (replaced) UseOwnProgramFolder();
  StartServer();
  Drop({.name = "Frozen", .commands = {PidThenSleep("frozen.pid", 63)}});
  const pid_t step = WaitForStepPid("frozen.pid");
  const pid_t runner = ParentOf(step);
  ASSERT_GT(runner, 0);
  ASSERT_EQ(ProgramOf(runner), runner_path_) << "the step's parent " << runner;
  runner_pids_.push_back(runner);
  if (replaced) {
    // As a rebuild or a reinstall does: a new file takes the name over.
    const std::string next = runner_path_ + ".next";
    fs::copy_file(VXJOB_PATH, next);
    ASSERT_EQ(::rename(next.c_str(), runner_path_.c_str()), 0);
    ASSERT_EQ(ProgramOf(runner), runner_path_ + " (deleted)");
  }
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
  EXPECT_TRUE(NamesIn(records.folder()).empty());
  EXPECT_NE(ServerLog().find("A runner left running by an earlier server was ended with its "
                             "steps (process " +
                             std::to_string(runner) + ")."),
            std::string::npos);
  EXPECT_EQ(StopServer(), 0);
  EXPECT_EQ(Queue().StatusOf("Frozen"), "Complete - Unfinished");
  EXPECT_EQ(LinesOf(shared_ + "frozen.pid").size(), 1u) << "the step ran again";
}

INSTANTIATE_TEST_SUITE_P(RunnerSweepTest, StoppedRunnerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ProgramReplacedSinceItStarted" : "ProgramAsItWas";
                         });

using RunnerSweepTest = ServerTest;

TEST_F(RunnerSweepTest, NotesOfOtherProcessesAndStrayNamesAreDroppedLeavingTheirTargets) {
  // The other process: the pid of a runner once noted, taken over since.
  Child taken_over;
  taken_over.pid = ::fork();
  if (taken_over.pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(taken_over.pid, 0);
  // A process of another program, noted by its very pid and start time.
  Child other_program;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "300";
  char* sleep_argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&other_program.pid, sleep_path, nullptr, nullptr, sleep_argv, environ),
            0);
  ProcessStat taken_stat;
  ProcessStat other_stat;
  ASSERT_TRUE(ReadProcessStat(taken_over.pid, &taken_stat));
  ASSERT_TRUE(ReadProcessStat(other_program.pid, &other_stat));
  // And a runner that has ended for good.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  const engine::RunnerRecords records(runtime_);
  ASSERT_EQ(records.Add({taken_over.pid, taken_stat.start_time - 1}), 0);
  ASSERT_EQ(records.Add({gone, taken_stat.start_time - 1}), 0);
  ASSERT_EQ(records.Add({other_program.pid, other_stat.start_time}), 0);
  // Names that are no note, some of them leading elsewhere.
  const std::string folder = records.folder() + "/";
  const std::string outside = top_ + "/outside/";
  fs::create_directory(outside);
  vx::testing::WriteBytes(outside + "kept.txt", "kept");
  vx::testing::WriteBytes(folder + "leftover.tmp", "");
  ASSERT_EQ(::symlink((outside + "kept.txt").c_str(), (folder + "file-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "folder-link").c_str()), 0);
  fs::create_directories(folder + "folder/inner");
  vx::testing::WriteBytes(folder + "folder/inner/note", "");
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "folder/inner/link").c_str()), 0);
  fs::create_directory(folder + "999999999.1");  // a note's name on a folder
  ASSERT_EQ(::mkfifo((folder + "fifo").c_str(), 0600), 0);

  StartServer();
  EXPECT_TRUE(NamesIn(records.folder()).empty());
  for (const ProcessStat& process : {taken_stat, other_stat}) {
    ProcessStat now;
    ASSERT_TRUE(ReadProcessStat(process.pid, &now)) << process.pid << " was ended";
    EXPECT_EQ(now.start_time, process.start_time);
    EXPECT_EQ(now.state, 'S') << process.pid << " was signalled";
  }
  EXPECT_EQ(NamesIn(outside), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(vx::testing::ReadBytes(outside + "kept.txt"), "kept");
  EXPECT_EQ(ServerLog().find("left running by an earlier server"), std::string::npos);
  EXPECT_EQ(StopServer(), 0);
}

}  // namespace
}  // namespace vx::e2e
