/*
 * Tells whether a window could be shown, first ruling out Qt platforms without a screen, then
 * trying the X display and finally looking for a Wayland socket.
 */
#include "window/display_check.h"

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vx::window {
namespace {

bool XDisplayAnswers() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  // xcb_connect reports failure through the connection's error state, not a null pointer, and even
  // a failed connection must be disconnected.
  const bool answers = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return answers;
}

bool WaylandSocketExists() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  std::string path = name;
  // A relative name such as "wayland-0" is looked up under XDG_RUNTIME_DIR; an absolute one is
  // used as it stands.
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    path = std::string(runtime) + "/" + path;
  }
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

bool HasDisplay() {
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform != nullptr) {
    const std::string_view name = platform;
    // Only the start is compared, because Qt accepts options after the platform name.
    if (name.starts_with("offscreen") || name.starts_with("minimal")) return false;
  }
  return XDisplayAnswers() || WaylandSocketExists();
}

}  // namespace vx::window
