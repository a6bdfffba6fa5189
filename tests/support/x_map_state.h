// The map state of a window as a separate X client of the test sees it.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vx::testing {

// The window's map state (XCB_MAP_STATE_*); -1 when the window is gone.
inline int MapState(const std::string& display, std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  auto* reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
  const int state = reply != nullptr ? reply->map_state : -1;
  std::free(reply);
  xcb_disconnect(c);
  return state;
}

}  // namespace vx::testing
