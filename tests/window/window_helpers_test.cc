#include "window/window_helpers.h"

#include <gtest/gtest.h>

namespace vx::window {
namespace {

TEST(WindowHelpersTest, TwipsBecomePixelsByTheLogicalDpiRoundedHalfToEven) {
  struct Case {
    double twips;
    double dpi;
    std::int32_t pixels;
  };
  const Case cases[] = {
      {9500, 96, 633},   // 633.3
      {7000, 96, 467},   // 466.7
      {2880, 96, 192},   // the status bar's last panel
      {7.5, 96, 0},      // 0.5 goes to the even 0
      {22.5, 96, 2},     // 1.5 goes to the even 2
      {1440, 144, 144},  // 10 twips per pixel
      {1440, 0, 96},     // no DPI reported: 96
      {1440, -1, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.twips << " twips at " << c.dpi << " DPI");
    EXPECT_EQ(TwipsToPixels(c.twips, c.dpi), c.pixels);
  }
  EXPECT_DOUBLE_EQ(TwipsPerPixel(96), 15.0);
  EXPECT_DOUBLE_EQ(PixelsToTwips(192, 96), 2880.0);
  EXPECT_EQ(TwipsToPixels(1e300, 96), INT32_MAX);
}

TEST(WindowHelpersTest, TheMainWindowsMinimumSizeIsItsTwipsInPixels) {
  EXPECT_EQ(MinimumTrackSize(9500, 7000, 96), (PixelSize{633, 467}));
  EXPECT_EQ(MinimumTrackSize(9500, 7000, 120), (PixelSize{792, 583}));  // 791.7, 583.3
}

TEST(WindowHelpersTest, TheFrameSizeIsOuterLessClientInTwips) {
  EXPECT_EQ(FrameSizeTwips(530, 480, 96), 750);  // caption and menu bar: 50 px
  EXPECT_EQ(FrameSizeTwips(404, 400, 96), 60);   // left and right borders
  EXPECT_EQ(FrameSizeTwips(400, 400, 96), 0);    // no window manager frame
}

TEST(WindowHelpersTest, TheControlsCharacterSetIsAlwaysZero) { EXPECT_EQ(GetDefaultCharset(), 0); }

}  // namespace
}  // namespace vx::window
