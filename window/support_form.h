// The support form: a short questionnaire about the operator's installation
// and problem that becomes a trouble ticket on the clipboard or in a file.
// The answers live only in the controls; each button builds the ticket
// afresh through the plain model of support_ticket.h.
#pragma once

#include <QDialog>

#include <array>

#include "store/message_service.h"
#include "window/open_file_dialog.h"
#include "window/support_ticket.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace vx::window {

class SupportForm final : public QDialog {
 public:
  // The support address is read from settings when a ticket is made;
  // boxes go through messages and the file button asks through
  // file_dialog; both must outlive the form.
  SupportForm(const ServerSettings& settings, MessageService& messages, OpenFileDialog& file_dialog,
              QWidget* parent = nullptr);

  // The answers as the controls hold them.
  SupportAnswers Answers() const;

  // The clipboard button: the ticket goes to the clipboard and a box says so.
  void SendToClipboard();
  // The file button: the ticket goes to the file the operator chooses.
  void CopyToFile();

  // The controls, for tests.
  QPlainTextEdit* welcome_box() const { return welcome_; }
  QLineEdit* email_box() const { return email_; }
  QLineEdit* count_box(CountBox box) const { return counts_[box]; }
  QCheckBox* server_system(int index) const { return server_systems_[index]; }
  QCheckBox* workstation_system(int index) const { return workstation_systems_[index]; }
  QPlainTextEdit* description_box() const { return description_; }
  QPushButton* clipboard_button() const { return clipboard_button_; }
  QPushButton* file_button() const { return file_button_; }
  QPushButton* close_button() const { return close_button_; }

 protected:
  // The count boxes select their text on entry and become "0" when left empty.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildQuestionnaire();
  // Tab goes through the answers in the order the questions are asked.
  void SetTabOrder();
  // The ticket, or "" after the box of its refusal (and the focus moved).
  std::string BuildTicket(const std::string& support_address);
  // Keeps the description within kMaxDescriptionLength (line breaks two)
  // after a change the box did not stop before it (text set by the
  // program): the excess is taken from the end of what was added at
  // position, so the text after it stays.
  void LimitDescription(int position, int added);

  ServerSettings settings_;
  MessageService& messages_;
  OpenFileDialog& file_dialog_;
  QPlainTextEdit* welcome_ = nullptr;
  QLineEdit* email_ = nullptr;
  std::array<QLineEdit*, 4> counts_{};
  std::array<QCheckBox*, kServerSystems.size()> server_systems_{};
  std::array<QCheckBox*, kWorkstationSystems.size()> workstation_systems_{};
  QPlainTextEdit* description_ = nullptr;
  QPushButton* clipboard_button_ = nullptr;
  QPushButton* file_button_ = nullptr;
  QPushButton* close_button_ = nullptr;
};

// Shows the support form modally over parent until it is closed.
void ShowSupportForm(const ServerSettings& settings, MessageService& messages,
                     OpenFileDialog& file_dialog, QWidget* parent);

}  // namespace vx::window
