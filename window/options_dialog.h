// The options dialog: seven pages behind a tab strip, OK, Cancel, Apply and
// Help, Ctrl+Tab to the next page and F1 for the shown page's help. Each
// opening loads every page afresh; Apply writes them all through the options
// model in its fixed order. A box's leave check runs before a page change,
// OK and Apply, and a refusal keeps the page and the focus where they are.
#pragma once

#include <QDialog>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/queue_fs.h"
#include "store/message_service.h"
#include "store/queue_tables.h"
#include "window/queue_views.h"
#include "store/resource_classes.h"
#include "window/classes_page.h"
#include "window/columns_page.h"
#include "window/non_working_days_page.h"
#include "window/options_model.h"

class QPushButton;
class QTabWidget;

namespace vx::window {

class ClassesPageWidget;
class ColumnsPageWidget;
class HelpViewer;
class LeaveChecks;
class NonWorkingDaysWidget;
class SettingsPages;

// What the dialog reads from and writes to.
struct OptionsDialogServices {
  OptionsBackend* backend = nullptr;       // settings, limits, group names
  ResourceClasses* classes = nullptr;      // the live class table and weights
  SaveClassesFile save_classes;            // set: Apply rewrites Classes.dat (the server's classes)
  QueueTables* tables = nullptr;           // the column headers
  QueueViews* views = nullptr;             // the lists the columns are shown in
  QueueFs* queue_fs = nullptr;             // the open queue root: its $JobQ/NonWork.dat
  NonWorkingDayCache* calendar = nullptr;  // the server's calendar, re-read after Apply
  std::chrono::local_days today{};         // where an empty calendar opens
  std::function<void()> refresh_view;      // the window's lists after new columns
  HelpViewer* help = nullptr;              // the manual
};

class OptionsDialog final : public QDialog {
  Q_OBJECT

 public:
  // Loads every page; messages shows a calendar file that could not be read,
  // and Apply's errors and refusals.
  OptionsDialog(OptionsDialogServices services, MessageService& messages,
                QWidget* parent = nullptr);
  ~OptionsDialog() override;

  // The pending leave checks, then ApplyOptions; false when a
  // box refused, when Apply ended on an error or the passwords were refused.
  bool Apply();
  // OK: Apply, and closes the dialog when it gave true.
  void Ok();
  // Help: the shown page's help keyword.
  void ShowPageHelp();
  // F1: the shown page's help context id.
  void ShowContextHelp();

  // ---- Controls (for tests) ----
  QTabWidget* tabs() const { return tabs_; }
  SettingsPages& settings_pages() const { return *settings_; }
  ClassesPageWidget* classes_page() const { return classes_widget_; }
  ColumnsPageWidget* columns_page() const { return columns_widget_; }
  NonWorkingDaysWidget* non_working_days_page() const { return non_working_widget_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* apply_button() const { return apply_; }
  QPushButton* help_button() const { return help_button_; }

 private:
  // The page the operator picked: the leaving page's boxes are checked
  // first, and a refusal goes back to it.
  void PageChosen(int index);
  // Whether the boxes of the shown page let the focus go.
  bool ShownPageLetsGo();
  // Opens the manual at topic; without a manual, says there is none.
  void ShowHelpTopic(std::string_view topic);

  OptionsDialogServices services_;
  MessageService& messages_;
  ClassesPage classes_;
  NonWorkingDaysPage non_working_days_;
  std::vector<ColumnChoice> columns_;
  LeaveChecks* checks_ = nullptr;
  SettingsPages* settings_ = nullptr;
  ClassesPageWidget* classes_widget_ = nullptr;
  ColumnsPageWidget* columns_widget_ = nullptr;
  NonWorkingDaysWidget* non_working_widget_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  int shown_page_ = 0;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* apply_ = nullptr;
  QPushButton* help_button_ = nullptr;
};

// Opens the options dialog modally over parent; gives whether OK closed it.
bool ShowOptionsDialog(OptionsDialogServices services, MessageService& messages, QWidget* parent);

}  // namespace vx::window
