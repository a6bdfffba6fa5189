// The task properties window: a modal dialog bound to the TaskProperties
// model. Every edit goes to the model, which refuses what the task may not
// hold; a refused edit leaves the control as it was and the focus in it.
// The toolbar switches between the property page and the report and
// diagnostic viewer; OK saves through the model, Cancel saves nothing.
#pragma once

#include <QDialog>
#include <array>
#include <string_view>

#include "store/message_service.h"
#include "window/task_properties.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTimeEdit;
class QToolBar;

namespace vx::window {

class CpuPriorityCombo;

class TaskPropertiesWindow final : public QDialog {
  Q_OBJECT

 public:
  // messages shows why an OK was refused.
  TaskPropertiesWindow(TaskPropertiesServices services, MessageService& messages,
                       QWidget* parent = nullptr);

  // Loads the task into the controls and shows the property page.
  void LoadTask(std::string_view task_key);
  // The model behind the controls.
  const TaskProperties& model() const { return model_; }

  // OK: the numeric boxes' leave checks, then the model's OK; a refusal is
  // shown and keeps the window open with the focus in the repeat count.
  void AcceptIfValid();

  // ---- Controls (for tests) ----
  QDateEdit* date_edit() const { return date_; }
  QTimeEdit* time_edit() const { return time_; }
  QPushButton* now_button() const { return now_; }
  QLineEdit* numeric_box(NumericBox box) const { return boxes_[static_cast<int>(box)]; }
  QComboBox* day_mode_combo() const { return day_mode_; }
  QCheckBox* month_day(int day) const { return month_days_[day - 1]; }
  QCheckBox* week_day(int day) const { return week_days_[day]; }
  QLineEdit* dependency_box() const { return dependency_; }
  CpuPriorityCombo* cpu_combo() const { return cpu_; }
  QToolBar* toolbar() const { return toolbar_; }
  QStackedWidget* panes() const { return panes_; }
  QPlainTextEdit* viewer() const { return viewer_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }

 protected:
  // The numeric boxes' key filter and leave check.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildPropertyPage();
  void BuildToolbar();
  // Shows the model's values in every control, quietly.
  void ShowModel();
  // The model's pane and viewer text.
  void ShowPane();
  // The box's text goes to the model; a refused text is put back.
  void EditBox(NumericBox box);
  void EditDependency();
  void PickerChanged();
  // Which numeric box a watched object is; -1 for none.
  int BoxIndex(const QObject* watched) const;

  TaskProperties model_;
  MessageService& messages_;
  QDateEdit* date_ = nullptr;
  QTimeEdit* time_ = nullptr;
  QPushButton* now_ = nullptr;
  std::array<QLineEdit*, 4> boxes_{};
  QComboBox* day_mode_ = nullptr;
  std::array<QCheckBox*, 31> month_days_{};
  std::array<QCheckBox*, 7> week_days_{};
  QLineEdit* dependency_ = nullptr;
  CpuPriorityCombo* cpu_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QStackedWidget* panes_ = nullptr;
  QPlainTextEdit* viewer_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Opens the properties of task_key modally over parent; gives whether OK
// closed it.
bool ShowTaskPropertiesWindow(TaskPropertiesServices services, std::string_view task_key,
                              MessageService& messages, QWidget* parent);

}  // namespace vx::window
