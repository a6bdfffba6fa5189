/*
 * Puts widgets over a QueueFolderChoice, which holds the folder text and the share tick and does
 * the work. Browse and OK copy the widgets into the choice, let it act and write its folder text
 * back, while Cancel just rejects the dialog. Boxes raised during OK pass through ArrowOverBoxes,
 * which takes the hourglass away while they are open. RunQueueFolderDialog wraps one modal run,
 * and DialogQueueFolderEngine offers that run as its folder choice.
 */
#include "window/queue_folder_dialog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "window/qt_text.h"

namespace vx::window {

// A cancelled picker returns a null QString, which becomes "" here; ApplyBrowseResult takes that
// as no change.
std::string QtFolderChooser::ChooseFolder(QWidget* parent, std::string_view prompt,
                                          std::string_view start) {
  return Bytes(QFileDialog::getExistingDirectory(parent, QtText(prompt), QtText(start),
                                                 QFileDialog::ShowDirsOnly));
}

// The boxes of OK, shown with the normal pointer: the hourglass belongs to
// the work around them, not to the box the operator has to read.
class QueueFolderDialog::ArrowOverBoxes final : public MessageService {
 public:
  explicit ArrowOverBoxes(MessageService& boxes) : boxes_(boxes) {}

  MessageAnswer Show(std::string_view text, MessageButtons buttons, MessageIcon icon,
                     MessageAnswer default_answer) override {
    // Override cursors form a stack. The hourglass is popped for the box and pushed again after
    // it, so that EndWait still finds exactly one to pop. Outside a wait the stack is left alone.
    if (waiting_) QGuiApplication::restoreOverrideCursor();
    const MessageAnswer answer = boxes_.Show(text, buttons, icon, default_answer);
    if (waiting_) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    return answer;
  }

  // Shows the hourglass until EndWait.
  void BeginWait() {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    waiting_ = true;
  }
  // Needs one BeginWait before it, since each restore pops one cursor.
  void EndWait() {
    waiting_ = false;
    QGuiApplication::restoreOverrideCursor();
  }

 private:
  MessageService& boxes_;
  bool waiting_ = false;
};

// choice_ is given a reference to *box_messages_, so box_messages_ must stay declared before
// choice_; the other way round a pointer not yet set would be dereferenced.
QueueFolderDialog::QueueFolderDialog(const ServerSettings& settings, ProcessRunner& runner,
                                     MessageService& messages, FolderChooser& chooser,
                                     QWidget* parent)
    : QDialog(parent),
      chooser_(chooser),
      box_messages_(std::make_unique<ArrowOverBoxes>(messages)),
      choice_(settings, runner, *box_messages_) {
  setWindowTitle(QtText(kQueueFolderCaption));

  folder_box_ = new QLineEdit(QtText(choice_.folder_text()), this);
  browse_button_ = new QPushButton(QtText(kBrowseText), this);
  // In a QDialog a focused auto-default button becomes the default one. With this off for Browse
  // and Cancel, Enter goes on meaning OK.
  browse_button_->setAutoDefault(false);
  auto* folder_row = new QHBoxLayout;
  // The stretch of 1 gives the folder box all the spare width of the row.
  folder_row->addWidget(folder_box_, 1);
  folder_row->addWidget(browse_button_);

  auto* share_frame = new QGroupBox(this);
  share_box_ = new QCheckBox(QtText(kShareBoxText), share_frame);
  share_box_->setChecked(choice_.share_ticked());
  auto* share_layout = new QVBoxLayout(share_frame);
  share_layout->addWidget(share_box_);
  share_layout->addWidget(PlainLabel(kShareLaterText, share_frame));
  share_layout->addWidget(PlainLabel(kShareNeedsText, share_frame));

  ok_button_ = new QPushButton(QStringLiteral("OK"), this);
  ok_button_->setDefault(true);
  cancel_button_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_button_->setAutoDefault(false);
  auto* button_row = new QHBoxLayout;
  button_row->addStretch(1);
  button_row->addWidget(ok_button_);
  button_row->addWidget(cancel_button_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PlainLabel(kSelectQueueFolderText, this));
  layout->addWidget(PlainLabel(kStoredDataText, this));
  layout->addWidget(PlainLabel(kStoredDataListText, this));
  layout->addLayout(folder_row);
  layout->addWidget(share_frame);
  layout->addLayout(button_row);
  // A fixed dialog border: the operator cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(browse_button_, &QPushButton::clicked, this, [this] { Browse(); });
  // OK is not wired to accept(), because a refused folder must leave the dialog open; Ok() calls
  // accept() itself on success.
  connect(ok_button_, &QPushButton::clicked, this, [this] { Ok(); });
  connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
}

// Defined here because the unique_ptr can delete ArrowOverBoxes only where that class is complete.
QueueFolderDialog::~QueueFolderDialog() = default;

// The typed text goes into the choice first, so the picker starts from it and a cancel puts it
// back unchanged: "/srv/q" typed and then cancelled stays "/srv/q".
void QueueFolderDialog::Browse() {
  choice_.set_folder_text(Bytes(folder_box_->text()));
  choice_.ApplyBrowseResult(chooser_.ChooseFolder(this, kBrowsePrompt, choice_.folder_text()));
  folder_box_->setText(QtText(choice_.folder_text()));
}

void QueueFolderDialog::Ok() {
  choice_.set_folder_text(Bytes(folder_box_->text()));
  choice_.set_share_ticked(share_box_->isChecked());
  // Accept runs on this thread and may wait for net up to kShareTimeLimit, 10 seconds, hence the
  // hourglass around it.
  box_messages_->BeginWait();
  const bool accepted = choice_.Accept();
  box_messages_->EndWait();
  // A refused folder stays in the box as OK left it, separator included.
  folder_box_->setText(QtText(choice_.folder_text()));
  if (!accepted) return;
  // Stored before accept() ends exec(), so that the caller finds it there. "/srv/q" typed is kept
  // as "/srv/q/".
  chosen_folder_ = choice_.folder_text();
  accept();
}

std::string RunQueueFolderDialog(const ServerSettings& settings, ProcessRunner& runner,
                                 MessageService& messages, FolderChooser& chooser,
                                 QWidget* parent) {
  QueueFolderDialog dialog(settings, runner, messages, chooser, parent);
  if (dialog.exec() != QDialog::Accepted) return "";
  // Returned by value: the string is copied before the dialog that owns it goes.
  return dialog.chosen_folder();
}

// Every hook must be filled, because the overrides call them without a test and an empty
// std::function throws when called.
DialogQueueFolderEngine::DialogQueueFolderEngine(ProcessRunner& runner, MessageService& messages,
                                                 FolderChooser& chooser, QWidget* parent,
                                                 QueueFolderHooks hooks, engine::ServerState& state)
    : runner_(runner),
      messages_(messages),
      chooser_(chooser),
      parent_(parent),
      hooks_(std::move(hooks)),
      state_(state) {}

// The settings are taken from state_ at each call, so the dialog opens with those in force then.
std::string DialogQueueFolderEngine::ChooseQueueFolder() {
  return RunQueueFolderDialog(state_.settings, runner_, messages_, chooser_, parent_);
}

}  // namespace vx::window
