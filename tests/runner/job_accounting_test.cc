// The step's job end to end: a real VxJob runs a shell step that starts
// children and orphans (handed to the runner when their parent ends); the
// answers count their usage, STOP and STRT hold and continue all of them
// (a hold does not nest), and KILL or the end of the run leaves none behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "runner/runner_harness.h"
#include "support/test_account.h"
#include "runner/step_report.h"
#include "store/cipher_key.h"
#include "store/text_cipher.h"

namespace vx::testing {
namespace {

using protocol::StepStartRecord;

// The processes whose command line holds the marker (zombies have none).
std::vector<pid_t> ProcessesWithMarker(const std::string& marker, const std::string& program = "") {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    std::string command = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find(marker) != std::string::npos && command.starts_with(program)) {
      found.push_back(pid);
    }
  }
  ::closedir(proc);
  return found;
}

// The parent's pid from /proc/<pid>/stat, or -1 when the process is gone.
pid_t ParentOf(pid_t pid) {
  const std::string line = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(line.c_str() + close + 4));
}

class JobAccountingTest : public ::testing::Test {
 protected:
  JobAccountingTest() {
    static int runs = 0;
    // A sleep of a little over 1000 s whose fraction names this test run.
    marker_ = "1000." + std::to_string(::getpid()) + std::to_string(++runs);
    EXPECT_EQ(::mkfifo(RunFile("go").c_str(), 0666), 0);
    ::chmod(RunFile("go").c_str(), 0666);
  }

  StepStartRecord Record(const std::string& script) const {
    StepStartRecord r = folders_.SampleRecord("/bin/sh -c \"" + script + "\"");
    r.buff_height = 100;
    r.cpu_priority = 23;
    r.sbs = 0;
    r.msfs = 0;
    r.mls = 0;
    return r;
  }

  std::string RunFile(const std::string& name) const { return folders_.run_folder() + name; }

  // A runner (as nobody when the test runs as root, unless as_root) that
  // has taken the record.
  std::unique_ptr<RunnerProcess> Launch(const StepStartRecord& record, bool as_root = false) {
    auto runner = std::make_unique<RunnerProcess>(
        !as_root, std::vector<std::string>{"PATH=/usr/bin:/bin",
                                           "VX_REGISTRY_ROOT=" + folders_.registry_root()});
    protocol::StepStartReply reply;
    EXPECT_TRUE(runner->Start(record, &reply).ok());
    return runner;
  }

  // Shell text that writes text into the run file name whole (never half).
  std::string WriteFile(const std::string& text, const std::string& name) const {
    return "echo " + text + " > " + RunFile(name) + ".tmp; mv " + RunFile(name) + ".tmp " +
           RunFile(name) + "; ";
  }

  // The start of every step: its pid, a child and an orphan that sleep.
  std::string SleepersScript() const {
    return WriteFile("$$", "pid") + "sleep " + marker_ + " & ( sleep " + marker_ + " & ) ; ";
  }

  // The number written into the run file once it is there.
  long long NumberIn(const std::string& name) {
    const std::string path = RunFile(name);
    EXPECT_TRUE(Eventually([&] { return ::access(path.c_str(), F_OK) == 0; })) << name;
    return std::atoll(ReadWholeFile(path).c_str());
  }

  // The step's sleeping child and its orphan, once both run.
  void FindSleepers(pid_t step, pid_t runner, pid_t* child, pid_t* orphan) {
    ASSERT_TRUE(Eventually([&] { return ProcessesWithMarker(marker_, "sleep ").size() == 2; }));
    for (const pid_t pid : ProcessesWithMarker(marker_, "sleep ")) {
      if (ParentOf(pid) == step) *child = pid;
      if (ParentOf(pid) == runner) *orphan = pid;
    }
    ASSERT_GT(*child, 0);
    ASSERT_GT(*orphan, 0);
  }

