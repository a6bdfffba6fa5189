// Runs a check in a forked child that has dropped to the unprivileged user
// "nobody" (uid and gid 65534), to see the store as a non-root process does,
// optionally as a member of further groups.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace vx::testing {

inline constexpr uid_t kNobody = 65534;

// Runs probe as nobody, a member of groups, and returns the numbers it
// produced; an empty result means the child could not drop its rights or died.
inline std::vector<int> RunAsNobody(const std::function<std::vector<int>()>& probe,
                                    const std::vector<gid_t>& groups = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(1);
    }
    std::vector<int> results = probe();
    ssize_t size = static_cast<ssize_t>(results.size() * sizeof(int));
    ::_exit(::write(fds[1], results.data(), results.size() * sizeof(int)) == size ? 0 : 1);
  }
  ::close(fds[1]);
  std::vector<int> results;
  int value;
  while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    results.push_back(value);
  }
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return {};
  return results;
}

}  // namespace vx::testing
