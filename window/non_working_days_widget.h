// The non-working days page of the options dialog: a month view that shows
// the listed days in bold, the list of the days beside it, and "Clear All
// Dates". Every click goes to the NonWorkingDaysPage model; the list and the
// bold marks are redrawn from the model, which is the truth. Loading and
// Apply are the dialog frame's.
#pragma once

#include <QWidget>

#include <chrono>

#include "window/non_working_days_page.h"

class QCalendarWidget;
class QDate;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vx::window {

class NonWorkingDaysWidget final : public QWidget {
  Q_OBJECT

 public:
  // page must outlive the widget and is already loaded; today is where the
  // month view opens when the list is empty.
  NonWorkingDaysWidget(NonWorkingDaysPage& page, std::chrono::local_days today,
                       QWidget* parent = nullptr);

  // The page was brought up in the tab strip: the month view moves to the
  // first listed day, or to today when there is none.
  void PageShown();

  // ---- Controls (for tests) ----
  QCalendarWidget* calendar() const { return calendar_; }
  QTreeWidget* list() const { return list_; }
  QPushButton* clear_button() const { return clear_; }

 private:
  // A day clicked in the month view: listed when it was not, else dropped.
  void ToggleDay(QDate date);
  // A list item clicked: the month view moves to its day.
  void ShowItemDay(const QTreeWidgetItem* item);
  // "Clear All Dates".
  void ClearAll();
  // Makes date the month view's current date and shows its month.
  void MoveTo(QDate date);
  // Refills the list from the model, in the model's order.
  void FillList();
  // Marks the listed days the month view shows in bold, after dropping the
  // marks it had.
  void BoldDates();

  NonWorkingDaysPage& page_;
  std::chrono::local_days today_;
  QCalendarWidget* calendar_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* clear_ = nullptr;
};

}  // namespace vx::window
