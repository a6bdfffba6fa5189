#include "platform/process_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/kept_process_files.h"
#include "support/watched_process_files.h"

namespace vx {
namespace {

// Fields 3 to 22 of a stat line after "<pid> (<comm>) ": state R, ppid 7,
// utime 11, stime 12, cutime 13, cstime 14, 1 thread, start time 99.
constexpr const char* kStatTail = "R 7 1 1 0 -1 4194304 0 0 0 0 11 12 13 14 20 0 1 0 99 1 2 3\n";

TEST(ParseProcessStatTest, TakesTheFieldsAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    bool ok;
    pid_t pid;
  };
  const Case cases[] = {
      {std::string("42 (sleep) ") + kStatTail, true, 42},
      {std::string("43 (a) (b c) ") + kStatTail, true, 43},  // a name with ") (" and a blank
      {std::string("44 () ") + kStatTail, true, 44},
      {"45 (short) R 7 1", false, 0},
      {std::string("x (sleep) ") + kStatTail, false, 0},
      {std::string("46 (sleep) RR 7 1 1 0 -1 4194304 0 0 0 0 11 12 13 14 20 0 1 0 99\n"), false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    ProcessStat stat;
    ASSERT_EQ(ParseProcessStat(c.line, &stat), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(stat.pid, c.pid);
    EXPECT_EQ(stat.state, 'R');
    EXPECT_EQ(stat.ppid, 7);
    EXPECT_EQ(stat.user_ticks, 11u);
    EXPECT_EQ(stat.kernel_ticks, 12u);
    EXPECT_EQ(stat.reaped_user_ticks, 13u);
    EXPECT_EQ(stat.reaped_kernel_ticks, 14u);
    EXPECT_EQ(stat.threads, 1);
    EXPECT_EQ(stat.start_time, 99u);
  }
}

// A child that starts a grandchild; both wait for a signal.
class ChildTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = ::fork();
    if (child_ == 0) {
      if (::fork() == 0) ::pause();
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child_, 0);
  }
  void TearDown() override {
    for (const ProcessStat& process : ListDescendants(::getpid())) ::kill(process.pid, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }

  // The descendants once the grandchild is there.
  std::vector<ProcessStat> Tree() {
    std::vector<ProcessStat> tree;
    for (int tries = 0; tries < 15000 && tree.size() < 2; ++tries) {
      tree = ListDescendants(::getpid());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return tree;
  }

  pid_t child_ = -1;
};

TEST_F(ChildTreeTest, ListsChildrenAndGrandchildrenParentsFirst) {
  const std::vector<ProcessStat> tree = Tree();
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].pid, child_);
  EXPECT_EQ(tree[0].ppid, ::getpid());
  EXPECT_EQ(tree[1].ppid, child_);
  EXPECT_TRUE(ListDescendants(tree[1].pid).empty());
}

TEST_F(ChildTreeTest, SignalsOnlyTheProcessWithTheSameStartTime) {
  const std::vector<ProcessStat> tree = Tree();
  ASSERT_EQ(tree.size(), 2u);
  ProcessStat impostor = tree[0];
  impostor.start_time += 1;  // another process that once had the pid
  EXPECT_EQ(SignalProcess(impostor, SIGKILL), ESRCH);
  ProcessStat now;
  ASSERT_TRUE(ReadProcessStat(child_, &now));
  EXPECT_NE(now.state, 'Z');

  // The grandchild first: once its parent is gone it would leave the tree.
  EXPECT_EQ(SignalProcess(tree[1], SIGKILL), 0);
  EXPECT_EQ(SignalProcess(tree[0], SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(SignalProcess(tree[0], SIGKILL), ESRCH);  // reaped: gone for good
}

// A child whose descendants left its session: a grandchild in a session of
// its own and that one's child. The child is stopped, as a runner may be.
class SpreadTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = ::fork();
    if (child_ == 0) {
      if (::fork() == 0) {
        ::setsid();
        if (::fork() == 0) ::pause();
        ::pause();
      }
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child_, 0);
    for (int tries = 0; tries < 15000 && tree_.size() < 2; ++tries) {
      tree_ = ListDescendants(child_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(tree_.size(), 2u);
    ASSERT_TRUE(ReadProcessStat(child_, &root_));
    for (const ProcessStat& member : tree_) {
      pidfds_.push_back(static_cast<int>(::syscall(SYS_pidfd_open, member.pid, 0)));
      ASSERT_GE(pidfds_.back(), 0);
    }
    ASSERT_EQ(::kill(child_, SIGSTOP), 0);
  }
  void TearDown() override {
    for (const ProcessStat& member : tree_) (void)SignalProcess(member, SIGKILL);
    // Only a child not yet reaped still owns its pid.
    (void)SignalProcess(root_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    for (int fd : pidfds_) ::close(fd);
  }

  // True when every member of the tree below the child has ended.
  bool TreeEnded() const {
    for (int fd : pidfds_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 10000) != 1) return false;
    }
    return true;
  }

  pid_t child_ = -1;
  ProcessStat root_;
  std::vector<ProcessStat> tree_;
  std::vector<int> pidfds_;
};

TEST_F(SpreadTreeTest, EndsTheStoppedRootAndEveryProcessBelowIt) {
  EXPECT_EQ(EndProcessTree(root_), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(TreeEnded());
  EXPECT_EQ(EndProcessTree(root_), ESRCH);  // reaped: gone for good
}

TEST_F(SpreadTreeTest, NeverTouchesAProcessThatTookThePidOver) {
  ProcessStat impostor = root_;
  impostor.start_time += 1;  // the one that once had the pid
  EXPECT_EQ(EndProcessTree(impostor), ESRCH);
  ASSERT_EQ(::kill(child_, SIGCONT), 0);
  for (const ProcessStat& member : tree_) {
    ProcessStat now;
    ASSERT_TRUE(ReadProcessStat(member.pid, &now));
    EXPECT_NE(now.state, 'T') << "a member below it was stopped";
    EXPECT_NE(now.state, 'Z');
  }
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, 0) << "the process itself ended";
}

// The members of a runner's job, each by the way it came below the root.
enum class Member {
  kChild,               // started by the root's first thread
  kGrandchild,          // started by the child
  kOrphan,              // handed to the root when its parent ended
  kThreadedChild,       // a child with a second thread
  kThreadedGrandchild,  // started by the threaded child's second thread
  kThreadChild,         // started by the root's second thread
};
constexpr int kMembers = 6;

// What a member tells the test: which one it is, and its pid.
struct Told {
  Member member;
  pid_t pid;
};

[[noreturn]] void SleepForGood() {
  for (;;) ::pause();
}

void Tell(int report, Member member, pid_t pid) {
  const Told told{member, pid};
  (void)!::write(report, &told, sizeof told);
}

// Starts a child from a second thread of this process, tells its pid and
// keeps both the child and the thread, whose children file holds it.
[[noreturn]] void ForkFromSecondThread(int report, Member member) {
  std::thread([report, member] {
    const pid_t child = ::fork();
    if (child == 0) SleepForGood();
    Tell(report, member, child);
    SleepForGood();
  }).detach();
  SleepForGood();
}

// The runner's part: a child subreaper that builds a job of every shape.
[[noreturn]] void RunJobRoot(int report) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) SleepForGood();
    Tell(report, Member::kGrandchild, grandchild);
    SleepForGood();
  }
  Tell(report, Member::kChild, child);

  // The orphan's parent ends; once it is reaped, the orphan is the root's.
  int handover[2];
  if (::pipe(handover) != 0) ::_exit(1);
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t orphan = ::fork();
    if (orphan == 0) SleepForGood();
    (void)!::write(handover[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  pid_t orphan = -1;
  if (::read(handover[0], &orphan, sizeof orphan) != sizeof orphan ||
      ::waitpid(parent, nullptr, 0) != parent) {
    ::_exit(1);
  }
  Tell(report, Member::kOrphan, orphan);

  const pid_t threaded = ::fork();
  if (threaded == 0) ForkFromSecondThread(report, Member::kThreadedGrandchild);
  Tell(report, Member::kThreadedChild, threaded);
  ForkFromSecondThread(report, Member::kThreadChild);
}

std::set<pid_t> PidsOf(const std::vector<ProcessStat>& processes) {
  std::set<pid_t> pids;
  for (const ProcessStat& process : processes) pids.insert(process.pid);
  return pids;
}

class JobTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    root_ = ::fork();
    if (root_ == 0) RunJobRoot(report[1]);
    ::close(report[1]);
    ASSERT_GT(root_, 0);
    for (int told = 0; told < kMembers; ++told) {
      Told member{};
      ASSERT_EQ(::read(report[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
      members_[member.member] = member.pid;
    }
    ::close(report[0]);
    ASSERT_EQ(members_.size(), static_cast<std::size_t>(kMembers));
  }
  void TearDown() override {
    ProcessStat root;
    if (root_ > 0 && ReadProcessStat(root_, &root)) EXPECT_EQ(EndProcessTree(root), 0);
    ::waitpid(root_, nullptr, 0);
  }

  std::set<pid_t> AllMembers() const {
    std::set<pid_t> pids;
    for (const auto& [member, pid] : members_) pids.insert(pid);
    return pids;
  }

  pid_t root_ = -1;
  std::map<Member, pid_t> members_;
};

TEST_F(JobTreeTest, TheWalkFindsWhatTheSweepFindsAndReadsNothingElse) {
  // A child started by a second thread is in that thread's children file,
  // not in the first one's.
  std::vector<pid_t> first_thread_children;
  ASSERT_TRUE(SystemProcessFiles().ReadChildren(root_, root_, &first_thread_children));
  EXPECT_EQ(std::count(first_thread_children.begin(), first_thread_children.end(),
                       members_[Member::kThreadChild]),
            0);

  testing::WatchedProcessFiles files;
  const std::vector<ProcessStat> walked = WalkDescendants(root_, files);
  EXPECT_EQ(PidsOf(walked), AllMembers());
  EXPECT_EQ(PidsOf(ListDescendants(root_)), AllMembers());
  // Parents first, each member once.
  std::set<pid_t> before{root_};
  for (const ProcessStat& member : walked) {
    EXPECT_TRUE(before.contains(member.ppid)) << member.pid << " before its parent";
    EXPECT_TRUE(before.insert(member.pid).second) << member.pid << " twice";
  }
  std::set<pid_t> job = AllMembers();
  job.insert(root_);
  EXPECT_EQ(files.read(), job);
  EXPECT_EQ(files.stat_reads(), kMembers + 1);
}

// Threads, grandchildren and orphans through files kept open from one walk
// to the next, as a runner walks its step at every status answer.
TEST_F(JobTreeTest, AWalkThroughKeptFilesFindsTheSameTreeRoundAfterRound) {
  KeptProcessFiles kept;
  for (int round = 0; round < 3; ++round) {
    kept.NewRound();
    EXPECT_EQ(PidsOf(WalkDescendants(root_, kept)), AllMembers()) << "round " << round;
  }
  EXPECT_GT(kept.kept(), 0u);
}

TEST_F(JobTreeTest, AMemberThatCannotBeTakenForOneIsLeftOutWithWhatIsFoundThroughIt) {
  struct Case {
    Member failing;
    bool foreign;  // its pid names another parent; else its stat is unreadable
    std::set<Member> missing;
  };
  const Case cases[] = {
      {Member::kGrandchild, false, {Member::kGrandchild}},
      {Member::kChild, false, {Member::kChild, Member::kGrandchild}},
      {Member::kThreadedChild, true, {Member::kThreadedChild, Member::kThreadedGrandchild}},
      {Member::kOrphan, true, {Member::kOrphan}},
  };
  for (const Case& c : cases) {
    testing::WatchedProcessFiles files;
    const pid_t failing = members_[c.failing];
    c.foreign ? files.MakeForeign(failing) : files.MakeUnreadable(failing);
    std::set<pid_t> expected = AllMembers();
    for (const Member member : c.missing) expected.erase(members_[member]);
    EXPECT_EQ(PidsOf(WalkDescendants(root_, files)), expected) << static_cast<int>(c.failing);
  }
}

TEST(ProcessUsageTest, ReadsOwnCountersAndRefusesMissingProcesses) {
  ProcessIo io;
  ASSERT_TRUE(ReadProcessIo(::getpid(), &io));
  EXPECT_GT(io.read_calls, 0u);
  ProcessMemory memory;
  ASSERT_TRUE(ReadProcessMemory(::getpid(), &memory));
  EXPECT_GT(memory.peak_resident_kb, 0);
  EXPECT_GT(memory.anonymous_kb, 0);
  ReapedUsage reaped;
  EXPECT_TRUE(ReadReapedUsage(&reaped));

  // A pid above the largest one the kernel hands out belongs to no process.
  constexpr pid_t kNoProcess = 1 << 23;
  ProcessStat stat;
  EXPECT_FALSE(ReadProcessStat(kNoProcess, &stat));
  EXPECT_FALSE(ReadProcessIo(kNoProcess, &io));
  EXPECT_FALSE(ReadProcessMemory(kNoProcess, &memory));
}

TEST(ProcessUsageTest, ReapingAChildGivesItsPeakResidentSize) {
  constexpr std::size_t kTouched = 32 << 20;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every page written, so that every one is resident once.
    std::vector<char> block(kTouched, 1);
    ::_exit(block[kTouched - 1] == 1 ? 0 : 1);
  }
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  int status = -1;
  std::int64_t peak_kb = 0;
  ASSERT_TRUE(ReapChild(child, &status, &peak_kb));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(peak_kb, static_cast<std::int64_t>(kTouched / 1024));
  // Reaped once, it is nobody's child any more.
  EXPECT_FALSE(ReapChild(child, &status, &peak_kb));
}

TEST(ProcessUsageTest, TicksBecomeHundredNanosecondUnits) {
  EXPECT_EQ(TicksToHundredNanoseconds(0), 0);
  EXPECT_EQ(TicksToHundredNanoseconds(static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK))),
            10000000);
}

}  // namespace
}  // namespace vx
