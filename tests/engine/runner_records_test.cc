// The notes of the runners a server has started: their names, their life
// from a runner's start to its reaping, and the start-up's sweep over the
// notes an earlier server left.
#include "engine/runner_records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/runner_process.h"
#include "engine/runner_slots.h"
#include "platform/path.h"
#include "platform/process_tree.h"
#include "support/engine_log.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;

TEST(RunnerRecordNameTest, NamesPidAndStartTimeAndNothingElse) {
  EXPECT_EQ(RecordName({1234, 987654321}), "1234.987654321");
  struct Case {
    std::string_view name;
    bool is_note;
  } const cases[] = {
      {"1234.987654321", true}, {"1.0", true},      {"1234", false},
      {"1234.", false},         {".5", false},      {"0.5", false},
      {"-3.5", false},          {"12.34.5", false}, {"12a.5", false},
      {"12.5 ", false},         {"..", false},      {"x.y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRecordName(c.name).has_value(), c.is_note) << c.name;
  }
  const std::optional<RunnerRecord> parsed = ParseRecordName("1234.987654321");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pid, 1234);
  EXPECT_EQ(parsed->start_time, 987654321u);
}

class RunnerRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrepareServerProcess());
    char pattern[] = "/tmp/vx-records-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
  }
  void TearDown() override {
    // Only a child not yet reaped still owns its pid.
    for (pid_t pid : children_) {
      siginfo_t info{};
      const id_t id = static_cast<id_t>(pid);
      if (::waitid(P_PID, id, &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(runtime_);
  }

  // A child that runs program until it is killed, as its stat names it.
  ProcessStat StartChild(const std::string& program) {
    std::string seconds = "1000";
    char* argv[] = {const_cast<char*>(program.c_str()), seconds.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    if (pid > 0) children_.push_back(pid);
    ProcessStat stat;
    EXPECT_TRUE(ReadProcessStat(pid, &stat));
    return stat;
  }

  std::string runtime_;
  std::vector<pid_t> children_;
  std::vector<std::string> log_;
};

TEST_F(RunnerRecordsTest, NotesAreAddedListedAndRemovedInThePrivateFolder) {
  const RunnerRecords records(runtime_);
  EXPECT_TRUE(records.List().empty());
  ASSERT_EQ(records.Add({10, 20}), 0);
  ASSERT_EQ(records.Add({11, 21}), 0);
  EXPECT_EQ(records.Add({11, 21}), 0);  // noted once
  std::ofstream(records.folder() + "/unrelated.txt") << "left alone";
  fs::create_directories(records.folder() + "/12.22/inner");  // a note's name on a folder
  struct stat folder {};
  ASSERT_EQ(::stat(records.folder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  std::vector<RunnerRecord> listed = records.List();
  ASSERT_EQ(listed.size(), 2u);
  records.Remove({10, 20});
  records.Remove({10, 20});  // already gone: no failure
  listed = records.List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].pid, 11);
  EXPECT_EQ(listed[0].start_time, 21u);
  EXPECT_TRUE(fs::exists(records.folder() + "/unrelated.txt"));

  std::vector<std::string> strays = records.ListStrays();
  std::sort(strays.begin(), strays.end());
  EXPECT_EQ(strays, (std::vector<std::string>{"12.22", "unrelated.txt"}));
  for (const std::string& stray : strays) EXPECT_EQ(records.RemoveStray(stray), 0) << stray;
  EXPECT_EQ(records.RemoveStray("unrelated.txt"), 0);  // already gone: no failure
  EXPECT_EQ(records.RemoveStray("../runners"), EINVAL);
  EXPECT_TRUE(records.ListStrays().empty());
  ASSERT_EQ(records.List().size(), 1u);

  const RunnerRecords none;
  EXPECT_FALSE(none.enabled());
  EXPECT_EQ(none.Add({10, 20}), 0);
  EXPECT_TRUE(none.List().empty());
  EXPECT_TRUE(none.ListStrays().empty());
}

TEST_F(RunnerRecordsTest, RunnerIsNotedFromItsStartUntilItIsReaped) {
  const char* path = std::getenv("FAKE_VXJOB");
  RunnerLaunch launch{path != nullptr ? path : FAKE_VXJOB_PATH, RunnerEnvironment()};
  RunnerSlots slots({}, runtime_);
  RunnerLink& link = slots.link(1);
  ASSERT_TRUE(link.CreateRunnerProcess(launch));
  const std::vector<RunnerRecord> noted = slots.records().List();
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].pid, link.runner_pid());
  ProcessStat stat;
  ASSERT_TRUE(ReadProcessStat(link.runner_pid(), &stat));
  EXPECT_EQ(noted[0].start_time, stat.start_time);
  link.CloseSlot();
  EXPECT_TRUE(slots.records().List().empty());
}

TEST_F(RunnerRecordsTest, NoteThatCannotBeRemovedAtTheRunnersEndIsLogged) {
  const char* path = std::getenv("FAKE_VXJOB");
  RunnerLaunch launch{path != nullptr ? path : FAKE_VXJOB_PATH, RunnerEnvironment()};
  testing::RecordingLog server_log(log_);
  RunnerSlots slots({}, runtime_, &server_log);
  RunnerLink& link = slots.link(1);
  ASSERT_TRUE(link.CreateRunnerProcess(launch));
  // A folder in the note's place cannot be unlinked.
  const std::string note =
      JoinPath(slots.records().folder(),
               RecordName({link.runner_pid(), slots.records().List()[0].start_time}));
  fs::remove(note);
  fs::create_directory(note);
  link.CloseSlot();
  EXPECT_EQ(log_, std::vector<std::string>{"Error occurred while removing " + note + "!\n" +
                                           std::strerror(EISDIR)});
}

TEST_F(RunnerRecordsTest, RunnerThatCannotBeNotedIsNotStarted) {
  // A file where the notes' folder belongs: no note can be made.
  std::ofstream(runtime_ + "/runners") << "in the way";
  const char* path = std::getenv("FAKE_VXJOB");
  RunnerLaunch launch{path != nullptr ? path : FAKE_VXJOB_PATH, RunnerEnvironment()};
  RunnerSlots slots({}, runtime_);
  EXPECT_FALSE(slots.link(1).CreateRunnerProcess(launch));
  EXPECT_FALSE(slots.link(1).has_runner());
}

TEST_F(RunnerRecordsTest, SweepEndsNotedRunnersAloneAndLeavesNoOtherName) {
  const RunnerRecords records(runtime_);
  // The runner program, as the server has its VxJob: a program that waits.
  const std::string program = runtime_ + "/VxJob";
  fs::copy_file("/bin/sleep", program);
  // Its file is replaced after it started, as by a reinstall: ended all the same.
  const ProcessStat replaced = StartChild(program);
  fs::copy_file("/bin/sleep", program + ".next");
  ASSERT_EQ(::rename((program + ".next").c_str(), program.c_str()), 0);
  const ProcessStat left = StartChild(program);           // still runs: ended
  const ProcessStat stopped = StartChild(program);        // stopped: ended all the same
  const ProcessStat other = StartChild(program);          // took over a noted pid: untouched
  const ProcessStat stranger = StartChild("/bin/sleep");  // another program: untouched
  ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
  for (const ProcessStat& runner : {replaced, left, stopped, stranger}) {
    ASSERT_EQ(records.Add({runner.pid, runner.start_time}), 0);
  }
  ASSERT_EQ(records.Add({other.pid, other.start_time - 1}), 0);
  // Stray names, some leading out of the folder.
  const std::string outside = runtime_ + "/outside";
  fs::create_directory(outside);
  std::ofstream(outside + "/kept.txt") << "kept";
  std::ofstream(records.folder() + "/unrelated.txt") << "stray";
  fs::create_symlink(outside + "/kept.txt", records.folder() + "/file-link");
  fs::create_directories(records.folder() + "/folder/inner");
  fs::create_directory_symlink(outside, records.folder() + "/folder/inner/folder-link");

  const std::string stranger_runs =
      fs::read_symlink("/proc/" + std::to_string(stranger.pid) + "/exe").string();
  testing::RecordingLog server_log(log_);
  const int ended = EndLeftRunners(records, program, server_log);
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(fs::is_empty(records.folder()));
  // The sweep has awaited the end of the runners it ended.
  for (const ProcessStat& runner : {replaced, left, stopped}) {
    int status = 0;
    ASSERT_EQ(::waitpid(runner.pid, &status, WNOHANG), runner.pid) << runner.pid << " still runs";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  for (const ProcessStat& untouched : {other, stranger}) {
    int status = 0;
    EXPECT_EQ(::waitpid(untouched.pid, &status, WNOHANG), 0) << untouched.pid << " was ended";
    ProcessStat now;
    ASSERT_TRUE(ReadProcessStat(untouched.pid, &now));
    // Sleeping or, on a busy machine, still on its way there: either way
    // neither stopped nor ended.
    EXPECT_TRUE(now.state != 'T' && now.state != 't' && now.state != 'Z' && now.state != 'X')
        << untouched.pid << " was signalled: state " << now.state;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  std::string kept;
  std::getline(std::ifstream(outside + "/kept.txt"), kept);
  EXPECT_EQ(kept, "kept");
  // The noted process itself, running another program, is left to the
  // operator, told.
  ASSERT_EQ(log_.size(), 4u);
  const std::string left_alone =
      "A process noted as a runner by an earlier server was left alone "
      "(process " +
      std::to_string(stranger.pid) + "): it runs " + stranger_runs + ", not the runner program " +
      program + ".";
  EXPECT_EQ(std::count(log_.begin(), log_.end(), left_alone), 1);
  for (const std::string& entry : log_) {
    if (entry == left_alone) continue;
    EXPECT_EQ(entry.find("A runner left running by an earlier server was ended with its steps "
                         "(process "),
              0u)
        << entry;
  }
}

TEST_F(RunnerRecordsTest, SweepLogsANameItCannotRemove) {
  const RunnerRecords records(runtime_);
  // Too deep to be emptied.
  std::string deep = records.folder() + "/deep";
  for (int level = 0; level < 20; ++level) deep += "/d";
  fs::create_directories(deep);

  testing::RecordingLog server_log(log_);
  EXPECT_EQ(EndLeftRunners(records, "/nonexistent/VxJob", server_log), 0);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "Error occurred while removing " + records.folder() + "/deep!\n" +
                         std::strerror(ELOOP));
}

}  // namespace
}  // namespace vx::engine
