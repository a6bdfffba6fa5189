/*
 * Builds the start-up picture: a plain pixmap sets the splash screen's size, and labels laid out
 * over it carry the title and the version. The progress text is no label but the message that
 * QSplashScreen paints itself, so the layout keeps a strip at the bottom free for it. Setting and
 * reading the text both go through that message; no second copy is kept.
 */
#include "window/splash_screen.h"

#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QVBoxLayout>

#include "engine/server_start.h"
#include "window/about_box.h"
#include "window/etched_line.h"
#include "window/qt_text.h"

namespace vx::window {
namespace {

// A plain picture in the desktop's window colour; the texts lie on it.
QPixmap Background() {
  // The application object must exist by now: the pixmap and the default palette both depend on
  // it.
  QPixmap picture(SplashScreen::kWidth, SplashScreen::kHeight);
  picture.fill(QPalette().color(QPalette::Window));
  return picture;
}

// Room left under the labels for the progress text the screen paints.
constexpr int kStatusRoom = 40;
constexpr Qt::Alignment kStatusAlignment = Qt::AlignBottom | Qt::AlignHCenter;

}  // namespace

SplashScreen::SplashScreen() : QSplashScreen(Background()) {
  auto* title = new QLabel(QtText(engine::kApplicationTitle), this);
  QFont title_font = title->font();
  title_font.setPointSize(title_font.pointSize() * 2);
  title_font.setBold(true);
  title->setFont(title_font);
  title->setAlignment(Qt::AlignCenter);
  version_label_ = PlainLabel(VersionText(), this);
  version_label_->setAlignment(Qt::AlignCenter);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, kStatusRoom);
  layout->addStretch(1);
  layout->addWidget(title);
  layout->addWidget(NewEtchedLine(this));
  layout->addWidget(version_label_);
  layout->addStretch(1);
  SetStatusText(kSplashLoadingText);
}

void SplashScreen::SetStatusText(std::string_view text) {
  showMessage(QtText(text), kStatusAlignment);
}

std::string SplashScreen::status_text() const { return message().toStdString(); }

}  // namespace vx::window
