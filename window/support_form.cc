#include "window/support_form.h"

#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <string>

#include "window/box_rules.h"
#include "window/qt_text.h"

namespace vx::window {
namespace {

// The lines that divide the form's sections: one sunken frame draws the
// dark and the light stroke of an etched line.
QFrame* SectionLine(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QLabel* NewLabel(std::string_view text, QWidget* parent) {
  auto* label = new QLabel(QtText(text), parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The length a box measures: a line break, CR LF in the ticket, counts two.
qsizetype TicketLength(const QString& text) { return text.size() + text.count(QChar('\n')); }

}  // namespace

SupportForm::SupportForm(MessageService& messages, OpenFileDialog& file_dialog, QWidget* parent)
    : QDialog(parent), messages_(messages), file_dialog_(file_dialog) {
  setWindowTitle(QtText(kSupportCaption));

  auto* welcome_line = NewLabel(kWelcomeLine, this);
  QFont welcome_font = welcome_line->font();
  welcome_font.setBold(true);
  welcome_font.setPointSizeF(welcome_font.pointSizeF() * 1.5);
  welcome_line->setFont(welcome_font);

  welcome_ = new QPlainTextEdit(this);
  // The letter is for reading; nothing typed into it would go anywhere.
  welcome_->setReadOnly(true);
  welcome_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  welcome_->setPlainText(
      QtText(WelcomeText()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));

  email_ = new QLineEdit(this);
  email_->setMaxLength(kMaxEmailLength);
  auto* email_row = new QHBoxLayout;
  email_row->addWidget(NewLabel(kEmailPrompt, this));
  email_row->addWidget(email_, 1);

  description_ = new QPlainTextEdit(this);
  description_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  connect(description_, &QPlainTextEdit::textChanged, this, &SupportForm::LimitDescription);

  clipboard_button_ = new QPushButton(QtText(kClipboardButtonText), this);
  file_button_ = new QPushButton(QtText(kFileButtonText), this);
  close_button_ = new QPushButton(QtText(kCloseButtonText), this);
  auto* button_row = new QHBoxLayout;
  button_row->addWidget(clipboard_button_);
  button_row->addWidget(file_button_);
  button_row->addStretch(1);
  button_row->addWidget(close_button_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(welcome_line);
  layout->addWidget(welcome_, 1);
  layout->addWidget(SectionLine(this));
  layout->addLayout(email_row);
  layout->addWidget(SectionLine(this));
  layout->addWidget(NewLabel(kQuestionnairePrompt, this));
  layout->addWidget(BuildQuestionnaire());
  layout->addWidget(SectionLine(this));
  layout->addWidget(NewLabel(kDescriptionPrompt, this));
  layout->addWidget(description_, 1);
  layout->addWidget(SectionLine(this));
  layout->addLayout(button_row);

  connect(clipboard_button_, &QPushButton::clicked, this, &SupportForm::SendToClipboard);
  connect(file_button_, &QPushButton::clicked, this, &SupportForm::CopyToFile);
  connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
  email_->setFocus();
}

QWidget* SupportForm::BuildQuestionnaire() {
  auto* panel = new QWidget(this);
  auto* grid = new QGridLayout(panel);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(NewLabel(kComputerTypeHead, panel), 0, 0);
  grid->addWidget(NewLabel(kExistingHead, panel), 0, 1);
  grid->addWidget(NewLabel(kPlannedHead, panel), 0, 2);
  grid->addWidget(NewLabel(kSystemsHead, panel), 0, 3);
  grid->addWidget(NewLabel(kServersRowHead, panel), 1, 0);
  grid->addWidget(NewLabel(kWorkstationsRowHead, panel), 2, 0);
  for (int i = 0; i < static_cast<int>(counts_.size()); ++i) {
    auto* box = new QLineEdit(QStringLiteral("0"), panel);
    box->setMaxLength(kMaxCountLength);
    box->setAlignment(Qt::AlignCenter);
    FilterKeys(box, IsDigitKey);
    box->installEventFilter(this);
    counts_[i] = box;
    grid->addWidget(box, 1 + i / 2, 1 + i % 2);
  }
  auto add_row = [panel, grid](auto& boxes, const auto& captions, int row) {
    auto* line = new QHBoxLayout;
    for (std::size_t i = 0; i < captions.size(); ++i) {
      boxes[i] = new QCheckBox(QtText(captions[i]), panel);
      line->addWidget(boxes[i]);
    }
    line->addStretch(1);
    grid->addLayout(line, row, 3);
  };
  add_row(server_systems_, kServerSystems, 1);
  add_row(workstation_systems_, kWorkstationSystems, 2);
  return panel;
}

bool SupportForm::eventFilter(QObject* watched, QEvent* event) {
  auto* box = qobject_cast<QLineEdit*>(watched);
  if (box == nullptr) return QDialog::eventFilter(watched, event);
  if (event->type() == QEvent::FocusIn) {
    // After the click that brought the focus, which would place the cursor.
    QTimer::singleShot(0, box, [box] { box->selectAll(); });
  } else if (event->type() == QEvent::FocusOut && box->text().isEmpty()) {
    box->setText(QStringLiteral("0"));
  }
  return QDialog::eventFilter(watched, event);
}

void SupportForm::LimitDescription() {
  const QString text = description_->toPlainText();
  if (TicketLength(text) <= kMaxDescriptionLength) return;
  qsizetype keep = 0;
  for (qsizetype length = 0; keep < text.size(); ++keep) {
    length += text[keep] == QChar('\n') ? 2 : 1;
    if (length > kMaxDescriptionLength) break;
  }
  QSignalBlocker quiet(description_);
  description_->setPlainText(text.left(keep));
  description_->moveCursor(QTextCursor::End);
}

SupportAnswers SupportForm::Answers() const {
  SupportAnswers answers;
  answers.email = Bytes(email_->text());
  for (std::size_t i = 0; i < counts_.size(); ++i) answers.counts[i] = Bytes(counts_[i]->text());
  for (std::size_t i = 0; i < server_systems_.size(); ++i) {
    answers.server_systems[i] = server_systems_[i]->isChecked();
  }
  for (std::size_t i = 0; i < workstation_systems_.size(); ++i) {
    answers.workstation_systems[i] = workstation_systems_[i]->isChecked();
  }
  answers.description = Bytes(description_->toPlainText());
  return answers;
}

std::string SupportForm::BuildTicket(const std::string& support_address) {
  TicketResult result = BuildTroubleTicket(Answers(), support_address);
  if (!result.ticket.empty()) return result.ticket;
  messages_.Show(result.message, MessageButtons::kOk, result.icon, MessageAnswer::kOk);
  QWidget* focus = nullptr;
  switch (result.focus) {
    case TicketFocus::kEmail: focus = email_; break;
    case TicketFocus::kExistingWorkstations: focus = counts_[kExistingWorkstations]; break;
    case TicketFocus::kServerSystem0: focus = server_systems_[0]; break;
    case TicketFocus::kWorkstationSystem0: focus = workstation_systems_[0]; break;
    case TicketFocus::kDescription: focus = description_; break;
    case TicketFocus::kNone: break;
  }
  if (focus != nullptr) focus->setFocus(Qt::OtherFocusReason);
  return "";
}

void SupportForm::SendToClipboard() {
  const std::string address = SupportAddress();
  const std::string ticket = BuildTicket(address);
  if (ticket.empty()) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QtText(ticket));
  messages_.Show(ClipboardConfirmation(address), MessageButtons::kOk, MessageIcon::kInformation,
                 MessageAnswer::kOk);
  close_button_->setFocus(Qt::OtherFocusReason);
}

void SupportForm::CopyToFile() {
  const std::string address = SupportAddress();
  const std::string ticket = BuildTicket(address);
  if (ticket.empty()) return;
  const std::string path = file_dialog_.Show(kTicketFileTitle, kTicketFileFilter,
                                             /*filter_index=*/0, /*must_exist=*/false, this);
  if (path.empty()) return;
  if (!WriteTicketFile(path, ticket, messages_)) return;
  messages_.Show(FileConfirmation(path, address), MessageButtons::kOk, MessageIcon::kInformation,
                 MessageAnswer::kOk);
  close_button_->setFocus(Qt::OtherFocusReason);
}

void ShowSupportForm(MessageService& messages, QWidget* parent) {
  SupportForm form(messages, ProgramFileDialog(), parent);
  form.exec();
}

}  // namespace vx::window
