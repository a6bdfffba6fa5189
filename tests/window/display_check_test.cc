/*
 * Checks that HasDisplay counts a display when a server answers on it, not when a variable merely
 * names one, and that the offscreen platform overrides even a working display. Each case shapes
 * the environment through nested ScopedEnv objects, which undo their changes in reverse order.
 */
#include "window/display_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "tests/support/test_xvfb.h"

namespace vx::window {
namespace {

// Sets or unsets an environment variable for the test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because changing the environment can invalidate the pointer that
    // getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable was unset before, which differs from being set to an empty
    // text.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DisplayCheckTest, OnlyADisplayThatAnswersCounts) {
  ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
  {
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_FALSE(HasDisplay());
  }
  {
    ScopedEnv display("DISPLAY", ":4711");  // nobody serves it
    EXPECT_FALSE(HasDisplay());
  }
  {
    ScopedEnv wayland("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
    EXPECT_FALSE(HasDisplay());
  }
  vx::testing::TestXvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed: a real display is not tried";
  ScopedEnv display("DISPLAY", xvfb.display().c_str());
  EXPECT_TRUE(HasDisplay());
  // Qt told to draw offscreen shows no window, display or not.
  ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  EXPECT_FALSE(HasDisplay());
}

}  // namespace
}  // namespace vx::window
