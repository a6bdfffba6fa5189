/*
 * Collects the operator's answers in a modal form and hands them out as ticket text. Both sending
 * buttons take the same path: the support address is read, BuildTicket gathers the answers and has
 * them checked, and a refusal shows a message and moves the focus to the control concerned. Only a
 * finished ticket reaches the clipboard or the file. The description's length is guarded twice, by
 * DescriptionEdit before input goes in and by LimitDescription after any change of the document;
 * both measure with TicketLength, so they agree on the limit.
 */
#include "window/support_form.h"

#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <vector>

#include "window/box_rules.h"
#include "window/etched_line.h"
#include "window/open_file_dialog.h"
#include "window/qt_text.h"

namespace vx::window {
namespace {

// The length a box measures: a line break, CR LF in the ticket, counts two.
qsizetype TicketLength(const QString& text) { return text.size() + text.count(QChar('\n')); }

// The longest start of text that fits in room.
QString Fitting(const QString& text, qsizetype room) {
  // Counts up to the first character that no longer fits. With room 3, "a\nb" measures 1, then 3,
  // then 4, so keep stops at 2 and "a\n" is returned. A room of zero or less gives an empty text.
  qsizetype keep = 0;
  for (qsizetype length = 0; keep < text.size(); ++keep) {
    length += text[keep] == QChar('\n') ? 2 : 1;
    if (length > room) break;
  }
  // Never half a surrogate pair.
  if (keep > 0 && keep < text.size() && text[keep - 1].isHighSurrogate()) --keep;
  return text.left(keep);
}

// The description box: what is typed, pasted, dropped or composed stops at
// kMaxDescriptionLength before it goes in, so undo sees only what stayed.
class DescriptionEdit final : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

 protected:
  // Keys without printable text, such as the arrows or Backspace, pass on even when the box is
  // full, so the operator can still move and delete.
  void keyPressEvent(QKeyEvent* event) override {
    const bool line_break = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter is written as "\n" so that Fitting charges it the two places it takes in the ticket:
    // with one place left a letter still goes in, but Enter does not.
    const QString typed = line_break ? QStringLiteral("\n") : event->text();
    const bool inserts = line_break || (!typed.isEmpty() && typed.front().isPrint());
    if (inserts && Fitting(typed, Room()).size() < typed.size()) {
      event->accept();  // no room: the key is dropped
      return;
    }
    QPlainTextEdit::keyPressEvent(event);
  }
  // Paste and drop both arrive here. The line breaks are unified before measuring, as a CR LF left
  // in the text would count three: one for the CR and two for the "\n". Content without text is
  // ignored.
  void insertFromMimeData(const QMimeData* source) override {
    if (source->hasText()) insertPlainText(Fitting(PlainText(source->text()), Room()));
  }
  void inputMethodEvent(QInputMethodEvent* event) override {
    const QString fitting = Fitting(PlainText(event->commitString()), Room());
    // Only the committed text is cut; the part still being composed is not in the document yet.
    // The replacement range is handed back because setCommitString would otherwise reset it to
    // zero.
    if (fitting.size() < event->commitString().size()) {
      event->setCommitString(fitting, event->replacementStart(), event->replacementLength());
    }
    QPlainTextEdit::inputMethodEvent(event);
  }

 private:
  static QString PlainText(QString text) {
    // The pairs must go first: replacing single CRs before them would turn each CR LF into two
    // line breaks.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text.replace(QChar('\r'), QChar('\n'));
  }
  // What may still go in, the selection the input replaces included.
  qsizetype Room() const {
    // A selection's text marks its breaks with Unicode separators, which TicketLength would count
    // as one, so they become "\n" first. For example, "ab\ncd" measures 6 and a selected "b\nc"
    // measures 4, so the room is the limit minus 2.
    QString selected = textCursor().selectedText();
    selected.replace(QChar::ParagraphSeparator, QChar('\n'));
    selected.replace(QChar::LineSeparator, QChar('\n'));
    return kMaxDescriptionLength - TicketLength(toPlainText()) + TicketLength(selected);
  }
};

}  // namespace

