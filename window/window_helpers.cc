/*
 * Converts between twips and pixels, with TwipsPerPixel as the one place where the DPI is checked,
 * so the conversions share its fallback. Results that become integers pass through ToWhole, which
 * rounds and clamps them.
 */
#include "window/window_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "store/vb_convert.h"

namespace vx::window {
namespace {

constexpr double kTwipsPerInch = 1440.0;

// A rounded value as a whole number; out-of-range values stop at the ends.
std::int32_t ToWhole(double value) {
  const double rounded = RoundHalfEven(value);
  // NaN has to be caught before the clamp, which would pass it through to a cast with undefined
  // behaviour.
  if (std::isnan(rounded)) return 0;
  return static_cast<std::int32_t>(std::clamp(rounded, double{INT32_MIN}, double{INT32_MAX}));
}

}  // namespace

double TwipsPerPixel(double logical_dpi) {
  // An infinite DPI would give 0 twips per pixel, and TwipsToPixels divides by this result.
  if (!(logical_dpi > 0.0) || !std::isfinite(logical_dpi)) logical_dpi = kDefaultLogicalDpi;
  return kTwipsPerInch / logical_dpi;
}

std::int32_t TwipsToPixels(double twips, double logical_dpi) {
  return ToWhole(twips / TwipsPerPixel(logical_dpi));
}

double PixelsToTwips(std::int32_t pixels, double logical_dpi) {
  return pixels * TwipsPerPixel(logical_dpi);
}

PixelSize MinimumTrackSize(std::int32_t width_twips, std::int32_t height_twips,
                           double logical_dpi) {
  return {TwipsToPixels(width_twips, logical_dpi), TwipsToPixels(height_twips, logical_dpi)};
}

double DesignWidthScale(std::int32_t reference_pixels, double logical_dpi) {
  // At 96 DPI this is 1440 / 15 = 96 pixels, so a 120-pixel reference text gives (120 + 12) / 96 =
  // 1.375.
  const double designed = kDesignReferenceTwips / TwipsPerPixel(logical_dpi);
  return std::max(1.0, (reference_pixels + kTextPaddingPixels) / designed);
}

std::int32_t FrameSizeTwips(std::int32_t outer_pixels, std::int32_t client_pixels,
                            double logical_dpi) {
  return ToWhole(PixelsToTwips(outer_pixels - client_pixels, logical_dpi));
}

std::int16_t GetDefaultCharset() { return 0; }

}  // namespace vx::window
