/*
 * Checks the etched separator lines in both directions: their frame settings, how they follow a
 * layout and the pixels they paint. The fixture starts Qt and supplies one bare host widget. The
 * layout tests show and resize that host, whereas the painting test sizes each line by hand and
 * reads its strokes from a grabbed picture through WholeStroke.
 */
#include "window/etched_line.h"

#include <QColor>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "tests/window/qt_test_app.h"

namespace vx::window {
namespace {

// Whether every pixel of the line of the picture (a row, or a column when
// vertical) at position has the colour, leaving out the given number of
// pixels at each end.
bool WholeStroke(const QImage& picture, bool vertical, int position, const QColor& colour,
                 int ends = 0) {
  // The length runs along the stroke and position across it. With a length of 150 and ends at 1,
  // pixels 1 to 148 are compared. rgb() leaves transparency out of the comparison.
  const int length = vertical ? picture.height() : picture.width();
  for (int i = ends; i < length - ends; ++i) {
    const QColor pixel =
        vertical ? picture.pixelColor(position, i) : picture.pixelColor(i, position);
    if (pixel.rgb() != colour.rgb()) return false;
  }
  return true;
}

class EtchedLineTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so this must stay above host_.
  QApplication& app_ = vx::testing::QtTestApp();  // before any widget
  QWidget host_;
};

TEST_F(EtchedLineTest, BothOrientationsAreSunkenFrameLinesOwnedByTheParent) {
  const struct {
    const char* name;
    QFrame* (*make)(QWidget*);
    QFrame::Shape shape;
    Qt::Orientation along;
  } cases[] = {
      {"horizontal", NewEtchedLine, QFrame::HLine, Qt::Horizontal},
      {"vertical", NewVerticalEtchedLine, QFrame::VLine, Qt::Vertical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFrame* line = c.make(&host_);
    EXPECT_EQ(line->parentWidget(), &host_);
    EXPECT_EQ(line->frameShape(), c.shape);
    EXPECT_EQ(line->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(line->lineWidth(), 1) << "one pixel per stroke";
    EXPECT_EQ(line->midLineWidth(), 0);
    // It grows along its length and keeps its thickness.
    const QSizePolicy policy = line->sizePolicy();
    const bool horizontal = c.along == Qt::Horizontal;
    const QSizePolicy::Policy along =
        horizontal ? policy.horizontalPolicy() : policy.verticalPolicy();
    const QSizePolicy::Policy across =
        horizontal ? policy.verticalPolicy() : policy.horizontalPolicy();
    // GrowFlag is one bit shared by several policies, so any policy that lets the line grow
    // passes, whereas the thickness must be exactly Fixed.
    EXPECT_TRUE(along & QSizePolicy::GrowFlag);
    EXPECT_EQ(across, QSizePolicy::Fixed);
  }
}

TEST_F(EtchedLineTest, AHorizontalLineSpansTheWidthItsLayoutGivesIt) {
  auto* layout = new QVBoxLayout(&host_);
  layout->setContentsMargins(0, 0, 0, 0);
  QFrame* line = NewEtchedLine(&host_);
  layout->addWidget(line);
  // The stretch takes the spare height, so the line is left with what it asks for itself.
  layout->addStretch(1);
  host_.resize(300, 100);
  host_.show();
  // Applies the layout at once; otherwise the sizes could wait for an event loop that this test
  // does not run.
  layout->activate();
  EXPECT_EQ(line->width(), 300);
  EXPECT_LT(line->height(), 10);

  host_.resize(200, 100);
  layout->activate();
  EXPECT_EQ(line->width(), 200) << "a resize refits the line";
}

TEST_F(EtchedLineTest, AVerticalLineSpansTheHeightItsLayoutGivesIt) {
  auto* layout = new QHBoxLayout(&host_);
  layout->setContentsMargins(0, 0, 0, 0);
  QFrame* line = NewVerticalEtchedLine(&host_);
  layout->addWidget(line);
  layout->addStretch(1);
  host_.resize(100, 250);
  host_.show();
  layout->activate();
  EXPECT_EQ(line->height(), 250);
  EXPECT_LT(line->width(), 10);
}

TEST_F(EtchedLineTest, TheLightStrokeLiesOnePixelAfterTheDarkOneAlongTheWholeLine) {
  for (const bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    QFrame* line = vertical ? NewVerticalEtchedLine(&host_) : NewEtchedLine(&host_);
    line->resize(vertical ? QSize(line->sizeHint().width(), 120)
                          : QSize(150, line->sizeHint().height()));
    const QImage picture = line->grab().toImage();
    const QColor dark = line->palette().color(QPalette::Dark);
    const QColor light = line->palette().color(QPalette::Light);
    // With equal colours the search could not tell the two strokes apart.
    ASSERT_NE(dark.rgb(), light.rgb());

    const int across = vertical ? picture.width() : picture.height();
    int dark_at = -1;
    // Finds the first row or column that is dark over its full length, since a style may leave
    // space before it. If that is 1, the light stroke is expected at 2.
    for (int i = 0; i < across && dark_at < 0; ++i) {
      if (WholeStroke(picture, vertical, i, dark)) dark_at = i;
    }
    ASSERT_GE(dark_at, 0) << "no dark stroke";
    ASSERT_LT(dark_at + 1, across);
    // The style may end the light stroke a pixel short at either end, where
    // the dark one closes the bevel.
    EXPECT_TRUE(WholeStroke(picture, vertical, dark_at + 1, light, 1));
  }
}

}  // namespace
}  // namespace vx::window
