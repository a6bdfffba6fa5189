#include "window/classes_page_widget.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "window/box_rules.h"
#include "window/cpu_priority_combo.h"
#include "window/etched_line.h"
#include "window/cpu_priority_list.h"
#include "window/qt_text.h"

namespace vx::window {
namespace {

// Grid columns of the class frame: caption, box, "Days", picker, "X",
// weight, "+"; the weight column then reads as the units formula.
constexpr int kCaptionColumn = 0;
constexpr int kBoxColumn = 1;
constexpr int kDaysColumn = 2;
constexpr int kPickerColumn = 3;
constexpr int kTimesColumn = 4;
constexpr int kWeightColumn = 5;
constexpr int kPlusColumn = 6;
constexpr int kColumnCount = 7;

// The class list, which keeps the shown class's edits before it drops down;
// before_drop may refuse the drop.
class ClassListCombo final : public QComboBox {
 public:
  ClassListCombo(QWidget* parent, std::function<bool()> before_drop)
      : QComboBox(parent), before_drop_(std::move(before_drop)) {}

  void showPopup() override {
    if (before_drop_()) QComboBox::showPopup();
  }

 private:
  std::function<bool()> before_drop_;
};

QTimeEdit* NewPicker(QWidget* parent) {
  auto* picker = new QTimeEdit(parent);
  picker->setDisplayFormat("H:mm:ss");
  return picker;
}

QTime ToQTime(const ClockTime& time) { return QTime(time.hours, time.minutes, time.seconds); }

ClockTime FromQTime(QTime time) { return ClockTime{time.hour(), time.minute(), time.second()}; }

// The length a box lets the operator type; a stored value may be longer.
constexpr char kTypingLimit[] = "typingLimit";

// Rewrites a box only when its text differs, so that the operator's cursor
// stays where it was; a refilled empty box is selected, so that the next
// key replaces the "0" rather than following it. A stored value longer than
// the box lets anyone type is shown whole: cut, it would be stored cut.
void ShowBoxText(QLineEdit* box, const std::string& text) {
  const QString shown = QtText(text);
  if (box->text() == shown) return;
  const QSignalBlocker quiet(box);
  box->setMaxLength(std::max(box->property(kTypingLimit).toInt(), static_cast<int>(shown.size())));
  const bool was_empty = box->text().isEmpty();
  const int cursor = box->cursorPosition();
  box->setText(shown);
  if (!box->hasFocus()) return;
  if (was_empty) {
    box->selectAll();
  } else {
    box->setCursorPosition(std::min(cursor, static_cast<int>(shown.size())));
  }
}

void ShowPickerTime(QTimeEdit* picker, const ClockTime& time) {
  if (FromQTime(picker->time()) == time) return;
  const QSignalBlocker quiet(picker);
  picker->setTime(ToQTime(time));
}

}  // namespace

ClassesPageWidget::ClassesPageWidget(ClassesPage& page, MessageService& messages, QWidget* parent)
    : QWidget(parent), page_(page), messages_(messages) {
  leave_checks_ = new LeaveChecks(this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(BuildClassFrame());
  layout->addWidget(BuildCancelFrame());
  layout->addStretch(1);
  WatchLeaving();
  ShowFields();
}

QLineEdit* ClassesPageWidget::NewBox(int max_length, bool (*accepts)(char), bool enters_units) {
  auto* box = new QLineEdit(this);
  box->setProperty(kTypingLimit, max_length);
  box->setMaxLength(max_length);
  FilterKeys(box, accepts);
  connect(box, &QLineEdit::textEdited, this, [this, enters_units] { BoxEdited(enters_units); });
  return box;
}

QWidget* ClassesPageWidget::BuildClassFrame() {
  auto* frame = new QGroupBox(this);
  auto* grid = new QGridLayout(frame);
  auto caption = [&](const char* text, int row, int column, QWidget* buddy = nullptr) {
    auto* label = new QLabel(text, frame);
    if (buddy) label->setBuddy(buddy);
    grid->addWidget(label, row, column);
  };

  class_combo_ = new ClassListCombo(frame, [this] { return ClassListDropping(); });
  const auto items = page_.ClassItems();
  for (int i = 0; i < kClassCount; ++i) {
    class_combo_->addItem(QtText(items[i]),
                          QtText(std::string(1, page_.working().table[i].letter)));
  }
  connect(class_combo_, &QComboBox::activated, this, &ClassesPageWidget::ClassChosen);
  grid->addWidget(class_combo_, 0, kCaptionColumn);
  caption("Ponders", 0, kWeightColumn);

  for (int which = 0; which < 2; ++which) {
    days_[which] = NewBox(kClassDaysMaxLength, IsClassDigitKey);
    pickers_[which] = NewPicker(frame);
    connect(pickers_[which], &QTimeEdit::timeChanged, this, [this] { BoxEdited(true); });
  }
  queue_priority_ = NewBox(kClassQueuePriorityMaxLength, IsClassDigitKey);
  memory_ = NewBox(kClassMemoryMaxLength, IsClassDigitKey);
  io_ = NewBox(kClassIoMaxLength, IsClassDigitKey);
  for (QLineEdit*& weight : weights_) weight = NewBox(kClassWeightMaxLength, IsClassWeightKey);
  units_ = new QLineEdit(frame);
  units_->setReadOnly(true);

  CpuPriorityList priorities;
  priorities.Fill(/*allow_realtime=*/false);
  cpu_combo_ = new CpuPriorityCombo(frame);
  cpu_combo_->ShowList(priorities);
  connect(cpu_combo_, &CpuPriorityCombo::keyChosen, this, [this](const QString& key) {
    page_.ChooseCpuPriority(Bytes(key));
    ShowFields();
  });

  // Rows top to bottom: running time, queue priority, CPU priority, then
  // the three terms of the units formula and their sum.
  caption("Max Running Time:", 1, kCaptionColumn, days_[0]);
  grid->addWidget(days_[0], 1, kBoxColumn);
  caption("Days", 1, kDaysColumn);
  grid->addWidget(pickers_[0], 1, kPickerColumn);
  caption("Starting Queue Priority:", 2, kCaptionColumn, queue_priority_);
  grid->addWidget(queue_priority_, 2, kBoxColumn);
  caption("Starting CPU Priority:", 3, kCaptionColumn, cpu_combo_);
  grid->addWidget(cpu_combo_, 3, kBoxColumn, 1, kTimesColumn - kBoxColumn);
  caption("Max CPU Time:", 4, kCaptionColumn, days_[1]);
  grid->addWidget(days_[1], 4, kBoxColumn);
  caption("Days", 4, kDaysColumn);
  grid->addWidget(pickers_[1], 4, kPickerColumn);
  caption("Max Memory Usage (KBytes):", 5, kCaptionColumn, memory_);
  grid->addWidget(memory_, 5, kBoxColumn);
  caption("Max I/O Count:", 6, kCaptionColumn, io_);
  grid->addWidget(io_, 6, kBoxColumn);
  for (int w = 0; w < 3; ++w) {
    caption("X", 4 + w, kTimesColumn);
    grid->addWidget(weights_[w], 4 + w, kWeightColumn);
    if (w > 0) caption("+", 4 + w, kPlusColumn);
  }
  grid->addWidget(NewEtchedLine(frame), 7, 0, 1, kColumnCount);
  auto* units_caption = new QLabel("Max System Units:", frame);
  units_caption->setBuddy(units_);
  grid->addWidget(units_caption, 8, kCaptionColumn, 1, kWeightColumn,
                  Qt::AlignRight | Qt::AlignVCenter);
  grid->addWidget(units_, 8, kWeightColumn);
  return frame;
}

QWidget* ClassesPageWidget::BuildCancelFrame() {
  auto* frame = new QGroupBox("Cancel Settings", this);
  auto* grid = new QGridLayout(frame);
  // The cleanup limits do not enter the units.
  cancel_units_ = NewBox(kCancelUnitsMaxLength, IsClassDigitKey, /*enters_units=*/false);
  cancel_time_ = NewBox(kCancelTimeMaxLength, IsClassDigitKey, /*enters_units=*/false);
  auto* units_caption = new QLabel("Max Cancel System Units:", frame);
  units_caption->setBuddy(cancel_units_);
  auto* time_caption = new QLabel("Max Cancel Time:", frame);
  time_caption->setBuddy(cancel_time_);
  grid->addWidget(units_caption, 0, 0);
  grid->addWidget(cancel_units_, 0, 1);
  grid->addWidget(time_caption, 1, 0);
  grid->addWidget(cancel_time_, 1, 1);
  grid->addWidget(new QLabel("seconds", frame), 1, 2);
  return frame;
}

void ClassesPageWidget::WatchLeaving() {
  auto store = [this] {
    page_.StoreClassEdits();
    ShowFields();
    return true;
  };
  for (int which = 0; which < 2; ++which) {
    // A refused day count is still stored, as every limit box stores when
    // left; the focus stays until it is mended, and OK and Apply refuse.
    leave_checks_->Watch(days_[which], [this, which] {
      const bool passes = page_.CheckDaysBox(which);
      page_.StoreClassEdits();
      ShowFields();
      return passes;
    });
    leave_checks_->Watch(pickers_[which], store);
  }
  leave_checks_->Watch(queue_priority_, store);
  leave_checks_->Watch(memory_, store);
  leave_checks_->Watch(io_, [this] { return LeaveIoBox(); });
  for (int which = 0; which < 3; ++which) {
    leave_checks_->Watch(weights_[which], [this, which] {
      page_.LeaveWeightBox(which);
      // The rewritten weight changes the units, as any edit does.
      page_.CalcClassUnits(WeightBoxHasFocus());
      ShowFields();
      return true;
    });
  }
  leave_checks_->Watch(cancel_units_, [this] { return page_.CheckCancelUnits(); });
  leave_checks_->Watch(cancel_time_, [this] { return page_.CheckCancelTime(); });
}

bool ClassesPageWidget::CheckBoxes() {
  if (!leave_checks_->CheckPending()) return false;
  if (page_.AllBoxesPass()) return true;
  QWidget* box = RefusingBox();
  if (box == io_) {
    messages_.Show(std::string(kIoLimitTooLargeMessage), MessageButtons::kOk,
                   MessageIcon::kExclamation, MessageAnswer::kOk);
  }
  QApplication::beep();
  if (box) box->setFocus(Qt::OtherFocusReason);
  return false;
}

void ClassesPageWidget::BoxEdited(bool enters_units) {
  ClassFields& fields = page_.fields();
  fields.io = Bytes(io_->text());
  fields.memory = Bytes(memory_->text());
  fields.queue_priority = Bytes(queue_priority_->text());
  for (int which = 0; which < 2; ++which) {
    (which == 0 ? fields.run_days : fields.cpu_days) = Bytes(days_[which]->text());
    (which == 0 ? fields.run_time : fields.cpu_time) = FromQTime(pickers_[which]->time());
  }
  for (int w = 0; w < 3; ++w) fields.weights[w] = Bytes(weights_[w]->text());
  fields.cancel_units = Bytes(cancel_units_->text());
  fields.cancel_time = Bytes(cancel_time_->text());
  if (enters_units) page_.CalcClassUnits(WeightBoxHasFocus());
  ShowFields();
}

bool ClassesPageWidget::ClassListDropping() {
  // A box that refuses its value keeps the focus; another class must not be
  // shown over it.
  if (RefusingBox()) return false;
  page_.StoreClassEdits();
  ShowFields();
  return true;
}

void ClassesPageWidget::ClassChosen(int index) {
  // Chosen without the list dropped down (keys, wheel) while a box refuses:
  // the class stays.
  if (RefusingBox()) {
    ShowFields();
    return;
  }
  page_.ShowClass(index);
  ShowFields();
}

void ClassesPageWidget::ShowFields() {
  const ClassFields& fields = page_.fields();
  if (class_combo_->currentIndex() != page_.shown_class()) {
    const QSignalBlocker quiet(class_combo_);
    class_combo_->setCurrentIndex(page_.shown_class());
  }
  ShowBoxText(io_, fields.io);
  ShowBoxText(memory_, fields.memory);
  ShowBoxText(queue_priority_, fields.queue_priority);
  if (!fields.cpu_priority || !cpu_combo_->SelectKey(*fields.cpu_priority)) {
    const QSignalBlocker quiet(cpu_combo_);
    cpu_combo_->setCurrentIndex(-1);
  }
  ShowBoxText(days_[0], fields.run_days);
  ShowPickerTime(pickers_[0], fields.run_time);
  ShowBoxText(days_[1], fields.cpu_days);
  ShowPickerTime(pickers_[1], fields.cpu_time);
  for (int w = 0; w < 3; ++w) ShowBoxText(weights_[w], fields.weights[w]);
  ShowBoxText(units_, fields.system_units);
  ShowBoxText(cancel_units_, fields.cancel_units);
  ShowBoxText(cancel_time_, fields.cancel_time);
}

QWidget* ClassesPageWidget::RefusingBox() const {
  if (!page_.CheckDaysBox(0)) return days_[0];
  if (!page_.CheckDaysBox(1)) return days_[1];
  if (page_.CheckIoBox()) return io_;
  if (!page_.CheckCancelUnits()) return cancel_units_;
  if (!page_.CheckCancelTime()) return cancel_time_;
  return nullptr;
}

bool ClassesPageWidget::WeightBoxHasFocus() const {
  return std::any_of(weights_.begin(), weights_.end(),
                     [](const QLineEdit* box) { return box->hasFocus(); });
}

bool ClassesPageWidget::LeaveIoBox() {
  const auto refusal = page_.CheckIoBox();
  // The store keeps the class's previous count when the box's does not fit.
  page_.StoreClassEdits();
  ShowFields();
  if (!refusal) return true;
  messages_.Show(*refusal, MessageButtons::kOk, MessageIcon::kExclamation, MessageAnswer::kOk);
  return false;
}

}  // namespace vx::window
