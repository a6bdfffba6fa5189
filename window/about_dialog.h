// The about box of Help > About: the caption naming the product's README,
// wide enough to be read whole, the version between two lines, OK (Enter
// and Esc both close the box) and System Info.
#pragma once

#include <QDialog>

#include "store/message_service.h"
#include "store/settings.h"
#include "window/process_runner.h"

class QLabel;
class QPushButton;

namespace vx::window {

class AboutDialog final : public QDialog {
 public:
  // System Info reads its program's setting from settings, starts it
  // through runner and shows its box through messages; all three must
  // outlive the dialog.
  AboutDialog(const ServerSettings& settings, ProcessRunner& runner, MessageService& messages,
              QWidget* parent = nullptr);

  // The controls, for tests.
  QLabel* version_label() const { return version_label_; }
  QPushButton* ok_button() const { return ok_button_; }
  QPushButton* sys_info_button() const { return sys_info_button_; }

 private:
  QLabel* version_label_ = nullptr;
  QPushButton* ok_button_ = nullptr;
  QPushButton* sys_info_button_ = nullptr;
};

// Shows the about box modally until it is closed.
void ShowAboutBox(const ServerSettings& settings, ProcessRunner& runner, MessageService& messages,
                  QWidget* parent);

}  // namespace vx::window
