#include "platform/thread_priority.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/user_spawn.h"
#include "support/test_account.h"

namespace vx {
namespace {

using Policy = SchedulingPolicy;

// A second thread of this process that waits until it is let go.
class WaitingThread {
 public:
  WaitingThread()
      : thread_([this] {
          tid_.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
          release_.get_future().wait();
        }),
        tid_value_(tid_.get_future().get()) {}
  ~WaitingThread() {
    release_.set_value();
    thread_.join();
  }
  pid_t tid() const { return tid_value_; }

 private:
  std::promise<pid_t> tid_;
  std::promise<void> release_;
  std::thread thread_;
  pid_t tid_value_;
};

TEST(ThreadPriorityTest, EachThreadKeepsTheSchedulingItWasGiven) {
  ThreadScheduling own;
  ASSERT_EQ(GetThreadScheduling(0, &own), 0);
  WaitingThread other;
  const std::vector<pid_t> threads = ThreadsOf(::getpid());
  EXPECT_NE(std::find(threads.begin(), threads.end(), other.tid()), threads.end());
  EXPECT_NE(std::find(threads.begin(), threads.end(), ::getpid()), threads.end());

  std::vector<ThreadScheduling> settings = {{Policy::kNormal, 8}, {Policy::kIdle, 14}};
  if (::geteuid() == 0) settings.push_back({Policy::kNormal, -7});  // stronger: root only
  for (const ThreadScheduling& wanted : settings) {
    ASSERT_EQ(SetThreadScheduling(other.tid(), wanted), 0) << wanted.nice;
    ThreadScheduling got;
    ASSERT_EQ(GetThreadScheduling(other.tid(), &got), 0);
    EXPECT_EQ(got, wanted);
    ThreadScheduling mine;
    ASSERT_EQ(GetThreadScheduling(0, &mine), 0);
    EXPECT_EQ(mine, own);  // the calling thread is left as it was
  }
}

TEST(ThreadPriorityTest, GoneThreadsAndPoliciesThatCannotBeGivenFail) {
  ThreadScheduling scheduling;
  const pid_t gone = 0x3FFFFFFF;  // above any pid the kernel hands out
  EXPECT_EQ(GetThreadScheduling(gone, &scheduling), ESRCH);
  EXPECT_EQ(SetThreadScheduling(gone, {}), ESRCH);
  EXPECT_EQ(SetThreadScheduling(0, {Policy::kRealTime, 0}), EINVAL);
  EXPECT_TRUE(ThreadsOf(gone).empty());
}

// The child takes the scheduling before it drops to the user: as the user it
// could never give itself a stronger nice value.
TEST(ThreadPriorityTest, SpawnedProgramStartsWithTheRequestedScheduling) {
  if (::geteuid() != 0 || ::getpwnam(testing::kTestUser) == nullptr) {
    GTEST_SKIP() << "needs root and the test account (scripts/setup-test-env.sh)";
  }
  const struct passwd* account = ::getpwnam(testing::kTestUser);
  for (const ThreadScheduling wanted :
       {ThreadScheduling{Policy::kNormal, -14}, ThreadScheduling{Policy::kIdle, 15}}) {
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    SpawnRequest request;
    request.program = "/bin/cat";
    request.arguments = {"/proc/self/stat"};
    request.environment = {"PATH=/usr/bin:/bin"};
    request.terminal_fd = output[1];
    request.user = SpawnUser{account->pw_name, account->pw_uid, account->pw_gid};
    request.work_dir = "/";
    request.scheduling = wanted;
    const SpawnResult result = SpawnUserProcess(request);
    ::close(output[1]);
    ASSERT_TRUE(result.ok()) << result.error;
    std::string text;
    char buffer[1024];
    ssize_t got;
    while ((got = ::read(output[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
    ::close(output[0]);
    ::waitpid(result.pid, nullptr, 0);
    ::close(result.pidfd);

    // Fields after the command name: the 3rd (state) first; nice is the
    // 19th and the policy the 41st.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> after{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GE(after.size(), 39u) << text;
    EXPECT_EQ(after[19 - 3], std::to_string(wanted.nice));
    EXPECT_EQ(after[41 - 3], wanted.policy == Policy::kIdle ? "5" : "0");
  }
}

}  // namespace
}  // namespace vx
