// Sizes of the server's windows: positions and sizes are kept in twips
// (1440 to the inch) and the screen works in pixels, 1440 / DPI twips each
// by the screen's logical DPI (15 at 96 DPI). The window's minimum size and
// its frame size go through here; the fonts are the desktop's own.
#pragma once

#include <cstdint>

namespace vx::window {

// The DPI taken for a screen that reports none (or nonsense).
inline constexpr double kDefaultLogicalDpi = 96.0;

// A size in whole pixels.
struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Twips per pixel at the logical DPI; a DPI that is not positive counts as
// kDefaultLogicalDpi.
double TwipsPerPixel(double logical_dpi);

// Twips to whole pixels, rounded half to even.
std::int32_t TwipsToPixels(double twips, double logical_dpi);

// Pixels to twips (exact; twips are held as floating-point values).
double PixelsToTwips(std::int32_t pixels, double logical_dpi);

// Widths in twips were designed for a reference font narrower than most
// desktops' fonts. The design made a column of the default width
// for the longest status text; widths scale by as much as that text needs.
inline constexpr char kDesignReferenceText[] = "Complete - Cancelled";
inline constexpr double kDesignReferenceTwips = 1440;
// Room beside a text in a cell or beside a box's caption, in pixels.
inline constexpr std::int32_t kTextPaddingPixels = 12;
// The factor (at least 1) by which designed widths are shown wider when
// kDesignReferenceText is reference_pixels wide in the desktop's font.
double DesignWidthScale(std::int32_t reference_pixels, double logical_dpi);

// The window's smallest size in pixels from twips: the minimum size the
// window is given (the main window's 9500 x 7000 twips are 633 x 467 px at
// 96 DPI).
PixelSize MinimumTrackSize(std::int32_t width_twips, std::int32_t height_twips, double logical_dpi);

// The size of a window's frame in twips, rounded half to even: the outer
// size less the client size, both in pixels (0 where no window manager
// draws a frame).
std::int32_t FrameSizeTwips(std::int32_t outer_pixels, std::int32_t client_pixels,
                            double logical_dpi);

// The character set the windows' controls are given: always 0, since the
// desktop font covers every character and there is no ANSI code page.
std::int16_t GetDefaultCharset();

}  // namespace vx::window
