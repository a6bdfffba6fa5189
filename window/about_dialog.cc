#include "window/about_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <string_view>

#include "window/about_box.h"
#include "window/etched_line.h"
#include "window/qt_text.h"

namespace vx::window {

AboutDialog::AboutDialog(ProcessRunner& runner, MessageService& messages, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QtText(AboutCaption()));

  version_label_ = PlainLabel(VersionText(), this);
  ok_button_ = new QPushButton(QtText(kAboutOkText), this);
  // OK is the default button; Esc closes a dialog as OK does.
  ok_button_->setDefault(true);
  sys_info_button_ = new QPushButton(QtText(kSysInfoButtonText), this);

  auto* button_row = new QHBoxLayout;
  button_row->addStretch(1);
  button_row->addWidget(ok_button_);
  button_row->addWidget(sys_info_button_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(version_label_);
  layout->addWidget(NewEtchedLine(this));
  layout->addLayout(button_row);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  ok_button_->setFocus();

  connect(ok_button_, &QPushButton::clicked, this, &QDialog::accept);
  // The program runs on its own; the box stays open.
  connect(sys_info_button_, &QPushButton::clicked, this,
          [&runner, &messages] { StartSysInfo(runner, messages); });
}

void ShowAboutBox(ProcessRunner& runner, MessageService& messages, QWidget* parent) {
  AboutDialog dialog(runner, messages, parent);
  dialog.exec();
}

}  // namespace vx::window
