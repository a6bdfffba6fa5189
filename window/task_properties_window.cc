/*
 * Binds Qt controls to a TaskProperties model, which holds the values, decides which edits to
 * accept and does the saving. An operator's edit travels from a control's signal to a model call,
 * and ShowModel copies the model's state back into the controls. That copying must not count as an
 * edit, so the controls either use signals that only the operator causes or have their signals
 * blocked meanwhile. The constructor builds the controls before the first ShowModel, LoadTask then
 * fills them for one task, and AcceptIfValid closes the dialog only when the model agrees.
 */
#include "window/task_properties_window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "window/cpu_priority_combo.h"
#include "window/qt_text.h"

namespace vx::window {
namespace {

// Indexes into panes_, used both to insert the pages and to switch between them.
constexpr int kGeneralPage = 0;
constexpr int kViewerPage = 1;
// The toolbar's buttons: key and caption.
constexpr std::pair<const char*, const char*> kToolbarButtons[] = {
    {"General", "General Properties"}, {"Report", "Report"}, {"Diag", "Task Diagnostic"}};

// Splits the moment into its calendar day and the seconds since that midnight: 50829 seconds into
// the day become 14:07:09. FromQt is the way back.
QDateTime ToQDateTime(DateTime when) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder below is never negative, even for a moment
  // before 1970.
  const local_days day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(when - day);
  return QDateTime(
      QDate(static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
            static_cast<int>(unsigned(date.day()))),
      QTime(static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count())));
}

DateTime FromQt(QDate date, QTime time) {
  using namespace std::chrono;
  const local_days day{year{date.year()} / month{static_cast<unsigned>(date.month())} /
                       std::chrono::day{static_cast<unsigned>(date.day())}};
  // The model counts whole seconds, so the milliseconds a QTime can carry are dropped.
  return day + seconds{time.msecsSinceStartOfDay() / 1000};
}

// The text a numeric box holds in the model.
const std::string& ModelBoxText(const TaskProperties& model, NumericBox box) {
  switch (box) {
    case NumericBox::kRepeatCount:
      return model.repeat().count;
    case NumericBox::kHours:
      return model.repeat().hours;
    case NumericBox::kMinutes:
      return model.repeat().minutes;
    case NumericBox::kQueuePriority:
      // Leaves the switch for the return below, which also gives the function a result on the path
      // after the switch.
      break;
  }
  return model.queue_priority();
}

// A typed character the numeric boxes discard: any printable one but a digit
// (Backspace and the editing keys carry no printable text).
bool IsRefusedCharacter(const QKeyEvent& key) {
  const QString text = key.text();
  if (text.isEmpty()) return false;
  const QChar c = text.front();
  return c.isPrint() && !(c >= u'0' && c <= u'9');
}

}  // namespace

