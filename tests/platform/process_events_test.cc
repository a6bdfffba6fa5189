// The kernel's process events: a root listener hears of a child's start and
// end; an unprivileged process is refused.
#include "platform/process_events.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace vx {
namespace {

constexpr uid_t kNobody = 65534;

bool Holds(const std::vector<ProcessEvent>& events, ProcessEvent::Kind kind, pid_t pid,
           pid_t parent) {
  return std::any_of(events.begin(), events.end(), [&](const ProcessEvent& event) {
    return event.kind == kind && event.pid == pid && event.parent == parent;
  });
}

TEST(ProcessEventsTest, ARootListenerHearsOfAChildsStartAndEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may listen";
  std::unique_ptr<ProcessEvents> listener;
  ASSERT_EQ(ListenToProcessEvents(&listener), 0);
  ASSERT_GE(listener->fd(), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // The kernel tells a fork before fork returns, and an end before the
  // process can be reaped: both wait once the child is reaped.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  std::vector<ProcessEvent> events;
  const int error = listener->Take(&events);
  EXPECT_TRUE(error == 0 || error == ENOBUFS) << error;
  EXPECT_TRUE(Holds(events, ProcessEvent::Kind::kStarted, child, ::getpid()));
  EXPECT_TRUE(Holds(events, ProcessEvent::Kind::kEnded, child, 0));
}

TEST(ProcessEventsTest, AnUnprivilegedProcessMayNotListen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    std::unique_ptr<ProcessEvents> listener;
    ::_exit(ListenToProcessEvents(&listener) == EPERM && listener == nullptr ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vx