SupportForm::SupportForm(const ServerSettings& settings, MessageService& messages,
                         OpenFileDialog& file_dialog, QWidget* parent)
    : QDialog(parent), settings_(settings), messages_(messages), file_dialog_(file_dialog) {
  setWindowTitle(QtText(kSupportCaption));

  auto* welcome_line = PlainLabel(kWelcomeLine, this);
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
  email_row->addWidget(PlainLabel(kEmailPrompt, this));
  email_row->addWidget(email_, 1);

  description_ = new DescriptionEdit(this);
  description_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A tab in a problem description says nothing; Tab moves on to the buttons.
  description_->setTabChangesFocus(true);
  // The number of removed characters is dropped, since only added text can be cut back.
  connect(description_->document(), &QTextDocument::contentsChange, this,
          [this](int position, int /*removed*/, int added) { LimitDescription(position, added); });

  clipboard_button_ = new QPushButton(QtText(kClipboardButtonText), this);
  file_button_ = new QPushButton(QtText(kFileButtonText), this);
  close_button_ = new QPushButton(QtText(kCloseButtonText), this);
  // The form has no default button: Enter in a box must not send a ticket.
  for (QPushButton* button : {clipboard_button_, file_button_, close_button_}) {
    button->setAutoDefault(false);
  }
  auto* button_row = new QHBoxLayout;
  button_row->addWidget(clipboard_button_);
  button_row->addWidget(file_button_);
  button_row->addStretch(1);
  button_row->addWidget(close_button_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(welcome_line);
  layout->addWidget(welcome_, 1);
  layout->addWidget(NewEtchedLine(this));
  layout->addLayout(email_row);
  layout->addWidget(NewEtchedLine(this));
  layout->addWidget(PlainLabel(kQuestionnairePrompt, this));
  layout->addWidget(BuildQuestionnaire());
  layout->addWidget(NewEtchedLine(this));
  layout->addWidget(PlainLabel(kDescriptionPrompt, this));
  layout->addWidget(description_, 1);
  layout->addWidget(NewEtchedLine(this));
  layout->addLayout(button_row);

  connect(clipboard_button_, &QPushButton::clicked, this, &SupportForm::SendToClipboard);
  connect(file_button_, &QPushButton::clicked, this, &SupportForm::CopyToFile);
  connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
  // Has to follow BuildQuestionnaire, which fills the three arrays this call walks; before that
  // they hold null pointers.
  SetTabOrder();
  email_->setFocus();
}

void SupportForm::SetTabOrder() {
  // This list alone decides the order, whatever the order of creation. Each array goes in by
  // index, so the count boxes are visited row by row, existing before planned.
  std::vector<QWidget*> order = {welcome_, email_};
  order.insert(order.end(), counts_.begin(), counts_.end());
  order.insert(order.end(), server_systems_.begin(), server_systems_.end());
  order.insert(order.end(), workstation_systems_.begin(), workstation_systems_.end());
  order.insert(order.end(), {description_, clipboard_button_, file_button_, close_button_});
  for (std::size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

QWidget* SupportForm::BuildQuestionnaire() {
  auto* panel = new QWidget(this);
  auto* grid = new QGridLayout(panel);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(PlainLabel(kComputerTypeHead, panel), 0, 0);
  grid->addWidget(PlainLabel(kExistingHead, panel), 0, 1);
  grid->addWidget(PlainLabel(kPlannedHead, panel), 0, 2);
  grid->addWidget(PlainLabel(kSystemsHead, panel), 0, 3);
  grid->addWidget(PlainLabel(kServersRowHead, panel), 1, 0);
  grid->addWidget(PlainLabel(kWorkstationsRowHead, panel), 2, 0);
  for (int i = 0; i < static_cast<int>(counts_.size()); ++i) {
    auto* box = new QLineEdit(QStringLiteral("0"), panel);
    box->setMaxLength(kMaxCountLength);
    box->setAlignment(Qt::AlignCenter);
    FilterKeys(box, IsDigitKey);
    // The form itself watches the focus events of these boxes, in eventFilter.
    box->installEventFilter(this);
    counts_[i] = box;
    // Two boxes to a row: index 2 lands in row 2, column 1, the existing workstations. CountBox
    // must number the boxes in this same order, because the ticket reads the counts by its values.
    grid->addWidget(box, 1 + i / 2, 1 + i % 2);
  }
  // Generic because the two arrays may differ in length. Box i belongs to caption i, and the
  // ticket later pairs them by the same index, so captions and boxes must stay in step.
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
  // The filter only reacts to the event and still passes it on, so the box handles its focus as
  // usual. The delayed selection is tied to the box and is dropped if the box is destroyed first.
  if (event->type() == QEvent::FocusIn) {
    // After the click that brought the focus, which would place the cursor.
    QTimer::singleShot(0, box, [box] { box->selectAll(); });
  } else if (event->type() == QEvent::FocusOut && box->text().isEmpty()) {
    // Restores the starting value, so the ticket's line shows a 0 and not a gap.
    box->setText(QStringLiteral("0"));
  }
  return QDialog::eventFilter(watched, event);
}

void SupportForm::LimitDescription(int position, int added) {
  // The plain text has a place for every place of the document, and every
  // kind of line break in it as "\n".
  const QString text = description_->document()->toPlainText();
  const qsizetype excess = TicketLength(text) - kMaxDescriptionLength;
  // Cutting the text below changes the document and so calls this method again; the nested call
  // finds no excess left and returns here.
  if (excess <= 0 || added <= 0) return;
  // The reported change can include the document's closing paragraph mark, for which the plain
  // text has no place, so the end is held to the text's size.
  const qsizetype added_end = std::min<qsizetype>(position + added, text.size());
  const QString inserted = text.mid(position, added_end - position);
  // If the inserted part measures 10 and the text is 3 over the limit, the start that fits in 7 is
  // kept. A line break across that edge goes as a whole, so one place more than the excess may be
  // cut.
  const qsizetype keep = Fitting(inserted, TicketLength(inserted) - excess).size();
  QTextCursor cut(description_->document());
  cut.setPosition(static_cast<int>(position + keep));
  cut.setPosition(static_cast<int>(added_end), QTextCursor::KeepAnchor);
  cut.removeSelectedText();
}

SupportAnswers SupportForm::Answers() const {
  SupportAnswers answers;
  answers.email = Bytes(email_->text());
  // The counts are passed on as typed; BuildTroubleTicket converts them and reports those it
  // cannot convert.
  for (std::size_t i = 0; i < counts_.size(); ++i) answers.counts[i] = Bytes(counts_[i]->text());
  for (std::size_t i = 0; i < server_systems_.size(); ++i) {
    answers.server_systems[i] = server_systems_[i]->isChecked();
  }
  for (std::size_t i = 0; i < workstation_systems_.size(); ++i) {
    answers.workstation_systems[i] = workstation_systems_[i]->isChecked();
  }
  // The line breaks are still bare "\n" here; BuildTroubleTicket turns them into CR LF.
  answers.description = Bytes(description_->toPlainText());
  return answers;
}

std::string SupportForm::BuildTicket(const std::string& support_address) {
  TicketResult result = BuildTroubleTicket(Answers(), support_address);
  // An empty ticket can stand for a refusal because a finished one holds at least its fixed
  // opening and closing lines.
  if (!result.ticket.empty()) return result.ticket;
  messages_.Show(result.message, MessageButtons::kOk, result.icon, MessageAnswer::kOk);
  // Stays null for kNone, the result of a count that could not be converted, and the focus is then
  // left where it is.
  QWidget* focus = nullptr;
  switch (result.focus) {
    case TicketFocus::kEmail:
      focus = email_;
      break;
    case TicketFocus::kExistingWorkstations:
      focus = counts_[kExistingWorkstations];
      break;
    case TicketFocus::kServerSystem0:
      focus = server_systems_[0];
      break;
    case TicketFocus::kWorkstationSystem0:
      focus = workstation_systems_[0];
      break;
    case TicketFocus::kDescription:
      focus = description_;
      break;
    case TicketFocus::kNone:
      break;
  }
  if (focus != nullptr) focus->setFocus(Qt::OtherFocusReason);
  return "";
}

void SupportForm::SendToClipboard() {
  // Read once for both uses, so the address in the ticket and the one in the confirmation are the
  // same.
  const std::string address = SupportAddress(settings_);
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
  const std::string address = SupportAddress(settings_);
  // The ticket is built before a file is asked for, so incomplete answers are refused without the
  // operator choosing a name first.
  const std::string ticket = BuildTicket(address);
  if (ticket.empty()) return;
  const std::string path = file_dialog_.Show(kTicketFileTitle, kTicketFileFilter,
                                             /*filter_index=*/0, /*must_exist=*/false, this);
  // An empty path means no file was chosen; the form stays open with its answers and shows no
  // message.
  if (path.empty()) return;
  // WriteTicketFile has already shown what failed, so only the confirmation is skipped.
  if (!WriteTicketFile(path, ticket, messages_)) return;
  messages_.Show(FileConfirmation(path, address), MessageButtons::kOk, MessageIcon::kInformation,
                 MessageAnswer::kOk);
  close_button_->setFocus(Qt::OtherFocusReason);
}

void ShowSupportForm(const ServerSettings& settings, MessageService& messages,
                     OpenFileDialog& file_dialog, QWidget* parent) {
  // The form lives for this call only, so its answers are gone once it closes and the next one
  // starts empty.
  SupportForm form(settings, messages, file_dialog, parent);
  form.exec();
}

}  // namespace vx::window
