// The server log viewer "Velmora Server Log": the log's text, read-only (it
// is the server's record, and Clear writes its own line, never what was
// typed), with Reload Log, Clear Log and Close (the default button).
#pragma once

#include <QDialog>

#include <string>
#include <string_view>

#include "store/message_service.h"
#include "window/server_log_viewer.h"

class QPlainTextEdit;
class QPushButton;

namespace vx::window {

// The window's caption.
inline constexpr std::string_view kServerLogCaption = "Velmora Server Log";

class ServerLogDialog final : public QDialog {
 public:
  // Shows viewer's log as loaded now; a failed clear is shown through
  // messages, which must outlive the dialog.
  ServerLogDialog(ServerLogViewer viewer, MessageService& messages, QWidget* parent = nullptr);

  // Reload Log: reads the log anew.
  void ReloadLog();
  // Clear Log: clears the log, or keeps the text and says why it failed.
  void ClearLog();

  // The controls, for tests.
  QPlainTextEdit* log_view() const { return log_view_; }
  QPushButton* reload_button() const { return reload_button_; }
  QPushButton* clear_button() const { return clear_button_; }
  QPushButton* close_button() const { return close_button_; }

 private:
  // Puts the model's text into the view.
  void ShowText();

  ServerLogViewer viewer_;
  MessageService& messages_;
  QPlainTextEdit* log_view_ = nullptr;
  QPushButton* reload_button_ = nullptr;
  QPushButton* clear_button_ = nullptr;
  QPushButton* close_button_ = nullptr;
};

// Shows the log at log_path modally until it is closed; the stamp of a
// clear is the system clock's time.
void ShowServerLogDialog(std::string log_path, const Clock& clock, MessageService& messages,
                         QWidget* parent);

}  // namespace vx::window
