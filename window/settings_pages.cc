/*
 * Builds the four settings pages and moves a SettingsPageValues in and out of their widgets. Show
 * writes the values to the widgets and Values reads them back, numbers staying text both ways;
 * nothing is saved here. Boxes whose text may be corrected are kept in boxes_, indexed by
 * RefilledBox, and leaving one runs Refill over all of them. The widgets must all be built before
 * Show or Values runs, since both touch every page.
 */
#include "window/settings_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "engine/runner_slots.h"
#include "window/box_rules.h"
#include "window/cpu_priority_combo.h"
#include "window/qt_text.h"
#include "window/up_down_edit.h"

namespace vx::window {
namespace {

// Each item shows the entry's text and carries its key as item data, so the choice is found and
// read by key and the wording can change freely.
QComboBox* ListCombo(const std::vector<OptionsListEntry>& entries, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  for (const OptionsListEntry& entry : entries)
    combo->addItem(QtText(entry.text), QtText(entry.key));
  // Qt selects the first item added to an empty combo box; this clears that, so no choice is shown
  // until one is made.
  combo->setCurrentIndex(-1);
  return combo;
}

// Selects the entry keyed key; nothing (no selection) for no key; a key no
// entry has keeps the selection as it is.
void SelectEntry(QComboBox* combo, const std::optional<std::string>& key) {
  if (!key) {
    combo->setCurrentIndex(-1);
    return;
  }
  const int index = combo->findData(QtText(*key));
  // findData gives -1 for an unknown key, and passing that on would clear the selection.
  if (index >= 0) combo->setCurrentIndex(index);
}

// The reverse of SelectEntry: no selection comes back as nullopt, which keeps it apart from an
// entry that has been chosen.
std::optional<std::string> SelectedEntry(const QComboBox* combo) {
  if (combo->currentIndex() < 0) return std::nullopt;
  return Bytes(combo->currentData().toString());
}

std::string Text(const QLineEdit* box) { return Bytes(box->text()); }

}  // namespace

// The pages are built first because Show writes to their widgets. Showing default values at once
// also sets the enabled state of the delay and logon fields, so the pages are consistent before
// the caller loads real settings. checks is kept by reference and used while building.
SettingsPages::SettingsPages(LeaveChecks& checks, QWidget* parent)
    : QObject(parent), checks_(checks) {
  BuildGeneral(parent);
  BuildAutoLogon(parent);
  BuildMisc(parent);
  BuildSecurity(parent);
  Show(SettingsPageValues{});
}

// Registers a box under its RefilledBox value, sets its key filter and length limit, and has it
// corrected when left. It returns the same box so that a call can sit inside a layout call.
QLineEdit* SettingsPages::AddBox(RefilledBox which, QLineEdit* box, bool digits) {
  boxes_[static_cast<int>(which)] = box;
  if (digits) FilterKeys(box, &NumericBoxAccepts);
  // A limit of 0 means none: the box then keeps the Qt default.
  if (const int limit = BoxLengthLimit(which)) box->setMaxLength(limit);
  // The check always answers true, as leaving a box corrects its text instead of reporting an
  // error. which is captured by value because the parameter is gone by the time the check runs.
  checks_.Watch(box, [this, which] {
    Refill(which);
    return true;
  });
  return box;
}

// The enum value is used directly as an index, so the RefilledBox values must stay within boxes_.
QLineEdit* SettingsPages::box(RefilledBox which) const { return boxes_[static_cast<int>(which)]; }

void SettingsPages::BuildGeneral(QWidget* parent) {
  general_ = new QWidget(parent);
  auto* page = new QVBoxLayout(general_);

  auto* task = new QGroupBox("Task Options", general_);
  auto* task_form = new QFormLayout(task);
  // The slot count is the upper bound, so no more tasks can be asked for than there are slots to
  // run them. The box is read-only and is not given to AddBox, so Show and Values handle it by
  // name.
  run_limit_ = new UpDownEdit(1, engine::kSlotCount, 1, /*read_only=*/true, task);
  task_form->addRow("Max Running Tasks:", run_limit_);
  window_mode_ = ListCombo(WindowModeEntries(), task);
  task_form->addRow("Task Window Mode:", window_mode_);
  max_priority_ = new CpuPriorityCombo(task);
  task_form->addRow("Max Task Priority:", max_priority_);
  page->addWidget(task);

  auto* buffer = new QGroupBox("Max Screen Buffer", general_);
  auto* buffer_row = new QHBoxLayout(buffer);
  buffer_row->addWidget(new QLabel(" Height:", buffer));
  buffer_row->addWidget(AddBox(RefilledBox::kBufferHeight, new QLineEdit(buffer), true));
  buffer_row->addWidget(new QLabel("Width:", buffer));
  buffer_row->addWidget(AddBox(RefilledBox::kBufferWidth, new QLineEdit(buffer), true));
  page->addWidget(buffer);

  auto* search = new QGroupBox("File Search Options", general_);
  auto* search_form = new QFormLayout(search);
  block_size_ = ListCombo(BlockSizeEntries(), search);
  search_form->addRow("Search Block Size (bytes):", block_size_);
  search_form->addRow("Max Search Segment In File (Kilobytes):",
                      AddBox(RefilledBox::kSegmentKilobytes, new QLineEdit(search), true));
  search_form->addRow("Maximum Line Size:",
                      AddBox(RefilledBox::kLineSize, new QLineEdit(search), true));
  page->addWidget(search);

  auto* capture = new QGroupBox("Capture Screen Settings", general_);
  auto* capture_grid = new QGridLayout(capture);
  capture_screen_ = new QCheckBox("Enable Capture Screen", capture);
  capture_grid->addWidget(capture_screen_, 0, 0, 1, 2);
  capture_delay_label_ = new QLabel("Time Delay Before Capturing Screen (miliseconds):", capture);
  capture_grid->addWidget(capture_delay_label_, 1, 0);
  // This one can be typed into, unlike the other up-down fields, so its inner box also goes
  // through AddBox for the digit filter and the correction on leaving. The layout still takes the
  // whole field. The top value of 90000 milliseconds is 90 seconds.
  capture_delay_ = new UpDownEdit(0, 90000, 100, /*read_only=*/false, capture);
  AddBox(RefilledBox::kCaptureDelay, capture_delay_->box(), true);
  capture_grid->addWidget(capture_delay_, 1, 1);
  page->addWidget(capture);
  page->addStretch();
  // Connected after the delay field and its label exist, since the slot uses both.
  connect(capture_screen_, &QCheckBox::toggled, this, &SettingsPages::CaptureScreenClicked);
}

void SettingsPages::BuildAutoLogon(QWidget* parent) {
  auto_logon_ = new QWidget(parent);
  auto* page = new QVBoxLayout(auto_logon_);
  auto_logon_check_ = new QCheckBox("Auto Logon", auto_logon_);
  page->addWidget(auto_logon_check_);
  // The logon fields share this frame so that AutoLogonClicked can switch them with one call: Qt
  // disables the children of a disabled widget. The check box stays outside it, or it could not be
  // ticked again.
  logon_frame_ = new QGroupBox("Auto Logon Information", auto_logon_);
  auto* logon_form = new QFormLayout(logon_frame_);
  // These four boxes do not go through AddBox, so they have no length limit or correction from it,
  // and Show and Values name them one by one.
  logon_user_ = new QLineEdit(logon_frame_);
  logon_password_ = new QLineEdit(logon_frame_);
  logon_confirm_ = new QLineEdit(logon_frame_);
  logon_domain_ = new QLineEdit(logon_frame_);
  logon_password_->setEchoMode(QLineEdit::Password);
  logon_confirm_->setEchoMode(QLineEdit::Password);
  logon_form->addRow("User Name:", logon_user_);
  logon_form->addRow("Password:", logon_password_);
  logon_form->addRow("Confirm Password:", logon_confirm_);
  logon_form->addRow("Domain:", logon_domain_);
  page->addWidget(logon_frame_);
  auto* no_effect = new QLabel(QtText(kAutoLogonNoEffectText), auto_logon_);
  no_effect->setWordWrap(true);
  page->addWidget(no_effect);

  auto* on_logon = new QGroupBox("When Logon is Complete:", auto_logon_);
  auto* on_logon_box = new QVBoxLayout(on_logon);
  start_at_logon_ = new QCheckBox("Start Velmora Server", on_logon);
  on_logon_box->addWidget(start_at_logon_);
  on_logon_box->addWidget(
      new QLabel(" Note: This option will only be set on current user profile!!!", on_logon));
  page->addWidget(on_logon);

  auto* on_start = new QGroupBox("When Velmora Server Starts:", auto_logon_);
  auto* on_start_box = new QVBoxLayout(on_start);
  start_queue_ = new QCheckBox("Start Task Queue", on_start);
  on_start_box->addWidget(start_queue_);
  page->addWidget(on_start);
  page->addStretch();
  connect(auto_logon_check_, &QCheckBox::toggled, this, &SettingsPages::AutoLogonClicked);
}

void SettingsPages::BuildMisc(QWidget* parent) {
  misc_ = new QWidget(parent);
  auto* page = new QVBoxLayout(misc_);
  auto* priorities = new QGroupBox("Tasks Queue Priorities", misc_);
  auto* priority_form = new QFormLayout(priorities);
  // The order here sets only the order of the rows on the page; each box is found again by its
  // RefilledBox value.
  constexpr std::array<std::pair<RefilledBox, const char*>, 4> kPriorityRows = {{
      {RefilledBox::kQueuePriority0, "Low Priority:"},
      {RefilledBox::kQueuePriority1, "Normal Priority:"},
      {RefilledBox::kQueuePriority2, "High Priority:"},
      {RefilledBox::kQueuePriority3, "Immediate Execution:"},
  }};
  for (const auto& [which, caption] : kPriorityRows) {
    priority_form->addRow(caption, AddBox(which, new QLineEdit(priorities), true));
  }
  page->addWidget(priorities);

  auto* other = new QGroupBox(misc_);
  auto* other_grid = new QGridLayout(other);
  other_grid->addWidget(new QLabel("Number Of Folders Per Task Project:", other), 0, 0);
  other_grid->addWidget(AddBox(RefilledBox::kFoldersPerTask, new QLineEdit(other), true), 0, 1);
  other_grid->addWidget(new QLabel("Complete Tasks Stays In Queue For:", other), 1, 0);
  // The layout is made without a parent; addLayout below hands it to the grid, which then owns it.
  auto* stay = new QHBoxLayout;
  stay->addWidget(AddBox(RefilledBox::kKeepHours, new QLineEdit(other), true));
  stay->addWidget(new QLabel("Hours", other));
  stay->addWidget(AddBox(RefilledBox::kKeepMinutes, new QLineEdit(other), true));
  stay->addWidget(new QLabel("Minutes", other));
  other_grid->addLayout(stay, 1, 1);
  other_grid->addWidget(new QLabel("Run Diagnostic On Every (seconds):", other), 2, 0);
  // Runs from 5 to 995 seconds, which is 16 minutes 35 seconds, in steps of 5. Being read-only, it
  // needs no digit filter or correction on leaving.
  diag_seconds_ = new UpDownEdit(5, 995, 5, /*read_only=*/true, other);
  other_grid->addWidget(diag_seconds_, 2, 1);
  page->addWidget(other);
  page->addStretch();
}

void SettingsPages::BuildSecurity(QWidget* parent) {
  security_ = new QWidget(parent);
  auto* page = new QVBoxLayout(security_);
  auto* admin = new QGroupBox("Velmora Server Administrator", security_);
  auto* admin_form = new QFormLayout(admin);
  // The last argument is false here and for the users group because names are not limited to
  // digits.
  admin_form->addRow("User Name Or Group: ",
                     AddBox(RefilledBox::kAdminGroup, new QLineEdit(admin), false));
  page->addWidget(admin);
  auto* users = new QGroupBox("Velmora Server Users Group", security_);
  auto* users_form = new QFormLayout(users);
  users_form->addRow("Users Group: ",
                     AddBox(RefilledBox::kUsersGroup, new QLineEdit(users), false));
  page->addWidget(users);
  page->addStretch();
}

void SettingsPages::Show(const SettingsPageValues& values) {
  run_limit_->box()->setText(QtText(values.max_run_jobs));
  CpuPriorityList priorities;
  // The list is filled anew on each call, without the realtime priority, and must be in the combo
  // box before a key can be selected. With no key, the selection stays as ShowList leaves it.
  priorities.Fill(/*allow_realtime=*/false);
  max_priority_->ShowList(priorities);
  if (values.max_priority_key) max_priority_->SelectKey(*values.max_priority_key);
  SelectEntry(window_mode_, values.window_mode_key);
  SelectEntry(block_size_, values.block_size_key);
  capture_screen_->setChecked(values.capture_screen);

  auto_logon_check_->setChecked(values.auto_logon);
  logon_user_->setText(QtText(values.logon_user));
  logon_password_->setText(QtText(values.logon_password));
  logon_confirm_->setText(QtText(values.logon_confirm));
  logon_domain_->setText(QtText(values.logon_domain));
  start_at_logon_->setChecked(values.start_at_logon);
  start_queue_->setChecked(values.start_queue);

  diag_seconds_->box()->setText(QtText(values.diag_seconds));
  // RefilledBoxText gives a pointer into a struct it may change, so a copy of the const values is
  // used.
  SettingsPageValues shown = values;
  // Each entry is dereferenced, so every RefilledBox value needs its AddBox call in one of the
  // Build methods.
  for (int i = 0; i < static_cast<int>(boxes_.size()); ++i) {
    boxes_[i]->setText(QtText(*RefilledBoxText(static_cast<RefilledBox>(i), &shown)));
  }
  // Loading runs the check boxes' clicks whether or not the value changed.
  CaptureScreenClicked();
  AutoLogonClicked();
}

// Texts are returned as they stand in the boxes, without parsing or range checks, so the caller
// must be ready for an empty or partial number. Fields that are disabled are read as well.
SettingsPageValues SettingsPages::Values() const {
  SettingsPageValues values;
  values.max_run_jobs = Text(run_limit_->box());
  const std::string priority = max_priority_->SelectedKey();
  // An empty key becomes nullopt, the form in which Show expects a missing priority.
  values.max_priority_key = priority.empty() ? std::nullopt : std::optional(priority);
  values.window_mode_key = SelectedEntry(window_mode_);
  values.block_size_key = SelectedEntry(block_size_);
  values.capture_screen = capture_screen_->isChecked();
  values.auto_logon = auto_logon_check_->isChecked();
  values.logon_user = Text(logon_user_);
  values.logon_password = Text(logon_password_);
  values.logon_confirm = Text(logon_confirm_);
  values.logon_domain = Text(logon_domain_);
  values.start_at_logon = start_at_logon_->isChecked();
  values.start_queue = start_queue_->isChecked();
  values.diag_seconds = Text(diag_seconds_->box());
  // The same mapping as in Show, used here to write: the pointer picks the field that belongs to
  // each box.
  for (int i = 0; i < static_cast<int>(boxes_.size()); ++i) {
    *RefilledBoxText(static_cast<RefilledBox>(i), &values) = Text(boxes_[i]);
  }
  return values;
}

// Reads all the pages, lets RefillOnLeave adjust the values for the box just left, and writes the
// results back. The whole set is passed, so leaving one box can also change others. Only the texts
// in boxes_ are written back; a change to any other field would be lost here.
void SettingsPages::Refill(RefilledBox left) {
  SettingsPageValues values = Values();
  RefillOnLeave(left, &values);
  for (int i = 0; i < static_cast<int>(boxes_.size()); ++i) {
    const QString text = QtText(*RefilledBoxText(static_cast<RefilledBox>(i), &values));
    // Setting a text moves the cursor and clears the selection and undo history, so boxes whose
    // text is already right are left alone.
    if (boxes_[i]->text() != text) boxes_[i]->setText(text);
  }
}

// Reads the check box instead of taking the signal's argument, so Show can call it directly. A
// disabled delay keeps its text and comes back when the box is ticked again.
void SettingsPages::CaptureScreenClicked() {
  capture_delay_->setEnabled(capture_screen_->isChecked());
  capture_delay_label_->setEnabled(capture_screen_->isChecked());
}

// Turning this off only greys the frame; the user, passwords and domain stay in their boxes, and
// Values still returns them.
void SettingsPages::AutoLogonClicked() { logon_frame_->setEnabled(auto_logon_check_->isChecked()); }

}  // namespace vx::window
