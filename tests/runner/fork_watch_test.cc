// The fork watch counts the step and every process a member of its job
// started, from the kernel's events as they come, and nothing else.
#include "runner/fork_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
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

}  // namespace
}  // namespace vx::runner
