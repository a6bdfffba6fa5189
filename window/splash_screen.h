// The splash screen the start-up shows while the main window loads: the
// product's name, the version and the start-up's progress text.
#pragma once

#include <QSplashScreen>

#include <string>
#include <string_view>

class QLabel;

namespace vx::window {

class SplashScreen final : public QSplashScreen {
 public:
  // The screen's size in pixels.
  static constexpr int kWidth = 404;
  static constexpr int kHeight = 304;

  // Shows "Loading Application..." until the start-up writes its own text.
  SplashScreen();

  // Replaces the progress text and paints it at once: the start-up holds
  // the thread between two texts.
  void SetStatusText(std::string_view text);
  // The progress text shown.
  std::string status_text() const;
  // The version label, for tests.
  QLabel* version_label() const { return version_label_; }

 private:
  QLabel* version_label_ = nullptr;
};

}  // namespace vx::window
