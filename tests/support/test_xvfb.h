// An X server of the test's own: Xvfb on a display number it picks itself,
// and the host list of a display as the X library reports it. Without the
// X library or the Xvfb program, ok() is false and the test skips.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifdef VX_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace vx::testing {

class TestXvfb {
 public:
  // screen: the size of its one screen as "<width>x<height>"; Xvfb's own
  // default when empty.
  explicit TestXvfb(const std::string& screen = "") {
#ifdef VX_HAVE_X11
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    // Without -noreset the server would forget its host list each time its
    // last client disconnects. The arguments are made before the fork: the
    // child of a threaded test only execs.
    const std::string depth = screen + "x24";
    std::vector<const char*> args = {"Xvfb", "-displayfd", "3",    "-nolisten",
                                     "tcp",  "-noreset",   "-dpi", "96"};
    if (!screen.empty()) args.insert(args.end(), {"-screen", "0", depth.c_str()});
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Xvfb writes the display number it chose to fd 3 once it accepts clients.
      ::dup2(ready[1], 3);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execvp("Xvfb", const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    pollfd entry{ready[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && ::poll(&entry, 1, 15000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    ::close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
#endif
  }
  ~TestXvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  TestXvfb(const TestXvfb&) = delete;
  TestXvfb& operator=(const TestXvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":<n>", the value for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The names of the display's "localuser" host entries, in the server's order.
inline std::vector<std::string> LocalUsersWithAccess(const std::string& display_name) {
  std::vector<std::string> users;
#ifdef VX_HAVE_X11
  Display* display = ::XOpenDisplay(display_name.c_str());
  if (display == nullptr) return {"(display not opened)"};
  int count = 0;
  Bool enabled = False;
  XHostAddress* hosts = ::XListHosts(display, &count, &enabled);
  for (int i = 0; i < count; ++i) {
    if (hosts[i].family != FamilyServerInterpreted) continue;
    const auto* address = reinterpret_cast<XServerInterpretedAddress*>(hosts[i].address);
    if (std::string(address->type, address->typelength) == "localuser") {
      users.emplace_back(address->value, address->valuelength);
    }
  }
  if (hosts != nullptr) ::XFree(hosts);
  ::XCloseDisplay(display);
#endif
  return users;
}

}  // namespace vx::testing
