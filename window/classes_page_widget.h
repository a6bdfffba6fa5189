// The resource classes page of the options dialog: the controls over a
// ClassesPage. Each edit goes into the page's boxes at once and the system
// units are recomputed while the operator types; the working copy takes the
// edits when a box is left, the CPU priority is chosen or the class list is
// dropped down, as the page's rules say.
#pragma once

#include <QWidget>
#include <array>

#include "store/message_service.h"
#include "window/classes_page.h"

class QComboBox;
class QLineEdit;
class QTimeEdit;

namespace vx::window {

class CpuPriorityCombo;
class LeaveChecks;

class ClassesPageWidget final : public QWidget {
  Q_OBJECT

 public:
  // page outlives the widget; messages shows the I/O limit refusal. Shows
  // the page's shown class.
  ClassesPageWidget(ClassesPage& page, MessageService& messages, QWidget* parent = nullptr);

  // Before OK, Apply or a page change: runs the pending leave checks,
  // then the page's own checks; false (beep, focus in the refusing box)
  // when a box refuses.
  bool CheckBoxes();

  // ---- Controls (for tests) ----
  QComboBox* class_combo() const { return class_combo_; }
  CpuPriorityCombo* cpu_combo() const { return cpu_combo_; }
  QLineEdit* io_box() const { return io_; }
  QLineEdit* memory_box() const { return memory_; }
  QLineEdit* queue_priority_box() const { return queue_priority_; }
  // 0 the running time, 1 the CPU time.
  QLineEdit* days_box(int which) const { return days_[which]; }
  QTimeEdit* time_picker(int which) const { return pickers_[which]; }
  // 0 per CPU second, 1 per KB of memory, 2 per I/O operation.
  QLineEdit* weight_box(int which) const { return weights_[which]; }
  QLineEdit* units_box() const { return units_; }
  QLineEdit* cancel_units_box() const { return cancel_units_; }
  QLineEdit* cancel_time_box() const { return cancel_time_; }

 private:
  // The frame of the shown class's limits and weights.
  QWidget* BuildClassFrame();
  // The frame "Cancel Settings" with the two cleanup limits.
  QWidget* BuildCancelFrame();
  // A box with its key filter and longest text; each edit reaches the page
  // and, when the box enters the units, recomputes them.
  QLineEdit* NewBox(int max_length, bool (*accepts)(char), bool enters_units = true);
  // Gives every box its leave check.
  void WatchLeaving();

  // The operator changed a box or a picker: copy it into the page's boxes
  // and, when it enters the units, show the recomputed ones.
  void BoxEdited(bool enters_units);
  // The class list is about to drop down: keep the shown class's edits.
  bool ClassListDropping();
  // The operator chose a class in the list.
  void ClassChosen(int index);
  // Writes every box the page holds into the controls, quietly.
  void ShowFields();
  // The first box whose value the page refuses; nullptr when all pass.
  QWidget* RefusingBox() const;
  // True when the focus is in one of the three weight boxes.
  bool WeightBoxHasFocus() const;
  // Leaving the I/O box: stores, and refuses a count beyond 32 bits with
  // the message.
  bool LeaveIoBox();

  ClassesPage& page_;
  MessageService& messages_;
  LeaveChecks* leave_checks_ = nullptr;
  QComboBox* class_combo_ = nullptr;
  CpuPriorityCombo* cpu_combo_ = nullptr;
  QLineEdit* io_ = nullptr;
  QLineEdit* memory_ = nullptr;
  QLineEdit* queue_priority_ = nullptr;
  std::array<QLineEdit*, 2> days_{};
  std::array<QTimeEdit*, 2> pickers_{};
  std::array<QLineEdit*, 3> weights_{};
  QLineEdit* units_ = nullptr;
  QLineEdit* cancel_units_ = nullptr;
  QLineEdit* cancel_time_ = nullptr;
};

}  // namespace vx::window
