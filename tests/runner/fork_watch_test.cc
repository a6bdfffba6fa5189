// The fork watch counts the step and every process a member of its job
// started, from the kernel's events as they come, and nothing else.
#include "runner/fork_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace vx::runner {
namespace {

using Kind = ProcessEvent::Kind;

// Hands out one batch of events per take; the first take gives result.
class ScriptedEvents final : public ProcessEvents {
 public:
  ScriptedEvents(std::vector<std::vector<ProcessEvent>> batches, int result)
      : batches_(std::move(batches)), result_(result) {}
  int fd() const override { return 0; }
  int Take(std::vector<ProcessEvent>* events) override {
    if (batches_.empty()) return 0;
    events->insert(events->end(), batches_.front().begin(), batches_.front().end());
    batches_.erase(batches_.begin());
    return std::exchange(result_, 0);
  }
  int Follow(const std::set<pid_t>&) override { return 0; }

 private:
  std::vector<std::vector<ProcessEvent>> batches_;
  int result_;
};

int RefuseListening(std::unique_ptr<ProcessEvents>*) { return EPERM; }

constexpr pid_t kStep = 500;

ProcessEvent Started(pid_t pid, pid_t parent) { return {Kind::kStarted, pid, parent}; }
ProcessEvent Ended(pid_t pid) { return {Kind::kEnded, pid, 0}; }

struct Case {
  const char* what;
  std::vector<ProcessEvent> before_begin;  // waiting when the step is attached
  std::vector<ProcessEvent> later;         // taken while it runs
  int result = 0;                          // of the first take
  std::int32_t processes;
};

TEST(ForkWatchTest, CountsEveryProcessOfTheJobAndNoOther) {
  const pid_t runner = ::getpid();
  const Case cases[] = {
      {"the step alone", {Started(kStep, runner)}, {}, 0, 1},
      {"children and grandchildren, ended or not",
       {Started(kStep, runner), Started(501, kStep), Ended(501)},
       {Started(502, kStep), Started(503, 502), Ended(503), Ended(502)},
       0,
       4},
      {"an older process with the step's pid, and the runner's other children",
       {Started(kStep, 1), Started(600, kStep), Ended(kStep), Started(601, runner),
        Started(kStep, runner), Started(602, runner)},
       {Started(603, kStep)},
       0,
       2},
      {"an ended member's pid taken by an outsider",
       {Started(kStep, runner), Started(501, kStep), Ended(501)},
       {Started(501, 1), Started(700, 501)},
       0,
       2},
      {"the step's own start dropped by the kernel",
       {Started(501, kStep)},
       {Started(502, 501)},
       ENOBUFS,
       3},
      {"a listener that broke: the count so far stands",
       {Started(kStep, runner), Started(501, kStep)},
       {Started(502, kStep)},
       EIO,
       2},
  };
  for (const Case& c : cases) {
    ForkWatch watch([&c](std::unique_ptr<ProcessEvents>* listener) {
      *listener = std::make_unique<ScriptedEvents>(
          std::vector<std::vector<ProcessEvent>>{c.before_begin, c.later}, c.result);
      return 0;
    });
    ASSERT_TRUE(watch.Listen());
    watch.Begin(kStep);
    watch.TakeEvents();
    EXPECT_EQ(watch.processes(), c.processes) << c.what;
  }
}

TEST(ForkWatchTest, CountsNothingWithoutTheEvents) {
  ForkWatch watch(RefuseListening);
  EXPECT_FALSE(watch.Listen());
  EXPECT_EQ(watch.fd(), -1);
  watch.Begin(kStep);
  watch.TakeEvents();
  EXPECT_EQ(watch.processes(), 0);
}

// Hands the real connector's events on, keeping those that reach the
// watch: each woke the runner.
class HeardEvents final : public ProcessEvents {
 public:
  HeardEvents(std::unique_ptr<ProcessEvents> events, std::vector<ProcessEvent>* heard)
      : events_(std::move(events)), heard_(heard) {}
  int fd() const override { return events_->fd(); }
  int Take(std::vector<ProcessEvent>* events) override {
    const std::size_t before = events->size();
    const int result = events_->Take(events);
    heard_->insert(heard_->end(), events->begin() + static_cast<std::ptrdiff_t>(before),
                   events->end());
    return result;
  }
  int Follow(const std::set<pid_t>& processes) override { return events_->Follow(processes); }

