// A pseudo-terminal pair for tests that run a program on a terminal and read
// what it wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vx::testing {

class TestPty {
 public:
  // Opens a pair; master() is -1 when that failed. The slave is nobody's
  // controlling terminal.
  TestPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      return;
    }
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~TestPty() {
    CloseSlave();
    if (master_ >= 0) ::close(master_);
  }
  TestPty(const TestPty&) = delete;
  TestPty& operator=(const TestPty&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  void CloseSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

  // Closes the test's slave and reads until every other slave holder is
  // gone (the master then reports EIO); a guard of 30 s keeps a broken
  // program from hanging the suite.
  std::string ReadToHangup() {
    CloseSlave();
    std::string text;
    char buffer[4096];
    for (int idle_ms = 0; idle_ms < 30000;) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 100) == 0) {
        idle_ms += 100;
        continue;
      }
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, got);
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// The lines of terminal output, without their CR LF.
inline std::vector<std::string> TerminalLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace vx::testing
