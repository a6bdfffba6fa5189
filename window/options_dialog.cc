/*
 * Builds the options window from page models and their widgets, and carries the operator's edits
 * back to the live server objects. The constructor loads the models from the services and puts one
 * widget on each tab; edits stay in the widgets and working copies until Apply runs. Apply checks
 * the boxes, wraps the three pages with models of their own in hooks and leaves the writing to
 * ApplyOptions. Page changes go through PageChosen, with shown_page_ holding the last page that
 * was allowed to show.
 */
#include "window/options_dialog.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>
#include <string>
#include <string_view>
#include <utility>

#include "window/box_rules.h"
#include "window/classes_page_widget.h"
#include "window/columns_page_widget.h"
#include "window/help_window.h"
#include "window/non_working_days_widget.h"
#include "window/qt_text.h"
#include "window/settings_pages.h"
#include "window/window_commands.h"

namespace vx::window {
namespace {

// Positions in OptionsPages and in the constructor's pages array, which must keep the same order:
// tab i takes its widget from one and its caption from the other. Moving a page means changing all
// three places.
constexpr int kNonWorkingDaysPage = 2;
constexpr int kClassesPage = 5;

}  // namespace

// The models are built from services_, not from the parameter, which has been moved from by then;
// this relies on services_ being declared before them. The classes, queue_fs, tables and backend
// pointers are dereferenced here without a check, so the caller must set them.
OptionsDialog::OptionsDialog(OptionsDialogServices services, MessageService& messages,
                             QWidget* parent)
    : QDialog(parent),
      services_(std::move(services)),
      messages_(messages),
      classes_(*services_.classes),
      non_working_days_(*services_.queue_fs, services_.calendar),
      columns_(LoadColumnChoices(*services_.tables)) {
  setWindowTitle("Options");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  // Told now, before the operator edits a list that Apply will not write.
  if (const FsStatus loaded = non_working_days_.Load(); !loaded.ok()) {
    messages_.Show("The non-working days could not be read: " + loaded.message +
                       "\n\nApply will leave them as they are.",
                   MessageButtons::kOk, MessageIcon::kExclamation, MessageAnswer::kOk);
  }
  checks_ = new LeaveChecks(this);
  settings_ = new SettingsPages(*checks_, this);
  settings_->Show(LoadSettingsPages(*services_.backend));
  classes_widget_ = new ClassesPageWidget(classes_, messages_, this);
  columns_widget_ = new ColumnsPageWidget(columns_, this);
  non_working_widget_ = new NonWorkingDaysWidget(non_working_days_, services_.today, this);

  tabs_ = new QTabWidget(this);
  QWidget* pages[] = {settings_->general_page(),    columns_widget_,        non_working_widget_,
                      settings_->auto_logon_page(), settings_->misc_page(), classes_widget_,
                      settings_->security_page()};
  for (int i = 0; i < static_cast<int>(OptionsPages().size()); ++i) {
    const OptionsPage& page = OptionsPages()[i];
    tabs_->addTab(pages[i], QtText(page.caption));
    tabs_->setTabToolTip(i, QtText(page.tool_tip));
  }
  tabs_->setCurrentIndex(0);
  // Connected only after the tabs are added and page 0 is current, so building the strip does not
  // run PageChosen. shown_page_ starts at 0 to match.
  connect(tabs_, &QTabWidget::currentChanged, this, &OptionsDialog::PageChosen);

  help_button_ = new QPushButton("&Help", this);
  ok_ = new QPushButton("&OK", this);
  cancel_ = new QPushButton("&Cancel", this);
  apply_ = new QPushButton("&Apply", this);
  ok_->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(help_button_);
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  buttons->addWidget(apply_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addLayout(buttons);
  connect(ok_, &QPushButton::clicked, this, &OptionsDialog::Ok);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // The result is dropped because this button leaves the dialog open either way; Ok is the one
  // that acts on it.
  connect(apply_, &QPushButton::clicked, this, [this] { (void)Apply(); });
  connect(help_button_, &QPushButton::clicked, this, &OptionsDialog::ShowPageHelp);

  // The dialog sees these keys before the focused control does.
  auto* next_page = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this);
  connect(next_page, &QShortcut::activated, this,
          [this] { tabs_->setCurrentIndex(NextOptionsPage(tabs_->currentIndex())); });
  auto* context_help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(context_help, &QShortcut::activated, this, &OptionsDialog::ShowContextHelp);
  // The tab widget's own page keys would switch pages past the dialog.
  for (const QKeySequence& keys :
       {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
        QKeySequence(Qt::CTRL | Qt::Key_PageUp), QKeySequence(Qt::CTRL | Qt::Key_PageDown)}) {
    // A shortcut with nothing connected still takes the key, so the tab widget does not get it.
    new QShortcut(keys, this);
  }
  setFixedSize(sizeHint());
}

OptionsDialog::~OptionsDialog() = default;

// The pending leave check covers the box being left on any page; the class boxes are checked as a
// whole, and only when their page is the one shown.
bool OptionsDialog::ShownPageLetsGo() {
  if (!checks_->CheckPending()) return false;
  return shown_page_ != kClassesPage || classes_widget_->CheckBoxes();
}

// The tab strip has already switched when this runs, so a refusal has to switch it back.
// shown_page_ changes only after the checks pass and therefore still names the page to return to.
void OptionsDialog::PageChosen(int index) {
  if (index == shown_page_) return;
  if (!ShownPageLetsGo()) {
    const QSignalBlocker quiet(tabs_);
    tabs_->setCurrentIndex(shown_page_);
    return;  // the refusing box takes the focus back once its page shows
  }
  shown_page_ = index;
  if (index == kNonWorkingDaysPage) non_working_widget_->PageShown();
}

bool OptionsDialog::Apply() {
  if (!checks_->CheckPending()) return false;
  // The class boxes must hold what the working copy can take before it is
  // copied over the live classes.
  if (!classes_widget_->CheckBoxes()) {
    // Brings the refusing box into view when Apply was pressed on another page.
    tabs_->setCurrentIndex(kClassesPage);
    return false;
  }
  // The hooks capture this and are called inside ApplyOptions, before Apply returns. They run
  // after the plain settings, and an error thrown earlier keeps them from running at all.
  OptionsPageHooks hooks;
  hooks.non_working_days = [this] { non_working_days_.Apply(); };
  hooks.classes = [this] {
    (void)ApplyClassesPage(classes_, *services_.classes, services_.save_classes);
  };
  hooks.columns = [this] {
    ApplyColumnsPage(*services_.tables, *services_.views, columns_);
    if (services_.refresh_view) services_.refresh_view();
  };
  return ApplyOptions(settings_->Values(), hooks, *services_.backend, messages_);
}

void OptionsDialog::Ok() {
  // On false the dialog stays open with the operator's entries, so they can be corrected and
  // applied again.
  if (Apply()) accept();
}

void OptionsDialog::ShowPageHelp() {
  ShowHelpTopic(OptionsPages()[tabs_->currentIndex()].help_keyword);
}

void OptionsDialog::ShowContextHelp() {
  ShowHelpTopic(std::to_string(OptionsPages()[tabs_->currentIndex()].help_context_id));
}

void OptionsDialog::ShowHelpTopic(std::string_view topic) {
  if (services_.help == nullptr) {
    messages_.Show(kNoHelp, MessageButtons::kOk, MessageIcon::kInformation, MessageAnswer::kOk);
    return;
  }
  (void)services_.help->ShowTopic(topic);
}

// exec blocks until the dialog closes, so the local object outlives its use. A press of Apply
// followed by Cancel gives false although the settings were written.
bool ShowOptionsDialog(OptionsDialogServices services, MessageService& messages, QWidget* parent) {
  OptionsDialog dialog(std::move(services), messages, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace vx::window
