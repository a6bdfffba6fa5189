// The end-to-end fixture for a real server that shows its window: an X
// server of the test's own, commands run on its display, and windows found
// by their titles. Skips where Xvfb or xdotool are missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/e2e/server_fixture.h"
#include "tests/support/test_xvfb.h"

namespace vx::e2e {

class WindowServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v xdotool >/dev/null") != 0) {
      GTEST_SKIP() << "xdotool is missing: the window is not driven";
    }
    xvfb_ = std::make_unique<vx::testing::TestXvfb>(screen_size_);
    if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb is not installed: the window is not shown";
    display_ = xvfb_->display();
  }

  // What a command printed, run on the test's display.
  std::string OnDisplay(const std::string& command) const {
    FILE* pipe = ::popen(("DISPLAY=" + display_ + " " + command + " 2>&1").c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return output;
  }

  // The id of the visible window whose title matches the pattern; "" when
  // none is there (or none comes within 20 seconds, with sync).
  std::string WindowNamed(const std::string& pattern, bool sync = true) const {
    std::string window =
        OnDisplay(std::string(sync ? "timeout 20 xdotool search --sync" : "xdotool search") +
                  " --onlyvisible --name '" + pattern + "'");
    window = window.substr(0, window.find('\n'));
    return !window.empty() && window.find_first_not_of("0123456789") == std::string::npos ? window
                                                                                          : "";
  }

  std::unique_ptr<vx::testing::TestXvfb> xvfb_;
  // The size of the display's screen, "<width>x<height>"; Xvfb's default when
  // empty. A fixture sets it before SetUp.
  std::string screen_size_;
};

}  // namespace vx::e2e
