#include "window/server_log_dialog.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "window/qt_text.h"

namespace vx::window {
namespace {

// The buttons' captions, with their access keys.
constexpr std::string_view kReloadCaption = "&Reload Log";
constexpr std::string_view kClearCaption = "Clear &Log";
constexpr std::string_view kCloseCaption = "&Close";

}  // namespace

ServerLogDialog::ServerLogDialog(ServerLogViewer viewer, MessageService& messages, QWidget* parent)
    : QDialog(parent), viewer_(std::move(viewer)), messages_(messages) {
  setWindowTitle(QtText(kServerLogCaption));

  log_view_ = new QPlainTextEdit(this);
  log_view_->setReadOnly(true);
  reload_button_ = new QPushButton(QtText(kReloadCaption), this);
  clear_button_ = new QPushButton(QtText(kClearCaption), this);
  close_button_ = new QPushButton(QtText(kCloseCaption), this);
  // Close is the default button; Esc closes a dialog as Close does.
  close_button_->setDefault(true);

  auto* button_row = new QHBoxLayout;
  button_row->addWidget(reload_button_);
  button_row->addWidget(clear_button_);
  button_row->addStretch(1);
  button_row->addWidget(close_button_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(log_view_, 1);
  layout->addLayout(button_row);
  resize(640, 440);
  close_button_->setFocus();

  connect(reload_button_, &QPushButton::clicked, this, &ServerLogDialog::ReloadLog);
  connect(clear_button_, &QPushButton::clicked, this, &ServerLogDialog::ClearLog);
  connect(close_button_, &QPushButton::clicked, this, &QDialog::accept);
  ReloadLog();
}

void ServerLogDialog::ReloadLog() {
  viewer_.Reload();
  ShowText();
}

void ServerLogDialog::ClearLog() {
  const ClearLogResult result = viewer_.Clear();
  if (!result.cleared) {
    (void)messages_.Show(result.failure, MessageButtons::kOk, MessageIcon::kExclamation,
                         MessageAnswer::kOk);
    return;
  }
  ShowText();
}

// The log holds 8-bit text with CR LF line ends (and bare LF inside some
// messages); every one of them is a line break on the screen.
void ServerLogDialog::ShowText() { log_view_->setPlainText(ScreenLines(viewer_.text())); }

void ShowServerLogDialog(std::string log_path, const Clock& clock, MessageService& messages,
                         QWidget* parent) {
  ServerLogDialog dialog(ServerLogViewer(std::move(log_path), clock), messages, parent);
  dialog.exec();
}

}  // namespace vx::window
