#include "window/about_dialog.h"

#include <QApplication>
#include <QFontMetrics>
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

AboutDialog::AboutDialog(const ServerSettings& settings, ProcessRunner& runner,
                         MessageService& messages, QWidget* parent)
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
  QFrame* line1 = NewEtchedLine(this);
  line1->setObjectName("Line1");
  QFrame* line2 = NewEtchedLine(this);
  line2->setObjectName("Line2");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(line1);
  layout->addWidget(version_label_);
  layout->addWidget(line2);
  layout->addLayout(button_row);
  // The caption names where the product is described: the box is wide
  // enough to show it whole, with room for the caption bar's buttons.
  const QFontMetrics caption(QApplication::font("QMdiSubWindowTitleBar"));
  setMinimumWidth(caption.horizontalAdvance(windowTitle()) + 4 * caption.height());
  setFixedSize(sizeHint().expandedTo(minimumSize()));
  ok_button_->setFocus();

  connect(ok_button_, &QPushButton::clicked, this, &QDialog::accept);
  // The program runs on its own; the box stays open.
  connect(sys_info_button_, &QPushButton::clicked, this,
          [settings, &runner, &messages] { StartSysInfo(settings, runner, messages); });
}

void ShowAboutBox(const ServerSettings& settings, ProcessRunner& runner, MessageService& messages,
                  QWidget* parent) {
  AboutDialog dialog(settings, runner, messages, parent);
  dialog.exec();
}

}  // namespace vx::window