// ShowModel comes last because it writes to controls that BuildPropertyPage and the lines above it
// create. Until LoadTask runs, the window shows the model's initial values, with the present
// moment as scheduled time.
TaskPropertiesWindow::TaskPropertiesWindow(TaskPropertiesServices services,
                                           MessageService& messages, QWidget* parent)
    : QDialog(parent), model_(std::move(services)), messages_(messages) {
  setWindowTitle(QtText(model_.caption()));
  auto* layout = new QVBoxLayout(this);
  BuildToolbar();
  layout->addWidget(toolbar_);
  panes_ = new QStackedWidget(this);
  panes_->insertWidget(kGeneralPage, BuildPropertyPage());
  viewer_ = new QPlainTextEdit(this);
  viewer_->setReadOnly(true);
  viewer_->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont courier("Courier New", 8);
  // Where Courier New is not installed, the hint asks for another fixed-width font, so that
  // columns in a report stay aligned.
  courier.setStyleHint(QFont::Monospace);
  viewer_->setFont(courier);
  panes_->insertWidget(kViewerPage, viewer_);
  layout->addWidget(panes_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  ok_ = new QPushButton("&OK", this);
  // Enter in a text box presses this button without moving the focus, which is why AcceptIfValid
  // does the boxes' leave checks itself.
  ok_->setDefault(true);
  cancel_ = new QPushButton("&Cancel", this);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  connect(ok_, &QPushButton::clicked, this, &TaskPropertiesWindow::AcceptIfValid);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  ShowModel();
}

void TaskPropertiesWindow::BuildToolbar() {
  toolbar_ = new QToolBar(this);
  for (const auto& [key, caption] : kToolbarButtons) {
    QAction* action = toolbar_->addAction(caption);
    action->setObjectName(key);
    connect(action, &QAction::triggered, this, [this, key = std::string(key)] {
      // Leaving the page runs the boxes' leave checks, as leaving a box does.
      for (int b = 0; b < static_cast<int>(boxes_.size()); ++b) {
        model_.LeaveNumericBox(static_cast<NumericBox>(b));
      }
      // For a report or diagnostic this reads the file afresh on each click; ShowModel then
      // displays the text and any box that was just set to "0".
      model_.ClickToolbar(key);
      ShowModel();
    });
  }
}

// Creates the controls and connects them to the model. The variable row is the grid line being
// filled; the last widget of a line advances it with row++.
QWidget* TaskPropertiesWindow::BuildPropertyPage() {
  auto* page = new QWidget(this);
  auto* grid = new QGridLayout(page);
  int row = 0;

  date_ = new QDateEdit(page);
  date_->setDisplayFormat("yyyy-MM-dd");
  date_->setCalendarPopup(true);
  time_ = new QTimeEdit(page);
  time_->setDisplayFormat("HH:mm:ss");
  now_ = new QPushButton("<< Now >>", page);
  grid->addWidget(new QLabel("Scheduled Time:", page), row, 0);
  grid->addWidget(date_, row, 1);
  grid->addWidget(time_, row, 2);
  grid->addWidget(now_, row++, 3);
  connect(date_, &QDateEdit::dateChanged, this, &TaskPropertiesWindow::PickerChanged);
  connect(time_, &QTimeEdit::timeChanged, this, &TaskPropertiesWindow::PickerChanged);
  connect(now_, &QPushButton::clicked, this, [this] {
    model_.SetScheduledTimeToNow();
    ShowModel();
  });

  // The loop index is also the NumericBox value, here and in the other loops over boxes_, so the
  // enum must stay numbered from 0 without gaps, in step with boxes_. The boxes are made before
  // the layout lines below fetch them by name.
  for (int b = 0; b < static_cast<int>(boxes_.size()); ++b) {
    auto* box = new QLineEdit(page);
    box->installEventFilter(this);
    // textEdited fires for the operator's changes but not for setText, so ShowModel and EditBox
    // can write to a box without coming back here.
    connect(box, &QLineEdit::textEdited, this, [this, b] { EditBox(static_cast<NumericBox>(b)); });
    boxes_[b] = box;
  }
  grid->addWidget(new QLabel("Repeat Task:", page), row, 0);
  grid->addWidget(numeric_box(NumericBox::kRepeatCount), row, 1);
  grid->addWidget(new QLabel("Times", page), row++, 2);
  grid->addWidget(new QLabel("Every:", page), row, 0);
  grid->addWidget(numeric_box(NumericBox::kHours), row, 1);
  grid->addWidget(new QLabel("Hours", page), row, 2);
  grid->addWidget(numeric_box(NumericBox::kMinutes), row, 3);
  grid->addWidget(new QLabel("Minutes", page), row++, 4);

  day_mode_ = new QComboBox(page);
  // The key travels as item data: the handler below reads it to tell the model, and ShowModel
  // finds the item to select by it.
  for (const DayModeItem& mode : kDayModes) day_mode_->addItem(QtText(mode.text), QtText(mode.key));
  grid->addWidget(new QLabel("Execute on:", page), row, 0);
  grid->addWidget(day_mode_, row++, 1, 1, 2);
  connect(day_mode_, &QComboBox::activated, this, [this](int index) {
    model_.ChooseDayMode(day_mode_->itemData(index).toString().toStdString());
    ShowModel();
  });

  // Week days Sunday first, as the Repeat text holds them; Qt counts Sunday 7.
  auto* week = new QGroupBox(page);
  auto* week_layout = new QVBoxLayout(week);
  for (int d = 0; d < 7; ++d) {
    // Index 0 asks Qt for day 7, Sunday; 1 to 6 are Monday to Saturday in both countings.
    auto* box = new QCheckBox(QLocale().dayName(d == 0 ? 7 : d, QLocale::LongFormat), week);
    box->setObjectName(QStringLiteral("D") + box->text());
    connect(box, &QCheckBox::toggled, this, [this, d](bool on) { model_.TickWeekDay(d, on); });
    week_layout->addWidget(box);
    week_days_[d] = box;
  }
  auto* month = new QGroupBox("Run On Month Day", page);
  auto* month_layout = new QGridLayout(month);
  for (int d = 1; d <= 31; ++d) {
    // Pads to two digits: day 5 is labelled "05" and its object name is "D05".
    const QString text = QStringLiteral("%1").arg(d, 2, 10, QChar(u'0'));
    auto* box = new QCheckBox(text, month);
    box->setObjectName(QStringLiteral("D") + text);
    connect(box, &QCheckBox::toggled, this, [this, d](bool on) { model_.TickMonthDay(d, on); });
    // Seven days to a line: day 9 gives 8 / 7 = 1 and 8 % 7 = 1, the second line's second column.
    month_layout->addWidget(box, (d - 1) / 7, (d - 1) % 7);
    month_days_[d - 1] = box;
  }
  grid->addWidget(week, row, 0, 1, 2);
  grid->addWidget(month, row++, 2, 1, 3);

  dependency_ = new QLineEdit(page);
  grid->addWidget(new QLabel("Dependent:", page), row, 0);
  grid->addWidget(dependency_, row++, 1, 1, 2);
  connect(dependency_, &QLineEdit::textEdited, this, &TaskPropertiesWindow::EditDependency);

  grid->addWidget(new QLabel("Task Queue Priority:", page), row, 0);
  grid->addWidget(numeric_box(NumericBox::kQueuePriority), row++, 1, 1, 2);

  cpu_ = new CpuPriorityCombo(page);
  grid->addWidget(new QLabel("Task CPU Priority:", page), row, 0);
  grid->addWidget(cpu_, row++, 1, 1, 2);
  connect(cpu_, &CpuPriorityCombo::keyChosen, this, [this](const QString& key) {
    model_.ChooseCpu(key.toStdString());
    // Redraws from the model, so a refused key gives way to the selection the model still holds.
    ShowModel();
  });
  return page;
}

void TaskPropertiesWindow::LoadTask(std::string_view task_key) {
  model_.Load(task_key);
  ShowModel();
}

// Copies the model into the controls and raises no flag in it, so it may be called at any time
// once the controls exist.
void TaskPropertiesWindow::ShowModel() {
  // Showing the model is no edit: the controls' change signals stay quiet.
  const QSignalBlocker quiet_date(date_), quiet_time(time_);
  setWindowTitle(QtText(model_.caption()));
  const QDateTime when = ToQDateTime(model_.scheduled_time());
  date_->setDate(when.date());
  time_->setTime(when.time());
  for (int b = 0; b < static_cast<int>(boxes_.size()); ++b) {
    const QString text = QtText(ModelBoxText(model_, static_cast<NumericBox>(b)));
    // setText moves the cursor to the end and drops the undo history, so a box that already shows
    // the right text is left alone.
    if (boxes_[b]->text() != text) boxes_[b]->setText(text);
  }
  const RepeatControls& repeat = model_.repeat();
  for (std::size_t d = 0; d < month_days_.size(); ++d) {
    // toggled also fires for setChecked, and TickMonthDay would mark the schedule changed.
    const QSignalBlocker quiet(month_days_[d]);
    month_days_[d]->setChecked(repeat.month_days[d]);
  }
  for (std::size_t d = 0; d < week_days_.size(); ++d) {
    const QSignalBlocker quiet(week_days_[d]);
    week_days_[d]->setChecked(repeat.week_days[d]);
  }
  day_mode_->setCurrentIndex(day_mode_->findData(QtText(repeat.day_mode)));
  if (dependency_->text() != QtText(model_.dependency())) {
    dependency_->setText(QtText(model_.dependency()));
  }
  cpu_->ShowList(model_.cpu_list());
  ShowPane();
}

void TaskPropertiesWindow::ShowPane() {
  if (model_.pane() == PropertiesPane::kViewer) {
    // Report and diagnostic files are 8-bit text of whatever the step wrote:
    // shown as UTF-8 when they are that, byte for byte as Latin-1 otherwise.
    viewer_->setPlainText(ScreenLines(model_.viewer_text()));
    panes_->setCurrentIndex(kViewerPage);
  } else {
    panes_->setCurrentIndex(kGeneralPage);
  }
}

// Passes the new text to the model, which also accepts an empty box while the operator is still
// typing; LeaveNumericBox turns it into "0" later.
void TaskPropertiesWindow::EditBox(NumericBox box) {
  QLineEdit* edit = numeric_box(box);
  if (model_.EditNumericBox(box, edit->text().toStdString())) return;
  // A paste or a typed digit past the box's width: the box keeps its text.
  const int cursor = edit->cursorPosition();
  edit->setText(QtText(ModelBoxText(model_, box)));
  edit->setCursorPosition(std::min(cursor, static_cast<int>(edit->text().size())));
}

// A loaded dependency longer than the typing limit of 8 can still be shortened: from 10
// characters, deleting one is accepted and adding one is refused and undone here.
void TaskPropertiesWindow::EditDependency() {
  if (model_.EditDependency(dependency_->text().toStdString())) return;
  const int cursor = dependency_->cursorPosition();
  dependency_->setText(QtText(model_.dependency()));
  dependency_->setCursorPosition(std::min(cursor, static_cast<int>(dependency_->text().size())));
}

// Each picker signals only its own half, so both are read to form the full moment.
void TaskPropertiesWindow::PickerChanged() {
  model_.SetScheduledTime(FromQt(date_->date(), time_->time()));
}

int TaskPropertiesWindow::BoxIndex(const QObject* watched) const {
  for (int b = 0; b < static_cast<int>(boxes_.size()); ++b) {
    if (boxes_[b] == watched) return b;
  }
  return -1;
}

// Filters the numeric boxes' events. Returning true swallows a refused key before the box sees it;
// a focus loss is handled and still passed on, since the box needs it too.
bool TaskPropertiesWindow::eventFilter(QObject* watched, QEvent* event) {
  const int b = BoxIndex(watched);
  // The type test must precede the cast, which is valid only for a key event.
  if (b >= 0 && event->type() == QEvent::KeyPress &&
      IsRefusedCharacter(*static_cast<QKeyEvent*>(event))) {
    return true;
  }
  if (b >= 0 && event->type() == QEvent::FocusOut) {
    model_.LeaveNumericBox(static_cast<NumericBox>(b));
    ShowModel();
  }
  return QDialog::eventFilter(watched, event);
}

// Ok needs the boxes settled first, because it checks and saves the texts the model holds. It also
// returns true when nothing was changed, and the dialog then closes without a save.
void TaskPropertiesWindow::AcceptIfValid() {
  for (int b = 0; b < static_cast<int>(boxes_.size()); ++b) {
    model_.LeaveNumericBox(static_cast<NumericBox>(b));
  }
  ShowModel();
  if (model_.Ok()) {
    accept();
    return;
  }
  messages_.Show(model_.refusal(), MessageButtons::kOk, MessageIcon::kExclamation,
                 MessageAnswer::kOk);
  // The rule is refused for its count: the operator fixes it there.
  model_.ClickToolbar("General");
  // ShowPane is enough here: the ShowModel above has already brought the controls up to date, and
  // only the pane may have changed.
  ShowPane();
  numeric_box(NumericBox::kRepeatCount)->setFocus();
}

// Runs the dialog until it closes. True means OK was accepted, even if there was nothing to save;
// Cancel gives false and writes nothing. The tables, clock and messages are held by reference and
// must outlive the call.
bool ShowTaskPropertiesWindow(TaskPropertiesServices services, std::string_view task_key,
                              MessageService& messages, QWidget* parent) {
  TaskPropertiesWindow window(std::move(services), messages, parent);
  window.LoadTask(task_key);
  return window.exec() == QDialog::Accepted;
}

}  // namespace vx::window
