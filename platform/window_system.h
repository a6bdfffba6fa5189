// The windows of a display as the runner's pictures need them: the top-level
// windows in stacking order with their owning processes and titles, bringing
// one to the top or out of sight, and reading what the screen shows. It is
// an interface so that the picture logic can run against a fake; the real
// one speaks X11 through xcb.
//
// The X implementation is opened with a deadline and every call gives up
// when it passes, so a hung or hostile X server cannot hold the caller
// beyond it; once a call has given up, every later call fails at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

// A window's id on its display.
using WindowId = std::uint32_t;

// A rectangle in screen pixels.
struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A picture: rows of pixels with the bottom row first, three bytes a pixel
// in blue, green, red order, rows without padding.
struct RgbImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgr;  // width * 3 * height bytes

  // An image of the size, every pixel black.
  static RgbImage Black(std::int32_t width, std::int32_t height);
  // The bytes of a row; row 0 is the bottom row.
  std::uint8_t* Row(std::int32_t row) { return bgr.data() + RowOffset(row); }
  const std::uint8_t* Row(std::int32_t row) const { return bgr.data() + RowOffset(row); }

 private:
  std::size_t RowOffset(std::int32_t row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width) * 3;
  }
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The top-level windows, the topmost first; hidden ones included, windows
  // that take no output (input-only) left out. Under a window manager each
  // is the application's window inside its frame.
  virtual std::vector<WindowId> TopLevelWindowsTopFirst() = 0;
  // The id of the local process that owns the window; 0 when unknown (a
  // remote client, a window that has gone).
  virtual pid_t PidOf(WindowId window) = 0;
  // The window's title bytes as the application set them; empty for none.
  virtual std::string Title(WindowId window) = 0;
  // The window's outer rectangle on the screen (with its frame under a
  // window manager); false when the window has gone.
  virtual bool Rect(WindowId window, WindowRect* rect) = 0;
  // Shows the window, restored from minimised, above every other window.
  virtual bool RestoreAndRaise(WindowId window) = 0;
  // Asks a window manager to keep the window above all others (on) or to let
  // it go back among them (off); nothing without a window manager.
  virtual void SetTopmost(WindowId window, bool on) = 0;
  // Takes the window out of sight (withdrawn, as its application can).
  virtual bool Hide(WindowId window) = 0;
  // Holds off keyboard and pointer input from the screen's user; false when
  // another client holds them.
  virtual bool GrabInput() = 0;
  // Gives keyboard and pointer back; safe when not held.
  virtual void UngrabInput() = 0;
  // What the screen shows inside rect, clipped to the screen: a covered
  // window shows what covers it. False when nothing of rect is on the
  // screen or the screen's pixel format is not one of 24 or 32 bits.
  virtual bool Grab(const WindowRect& rect, RgbImage* image) = 0;
};

// How to reach a display.
struct DisplayAddress {
  // DISPLAY's value; only local displays (":N", ":N.S", "unix:N") count.
  std::string display;
  // The bytes of the authority file to use; none: the runner's own, named
  // by XAUTHORITY, else ~/.Xauthority.
  std::optional<std::string> authority;
};

// Connects to the display; null when there is no display, it is not a local
// one, or it cannot be reached before the deadline. Every call of the
// returned object gives up at the deadline.
std::unique_ptr<WindowSystem> OpenX11WindowSystem(const DisplayAddress& address,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace vx
