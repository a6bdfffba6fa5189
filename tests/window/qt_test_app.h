// The one QApplication of the window tests, on the offscreen platform so that
// the tests run without a display.
#pragma once

#include <QApplication>

#include <cstdlib>

namespace vx::testing {

// Creates the application on first use, always on the offscreen platform
// (a display in the environment would make the tests depend on it), and
// gives it on every later call.
inline QApplication& QtTestApp() {
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/1);
    static int argc = 1;
    static char name[] = "window_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace vx::testing
