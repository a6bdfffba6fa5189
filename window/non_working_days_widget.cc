/*
 * Clicks in the month view and the list change or read the page model, and the screen is then
 * redrawn from it. A toggled day goes to the model first, after which the list is refilled and the
 * bold marks are set again. Moving to a day changes only the month view, never the model. Dates
 * cross between the model's day counts and Qt's dates through one pair of converters.
 */
#include "window/non_working_days_widget.h"

#include <QCalendarWidget>
#include <QDate>
#include <QFont>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "window/qt_text.h"

namespace vx::window {
namespace {

using std::chrono::local_days;

constexpr char kListHeader[] = "Non-Working Days";
constexpr char kClearButtonText[] = "Clear All Dates";

// Julian day number of 1970-01-01, the epoch of local_days.
constexpr qint64 kEpochJulianDay = 2440588;

// Both types count whole days, so only the epoch differs: 1970-01-02 has count 1 and becomes
// Julian day 2440589.
QDate ToQDate(local_days day) {
  return QDate::fromJulianDay(kEpochJulianDay + day.time_since_epoch().count());
}

local_days ToLocalDays(QDate date) {
  return local_days{std::chrono::days(date.toJulianDay() - kEpochJulianDay)};
}

QTextCharFormat BoldFormat() {
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  return bold;
}

}  // namespace

NonWorkingDaysWidget::NonWorkingDaysWidget(NonWorkingDaysPage& page, local_days today,
                                           QWidget* parent)
    : QWidget(parent), page_(page), today_(today) {
  calendar_ = new QCalendarWidget(this);
  list_ = new QTreeWidget(this);
  list_->setColumnCount(1);
  list_->setHeaderLabels({QtText(kListHeader)});
  list_->setRootIsDecorated(false);
  clear_ = new QPushButton(QtText(kClearButtonText), this);

  auto* list_column = new QVBoxLayout;
  list_column->addWidget(list_);
  list_column->addWidget(clear_);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(calendar_);
  layout->addLayout(list_column);

  // This first fill runs before the signals are connected, so moving the month view cannot trigger
  // BoldDates and it is called explicitly.
  FillList();
  MoveTo(ToQDate(today_));
  BoldDates();

  connect(calendar_, &QCalendarWidget::clicked, this, &NonWorkingDaysWidget::ToggleDay);
  // The operator scrolled the month view: the days it now shows get their marks.
  connect(calendar_, &QCalendarWidget::currentPageChanged, this, &NonWorkingDaysWidget::BoldDates);
  connect(list_, &QTreeWidget::itemClicked, this,
          [this](const QTreeWidgetItem* item) { ShowItemDay(item); });
  connect(clear_, &QPushButton::clicked, this, &NonWorkingDaysWidget::ClearAll);
}

void NonWorkingDaysWidget::PageShown() {
  MoveTo(ToQDate(page_.OpeningDay(today_)));
  BoldDates();
}

void NonWorkingDaysWidget::ToggleDay(QDate date) {
  // The result can be ignored: a day the model refuses is absent from its list, so the redraw
  // leaves it unmarked.
  page_.Toggle(ToLocalDays(date));
  FillList();
  BoldDates();
}

void NonWorkingDaysWidget::ShowItemDay(const QTreeWidgetItem* item) {
  MoveTo(item->data(0, Qt::UserRole).toDate());
  BoldDates();
}

void NonWorkingDaysWidget::ClearAll() {
  page_.ClearAll();
  list_->clear();
  // A null date makes Qt drop the formats of all dates at once.
  calendar_->setDateTextFormat(QDate(), QTextCharFormat());
}

void NonWorkingDaysWidget::MoveTo(QDate date) {
  calendar_->setSelectedDate(date);
  calendar_->setCurrentPage(date.year(), date.month());
}

void NonWorkingDaysWidget::FillList() {
  list_->clear();
  const QLocale locale = QLocale::system();
  for (local_days day : page_.days()) {
    const QDate date = ToQDate(day);
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, locale.toString(date, QLocale::ShortFormat));
    // The date itself is stored because ShowItemDay needs it back, and the locale's short text may
    // not parse unambiguously.
    item->setData(0, Qt::UserRole, date);
  }
}

void NonWorkingDaysWidget::BoldDates() {
  // The month view shows the edges of the months before and after its own,
  // so those are marked too; days further off wait for the next page change.
  const QDate shown(calendar_->yearShown(), calendar_->monthShown(), 1);
  // With March 2024 shown, the range runs from 1 February to 30 April.
  const QDate first = shown.addMonths(-1);
  const QDate last = shown.addMonths(2).addDays(-1);
  // Old marks go first, or a day just removed from the model would stay bold.
  calendar_->setDateTextFormat(QDate(), QTextCharFormat());
  const QTextCharFormat bold = BoldFormat();
  for (local_days day : page_.days()) {
    const QDate date = ToQDate(day);
    if (date >= first && date <= last) calendar_->setDateTextFormat(date, bold);
  }
}

}  // namespace vx::window