 private:
  std::unique_ptr<ProcessEvents> events_;
  std::vector<ProcessEvent>* heard_;
};

// A child that waits for a byte on the pipe, then runs the work and ends.
pid_t ForkWaiting(int go_fd, void (*work)()) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  char byte;
  if (::read(go_fd, &byte, 1) != 1) ::_exit(2);
  work();
  ::_exit(0);
}

// Forks a child that runs work and ends; waits for it.
void ForkAndWait(void (*work)()) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
}

void Nothing() {}

constexpr int kOutsiderForks = 500;
int outsider_pids_fd = -1;  // where the outsider writes its children's pids

void ManyShortChildren() {
  for (int i = 0; i < kOutsiderForks; ++i) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child < 0 || ::waitpid(child, nullptr, 0) != child ||
        ::write(outsider_pids_fd, &child, sizeof child) != sizeof child) {
      ::_exit(3);
    }
  }
}

// Each process of the chain starts the next at once, before any look at
// the job could learn of it.
void ChainOfTwenty() {
  static int left = 20;
  if (--left > 0) ForkAndWait(ChainOfTwenty);
}

void NewSessionWithChild() {
  if (::setsid() < 0) ::_exit(3);
  ForkAndWait(Nothing);
}

void NewGroupWithChild() {
  if (::setpgid(0, 0) != 0) ::_exit(3);
  ForkAndWait(Nothing);
}

// The step: 200 short children, a chain of twenty, and a child in a new
// session and one in a new process group, each with a child of its own.
void JobTree() {
  for (int i = 0; i < 200; ++i) ForkAndWait(Nothing);
  ForkAndWait(ChainOfTwenty);
  ForkAndWait(NewSessionWithChild);
  ForkAndWait(NewGroupWithChild);
}
constexpr std::int32_t kJobTreeProcesses = 1 + 200 + 20 + 2 + 2;

// Takes events as a runner does, whenever the watch's descriptor turns
// readable, until the process has ended and been reaped.
void TakeUntilReaped(ForkWatch& watch, pid_t child) {
  for (;;) {
    pollfd ready{watch.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 10) > 0) watch.TakeEvents();
    if (::waitpid(child, nullptr, WNOHANG) == child) break;
  }
  watch.TakeEvents();
}

TEST(ForkWatchTest, HearsLittleOfProcessesOutsideTheJobAndCountsTheJobExactly) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may listen";
  int go[2];
  int outsider_pids[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(outsider_pids), 0);
  outsider_pids_fd = outsider_pids[1];
  // The outsider and the step exist before the watch listens, as an older
  // process of the machine and the runner's step do.
  const pid_t outsider = ForkWaiting(go[0], ManyShortChildren);
  ASSERT_GT(outsider, 0);
  std::vector<ProcessEvent> heard;
  ForkWatch watch([&heard](std::unique_ptr<ProcessEvents>* listener) {
    std::unique_ptr<ProcessEvents> events;
    if (const int error = ListenToProcessEvents(&events); error != 0) return error;
    *listener = std::make_unique<HeardEvents>(std::move(events), &heard);
    return 0;
  });
  ASSERT_TRUE(watch.Listen());
  const pid_t step = ForkWaiting(go[0], JobTree);
  ASSERT_GT(step, 0);
  watch.Begin(step);

  ASSERT_EQ(::write(go[1], "o", 1), 1);
  TakeUntilReaped(watch, outsider);
  std::set<pid_t> outsiders;
  pid_t pid = 0;
  for (int i = 0; i < kOutsiderForks; ++i) {
    ASSERT_EQ(::read(outsider_pids[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    outsiders.insert(pid);
  }
  // The outsider's 500 forks and ends are not the job's, and none of them
  // may wake the runner (the machine's other processes may, now and then).
  const auto outsiders_heard = std::count_if(heard.begin(), heard.end(), [&](const auto& event) {
    return outsiders.contains(event.pid) || outsiders.contains(event.parent);
  });
  EXPECT_EQ(outsiders_heard, 0);
  EXPECT_EQ(watch.processes(), 1);

  ASSERT_EQ(::write(go[1], "s", 1), 1);
  TakeUntilReaped(watch, step);
  EXPECT_EQ(watch.processes(), kJobTreeProcesses);
  for (const int fd : {go[0], go[1], outsider_pids[0], outsider_pids[1]}) ::close(fd);
}

}  // namespace
}  // namespace vx::runner