  void ReleaseStep() {
    int fd = -1;
    ASSERT_TRUE(Eventually([&] {
      fd = ::open(RunFile("go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    }));
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }

  // "END ", then the answer pipe's end: by then the cleanup has ended and
  // reaped every process of the job, which the runner, still alive, would
  // otherwise hold as zombies.
  void EndAndExpectNothingLeft(RunnerProcess& runner, const Expected& final,
                               const std::vector<pid_t>& job) {
    Expected last = final;
    last.phase = 5;
    ExpectAnswer(runner.Exchange(protocol::kCommandEnd), last);
    EXPECT_TRUE(runner.AnswerPipeAtEnd());
    for (const pid_t pid : job) EXPECT_EQ(ProcessState(pid), '?') << pid;
    EXPECT_TRUE(ProcessesWithMarker(marker_).empty());
    EXPECT_TRUE(runner.WaitExit());
  }

  RunFolders folders_;
  std::string marker_;
};

TEST_F(JobAccountingTest, CountsReapedOrphansAndEndsEveryProcessAtTheEnd) {
  // The worker is an orphan that burns CPU, makes 4000 I/O calls through a
  // child of its own, writes its CPU ticks (with its child's) and ends: the
  // runner reaps it, and its usage must stay in the figures.
  const std::string burn = "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done; ";
  const std::string write = "dd if=/dev/zero of=" + RunFile("data") + " bs=512 count=2000; ";
  const std::string own_ticks = "read -r s < /proc/self/stat; set -- $s; ";
  const std::string worker = "sh -c '" + WriteFile("$$", "worker") + burn + write + own_ticks +
                             WriteFile("$((${14}+${15}+${16}+${17}))", "cpu") + "'";
  auto runner =
      Launch(Record(SleepersScript() + "( " + worker + " & ) ; read line < " + RunFile("go")));
  const pid_t step = static_cast<pid_t>(NumberIn("pid"));
  pid_t child = -1, orphan = -1;
  FindSleepers(step, runner->pid(), &child, &orphan);
  const pid_t worker_pid = static_cast<pid_t>(NumberIn("worker"));
  const long long worker_ticks = NumberIn("cpu");
  ASSERT_GT(worker_ticks, 0) << "the worker must burn measurable CPU";
  // Gone, not a zombie: the runner has reaped it.
  ASSERT_TRUE(Eventually([&] { return ProcessState(worker_pid) == '?'; }));

  const Answer answer = runner->Exchange(protocol::kCommandStat);
  ExpectAnswer(answer, {"1", 258, 1, '+', 2, ""});
  const std::int64_t worker_time = worker_ticks * 10000000 / ::sysconf(_SC_CLK_TCK);
  EXPECT_GE(answer.status.kernel_time + answer.status.user_time, worker_time);
  EXPECT_GE(answer.status.io_count, 4000 * protocol::kCountScale);
  EXPECT_EQ(answer.status.io_count % protocol::kCountScale, 0);
  EXPECT_GT(answer.status.peak_mem_kb, 0);
  EXPECT_GT(answer.status.mem_kb, 0);
  // Figures never fall from one answer to the next.
  const Answer again = runner->Exchange(protocol::kCommandStat);
  EXPECT_GE(again.status.kernel_time, answer.status.kernel_time);
  EXPECT_GE(again.status.user_time, answer.status.user_time);
  EXPECT_GE(again.status.io_count, answer.status.io_count);
  EXPECT_GE(again.status.peak_mem_kb, answer.status.peak_mem_kb);

  // The step ends; its child and the orphan outlive it until the cleanup.
  ReleaseStep();
  const Expected final{"STEP OK", 0, 1, '+', 4, ""};
  ExpectAnswer(runner->StatUntilFinal(1), final);
  EXPECT_NE(ProcessState(child), '?');
  EXPECT_NE(ProcessState(orphan), '?');

  // The report counts them too: step, child, orphan and the worker, which
  // ended between two samples and was reaped by the runner.
  const std::string console = ReadWholeFile(RunFile("Step2.txt"));
  std::smatch usage;
  ASSERT_TRUE(std::regex_search(
      console, usage,
      std::regex("IO      ([0-9]+) \\| PeakMemory ([0-9]+) \\| Processes ([0-9]+)")))
      << console;
  EXPECT_GE(std::stoll(usage[1]), 4000);
  EXPECT_GT(std::stoll(usage[2]), 0);
  EXPECT_GE(std::stoll(usage[3]), 4);

  EndAndExpectNothingLeft(*runner, final, {step, child, orphan});
}

TEST_F(JobAccountingTest, StopHoldsTheWholeTreeUntilItsStartAndKillEndsTheOrphanToo) {
  auto runner = Launch(Record(SleepersScript() + "read line < " + RunFile("go")));
  const pid_t step = static_cast<pid_t>(NumberIn("pid"));
  pid_t child = -1, orphan = -1;
  FindSleepers(step, runner->pid(), &child, &orphan);
  const pid_t job[] = {step, child, orphan};
  const auto all_in = [&](auto state_holds) {
    return std::all_of(std::begin(job), std::end(job),
                       [&](pid_t pid) { return state_holds(ProcessState(pid)); });
  };
  const auto stopped = [](char state) { return state == 'T'; };
  const auto running = [](char state) { return state != 'T' && state != '?'; };

  ExpectAnswer(runner->Exchange(protocol::kCommandStop), {"0", 258, 1, '+', 2, ""});
  EXPECT_TRUE(Eventually([&] { return all_in(stopped); }));
  ExpectAnswer(runner->Exchange(protocol::kCommandStop), {"0", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  EXPECT_TRUE(all_in(stopped));
  // Holds count: the second STRT continues the whole tree.
  ExpectAnswer(runner->Exchange(protocol::kCommandResume), {"0", 258, 1, '+', 2, ""});
  EXPECT_TRUE(all_in(stopped));
  ExpectAnswer(runner->Exchange(protocol::kCommandResume), {"0", 258, 1, '+', 2, ""});
  EXPECT_TRUE(Eventually([&] { return all_in(running); }));

  // KILL: child and orphan are killed and reaped before the answer; the
  // step is killed and left to the run, which records its end.
  ExpectAnswer(runner->Exchange(protocol::kCommandKill), {"999", 258, 1, '+', 2, ""});
  EXPECT_EQ(ProcessState(child), '?');
  EXPECT_EQ(ProcessState(orphan), '?');
  EXPECT_TRUE(ProcessEnded(step));

  const std::string task = "\r\n***** Task #" + std::to_string(step);
  const std::string message =
      task + " HOLDED on user request *****\r\n" + task + " HOLDED on user request *****\r\n" +
      task + " RESUMED on user request *****\r\n" + task + " RESUMED on user request *****\r\n" +
      task + " KILLED on user request *****\r\n";
  const Expected final{"STEP OK", 0, 1, '+', 4, message};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  EndAndExpectNothingLeft(*runner, final, {step, child, orphan});
}

TEST_F(JobAccountingTest, KillEndsATreeWhoseProcessesKeepEndingAndBeingHandedOn) {
  // Subshells that each leave a sleeper and end, over and over: at any
  // moment a process of the job is ending or being handed to the runner.
  auto runner =
      Launch(Record(WriteFile("$$", "pid") + "while :; do ( sleep " + marker_ + " & ) ; done"));
  const pid_t step = static_cast<pid_t>(NumberIn("pid"));
  ASSERT_TRUE(Eventually([&] { return ProcessesWithMarker(marker_, "sleep ").size() >= 20; }));
  // The answers follow the tree while it changes.
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});

  ExpectAnswer(runner->Exchange(protocol::kCommandKill), {"999", 258, 1, '+', 2, ""});
  EXPECT_TRUE(ProcessesWithMarker(marker_).empty());
  EXPECT_TRUE(ProcessEnded(step));
  const std::string message =
      "\r\n***** Task #" + std::to_string(step) + " KILLED on user request *****\r\n";
  const Expected final{"STEP OK", 0, 1, '+', 4, message};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  EndAndExpectNothingLeft(*runner, final, {step});
}

TEST_F(JobAccountingTest, StepReportLinesCarryTheJobAndItsUsage) {
  auto runner = Launch(Record("echo report line"));
  const Expected final{"STEP OK", 0, 1, '+', 4, ""};
  const Answer last = runner->StatUntilFinal(1);
  ExpectAnswer(last, final);
  // The memory figure that the server accounts holds at least the peak of
  // the step's largest process, even when no answer saw the step alive.
  EXPECT_GT(last.status.peak_mem_kb, 0);
  EXPECT_GE(last.status.mem_kb, last.status.peak_mem_kb);
  EndAndExpectNothingLeft(*runner, final, {});

  const std::string rule(80, '_');
  const std::string work_dir = folders_.run_folder();
  const std::string date = "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  const std::string duration = "([ 0-9]{3})h ([ 0-9]{2})m ([ 0-9]{2})s ([ 0-9]{3})ms";
  const std::regex report(
      "report line\r\n\r\n" + rule + "\r\n" +
      "tester/Nightly\\.7\\.2  JOB# ([0-9]+)\r\n"
      "Command=/bin/sh -c \"echo report line\"\r\n"
      "WorkDir=" +
      work_dir + "\r\n" + rule + "\r\n" +
      "RC#\\1=STEP OK /0\r\n\r\n"
      "Started " +
      date +
      "\r\n"
      "Ended   " +
      date +
      "\r\n"
      "IO      ([1-9][0-9]*) \\| PeakMemory ([1-9][0-9]*) \\| Processes ([1-9][0-9]*)\r\n"
      "(Kernel " +
      duration +
      ")\r\n"
      "(User   " +
      duration + ")\r\n\r\n\r\n");
  const std::string console = ReadWholeFile(RunFile("Step2.txt"));
  std::smatch lines;
  ASSERT_TRUE(std::regex_match(console, lines, report)) << console;

  // Each time line is the one its own figures give, blanks included.
  const auto rebuilt = [&](std::size_t at, const char* label) {
    const auto part = [&](std::size_t i) { return std::stoll(lines[at + i].str()); };
    const std::int64_t ms = ((part(1) * 60 + part(2)) * 60 + part(3)) * 1000 + part(4);
    return runner::FormatCpuTime(label, ms * 10000);
  };
  EXPECT_EQ(lines[5].str(), rebuilt(5, "Kernel "));
  EXPECT_EQ(lines[10].str(), rebuilt(10, "User   "));
}

TEST_F(JobAccountingTest, ARootRunnerCountsProcessesThatEndedBetweenTwoLooks) {
  SystemRandom random;
  // Each /bin/true is started, ended and reaped by the step's shell, far
  // quicker than the runner looks at the job; only the kernel's word of
  // every fork counts them, which a root runner can have.
  if (::geteuid() != 0) GTEST_SKIP() << "only a root runner hears of every fork";
  static constexpr const char* kAccount = "vxtest";
  if (const std::string why = vx::testing::LogonTestsUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  StepStartRecord record = Record("for i in 1 2 3 4 5 6 7 8 9 10; do /bin/true; done");
  record.user_name = kAccount;
  record.domain = "$LOCALS$";
  const std::string block =
      CipherPassword(vx::testing::TestPassword(), "E", kDefaultCipherKey, random);
  ASSERT_EQ(block.size(), record.password_block.size());
  std::copy(block.begin(), block.end(), record.password_block.begin());
  auto runner = Launch(record, /*as_root=*/true);
  const Expected final{"STEP OK", 0, 1, '+', 4, ""};
  ExpectAnswer(runner->StatUntilFinal(1), final);
  EndAndExpectNothingLeft(*runner, final, {});

  const std::string console = ReadWholeFile(RunFile("Step2.txt"));
  std::smatch usage;
  ASSERT_TRUE(std::regex_search(console, usage, std::regex("\\| Processes ([0-9]+)"))) << console;
  // The shell and its ten children, each once.
  EXPECT_EQ(std::stoll(usage[1]), 11) << console;
}

}  // namespace
}  // namespace vx::testing
