#include "window/columns_page_widget.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cstddef>

#include "window/qt_text.h"
#include "window/window_helpers.h"

namespace vx::window {
namespace {

constexpr char kFrameCaption[] = "Tasks Table";
constexpr int kColumnFrameWidth = 6645;  // twips
// Room under the lowest box when the third column runs past the frame.
constexpr int kFrameBottomMargin = 120;  // twips

// The frame's height in twips: its own, or more when the third column runs
// past it, so that every box keeps a place inside it.
int FrameHeightTwips(const std::vector<ColumnBoxPlace>& places) {
  int height = kColumnFrameHeight;
  for (const ColumnBoxPlace& place : places) {
    height = std::max(height, place.top + kColumnBoxHeight + kFrameBottomMargin);
  }
  return height;
}

}  // namespace

ColumnsPageWidget::ColumnsPageWidget(std::vector<ColumnChoice>& choices, QWidget* parent)
    : QWidget(parent) {
  frame_ = new QGroupBox(QtText(kFrameCaption), this);
  const double dpi_x = logicalDpiX();
  const double dpi_y = logicalDpiY();
  // Across, the design's twips are widened so that the captions fit the
  // desktop's font.
  const double scale =
      DesignWidthScale(fontMetrics().horizontalAdvance(kDesignReferenceText), dpi_x);
  const auto across = [dpi_x, scale](double twips) { return TwipsToPixels(twips * scale, dpi_x); };
  const std::vector<ColumnBoxPlace> places = LayOutColumnBoxes(static_cast<int>(choices.size()));
  for (std::size_t i = 0; i < choices.size(); ++i) {
    auto* box = new QCheckBox(QtText(choices[i].caption), frame_);
    box->setGeometry(across(places[i].left), TwipsToPixels(places[i].top, dpi_y),
                     across(kColumnBoxWidth), TwipsToPixels(kColumnBoxHeight, dpi_y));
    box->setChecked(choices[i].shown);
    // By index: the boxes live no longer than the page, and the choices keep
    // their number while it is open.
    connect(box, &QCheckBox::toggled, this,
            [&choices, i](bool ticked) { choices[i].shown = ticked; });
    boxes_.push_back(box);
  }
  frame_->setFixedSize(across(kColumnFrameWidth), TwipsToPixels(FrameHeightTwips(places), dpi_y));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame_);
  layout->addStretch(1);
}

}  // namespace vx::window
