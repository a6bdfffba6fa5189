// Whether the server has a display to show its window on. Without one it
// runs unattended: Qt would end the program on a display it cannot reach.
#pragma once

namespace vx::window {

// True when an X display (DISPLAY, and it answers) or a Wayland display
// (the socket WAYLAND_DISPLAY names) is there and Qt is not told to draw
// offscreen.
bool HasDisplay();

}  // namespace vx::window
