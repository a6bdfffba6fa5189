/*
 * Drives the Qt dialog over the task properties model with key clicks, button clicks and signals,
 * and checks both what the widgets show and what reaches the task's cells. The fixture loads one
 * task into a window whose services record priority calls and refreshes; edits travel from widget
 * to model and reach the cells only through an accepted OK. The application object must exist
 * before a widget is built, so each setup calls QtTestApp first. Messages go to a scripted
 * service, which lets a refusal be read.
 */
#include "window/task_properties_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimeEdit>
#include <QToolBar>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store/value_formats.h"
#include "support/temp_settings_store.h"
#include "support/sample_queue.h"
#include "tests/window/edited_task_fixture.h"
#include "tests/window/qt_test_app.h"
#include "window/cpu_priority_combo.h"

namespace vx::window {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;

TEST(CpuPriorityComboTest, HasNoCurrentItemUntilOneIsChosenByKey) {
  vx::testing::QtTestApp();
  CpuPriorityList list;
  list.Fill(/*allow_realtime=*/true);
  // Fill leaves P22 selected, so the selection is cleared to test an empty one. QComboBox by
  // itself makes the first added item current; ShowList has to end at index -1 instead.
  list.ClearSelection();
  CpuPriorityCombo combo;
  combo.ShowList(list);
  EXPECT_EQ(combo.count(), 42);
  EXPECT_EQ(combo.itemText(41), "RealTime 6");
  EXPECT_EQ(combo.currentIndex(), -1);
  EXPECT_EQ(combo.SelectedKey(), "");
  EXPECT_FALSE(combo.SelectKey("P99"));
  EXPECT_EQ(combo.currentIndex(), -1);
  ASSERT_TRUE(combo.SelectKey("P31"));
  EXPECT_EQ(combo.currentText(), "AboveNormal 1");
  // A key not listed keeps the item chosen before.
  EXPECT_FALSE(combo.SelectKey("P57"));
  EXPECT_EQ(combo.SelectedKey(), "P31");
  list.Fill(/*allow_realtime=*/false);
  combo.ShowList(list);
  EXPECT_EQ(combo.count(), 35);
  // Showing a list takes over that list's own selection: the P31 chosen in the combo gives way to
  // the P22 that Fill selected.
  EXPECT_EQ(combo.SelectedKey(), "P22");
}

// The window over a sample task whose priority calls and refreshes are
// recorded; a report and a diagnostic file lie in its run folder.
class TaskPropertiesWindowTest : public EditedTaskFixture {
 protected:
  void SetUp() override {
    vx::testing::QtTestApp();
    tables_.DefineColumns();
    AddTask(42);
    // These values differ from the services' clock and from 0, so a later test can see that Now
    // and the CurRepeat reset took effect.
    Set("SchTime", "2024-03-05 21:15:30");
    Set("CurRepeat", "2024-03-10 00:00:00");
    char pattern[] = "/tmp/vx-propwin-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ASSERT_TRUE(QueueFs::Open(root_, &fs_).ok());
    const std::string run_folder = root_ + "/$LOCALS$/alice/Nightly/000042";
    std::filesystem::create_directories(run_folder);
    Set("RF", run_folder);
    Set("JobReport", "Nightly");
    vx::testing::WriteFileBytes(run_folder + "/Nightly.txt", "report\r\n");
    // Built once the cells and fs_ are ready, because Services hands out the address of fs_ and
    // LoadTask reads the cells.
    window_ = std::make_unique<TaskPropertiesWindow>(Services(), messages_);
    window_->LoadTask(key_);
  }
  void TearDown() override {
    window_.reset();
    std::filesystem::remove_all(root_);
  }

  TaskPropertiesServices Services() {
    TaskPropertiesServices services = RecordingServices("2024-06-01 08:00:00");
    services.fs = &fs_;
    return services;
  }
  // Types text into a box as the operator would, over what it holds.
  static void TypeOver(QLineEdit* box, const QString& text) {
    // Key events pass through the box's input limits and emit textEdited, which setText would not.
    // Backspace removes the selection, so an empty text just clears the box.
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, text);
  }
  QAction* ToolbarButton(const char* key) const {
    return window_->toolbar()->findChild<QAction*>(key);
  }

  std::string root_;
  QueueFs fs_;
  ScriptedMessageService messages_;
  std::unique_ptr<TaskPropertiesWindow> window_;
};

TEST_F(TaskPropertiesWindowTest, ControlsShowTheLoadedTask) {
  TaskPropertiesWindow& w = *window_;
  EXPECT_EQ(w.windowTitle().toStdString(), key_);
  EXPECT_EQ(w.date_edit()->date(), QDate(2024, 3, 5));
  EXPECT_EQ(w.time_edit()->time(), QTime(21, 15, 30));
  EXPECT_EQ(w.numeric_box(NumericBox::kRepeatCount)->text(), "3");
  EXPECT_EQ(w.numeric_box(NumericBox::kHours)->text(), "02");
  EXPECT_EQ(w.numeric_box(NumericBox::kMinutes)->text(), "30");
  EXPECT_EQ(w.numeric_box(NumericBox::kQueuePriority)->text(), "100");
  EXPECT_EQ(w.day_mode_combo()->currentText(), "Working Day");
  EXPECT_EQ(w.day_mode_combo()->count(), 5);
  EXPECT_TRUE(w.week_day(0)->isChecked());
  for (int d = 1; d < 7; ++d) EXPECT_FALSE(w.week_day(d)->isChecked()) << d;
  for (int d = 1; d <= 31; ++d) EXPECT_FALSE(w.month_day(d)->isChecked()) << d;
  EXPECT_EQ(w.month_day(31)->text(), "31");
  EXPECT_EQ(w.dependency_box()->text(), "BACKUP");
  EXPECT_EQ(w.cpu_combo()->currentText(), "Low 5");
  EXPECT_EQ(w.cpu_combo()->count(), 42);
  EXPECT_EQ(w.panes()->currentIndex(), 0);
  // Setting the widgets from the model must not come back as edits.
  EXPECT_FALSE(w.model().changed());
}

TEST_F(TaskPropertiesWindowTest, BoxesTakeOnlyDigitsAndTheirLengths) {
  struct Case {
    QLineEdit* box;
    QString typed;
    QString shown;
  };
  // A refused key is dropped and the rest go on: 12a3-45 offers the digits 12345, and the fourth
  // one fills the box at 1234.
  const std::vector<Case> cases = {
      {window_->numeric_box(NumericBox::kRepeatCount), "12a3-45", "1234"},
      {window_->numeric_box(NumericBox::kHours), "x7 9 1", "79"},
      {window_->numeric_box(NumericBox::kMinutes), "5.5", "55"},
      {window_->numeric_box(NumericBox::kQueuePriority), "1234567", "123456"},
      {window_->dependency_box(), "ABCDEFGHIJ", "ABCDEFGH"},
  };
  for (const Case& c : cases) {
    TypeOver(c.box, c.typed);
    EXPECT_EQ(c.box->text(), c.shown) << c.typed.toStdString();
  }
  // A paste of what the box refuses leaves it as it was.
  QLineEdit* hours = window_->numeric_box(NumericBox::kHours);
  hours->selectAll();
  hours->insert("3x");
  // insert() emits no textEdited, so the signal is sent by hand. The 79 is what the loop above
  // left in the hours.
  Q_EMIT hours->textEdited(hours->text());
  EXPECT_EQ(hours->text(), "79");
}

TEST_F(TaskPropertiesWindowTest, AnEmptyBoxLeftBecomesZeroAndARefusedOkKeepsTheFocus) {
  window_->show();
  // Focus changes reach the boxes only in an active window, and leaving the minutes box is what
  // writes the 0.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QLineEdit* minutes = window_->numeric_box(NumericBox::kMinutes);
  minutes->setFocus();
  TypeOver(minutes, "");
  window_->dependency_box()->setFocus();
  EXPECT_EQ(minutes->text(), "0");
  // A count with neither days nor an interval is a rule nothing can walk.
  TypeOver(window_->numeric_box(NumericBox::kHours), "0");
  window_->week_day(0)->click();
  QTest::mouseClick(window_->ok_button(), Qt::LeftButton);
  ASSERT_EQ(messages_.shown().size(), 1u);
  EXPECT_EQ(messages_.shown()[0], window_->model().refusal());
  EXPECT_FALSE(window_->model().refusal().empty());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), window_->numeric_box(NumericBox::kRepeatCount));
  EXPECT_EQ(Get("Repeat"), kSundayRule);
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(TaskPropertiesWindowTest, OkSavesOnlyWhatTheOperatorChanged) {
  const auto before = Cells();
  TypeOver(window_->numeric_box(NumericBox::kQueuePriority), "250");
  const int high_2 = window_->cpu_combo()->findData("P42");
  // setCurrentIndex would not emit activated, the signal of a user's pick, so it is sent by hand
  // with the index found by the item's key.
  Q_EMIT window_->cpu_combo()->activated(high_2);
  window_->show();
  QTest::mouseClick(window_->ok_button(), Qt::LeftButton);
  EXPECT_EQ(window_->result(), QDialog::Accepted);
  auto expected = before;
  expected["Queue Priority"] = "000250";
  EXPECT_EQ(Cells(), expected);
  EXPECT_EQ(priority_calls_, std::vector<std::string>{key_ + "=42"});
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(TaskPropertiesWindowTest, AScheduleEditRewritesTheRuleAndAsksForANewNextRun) {
  window_->week_day(6)->click();
  window_->now_button()->click();
  window_->show();
  QTest::mouseClick(window_->ok_button(), Qt::LeftButton);
  // Only weekday position 6 is new; the count, the first weekday, 02:30 and WD come back from the
  // loaded rule unchanged.
  EXPECT_EQ(Get("Repeat"), "0003" + std::string(31, ' ') + "X     X" + "0230WD");
  EXPECT_EQ(Get("SchTime"), "2024-06-01 08:00:00");
  EXPECT_EQ(Get("CurRepeat"), "0");
  EXPECT_EQ(Get("Dependency"), "BACKUP");
  EXPECT_TRUE(priority_calls_.empty());
}

TEST_F(TaskPropertiesWindowTest, CancelSavesNothing) {
  const auto before = Cells();
  // One edit each of the dependency, the rule and the priority, so Cancel is tested on both ways a
  // save goes out: cells and priority calls.
  TypeOver(window_->dependency_box(), "OTHER");
  window_->month_day(15)->click();
  Q_EMIT window_->cpu_combo()->activated(0);
  window_->show();
  QTest::mouseClick(window_->cancel_button(), Qt::LeftButton);
  EXPECT_EQ(window_->result(), QDialog::Rejected);
  EXPECT_EQ(Cells(), before);
  EXPECT_TRUE(priority_calls_.empty());
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(TaskPropertiesWindowTest, TheToolbarSwitchesBetweenThePageAndTheViewer) {
  ToolbarButton("Report")->trigger();
  EXPECT_EQ(window_->panes()->currentIndex(), 1);
  // The text widget turns the file's CRLF into a single line feed.
  EXPECT_EQ(window_->viewer()->toPlainText(), "report\n");
  ToolbarButton("Diag")->trigger();
  // SetUp writes only the report, so the diagnostic button answers with the path it looked for.
  EXPECT_EQ(window_->viewer()->toPlainText().toStdString(),
            "File \"" + Get("RF") + "/DIAG1.txt\" Is Not Available.");
  ToolbarButton("General")->trigger();
  EXPECT_EQ(window_->panes()->currentIndex(), 0);
  EXPECT_FALSE(window_->model().changed());
}

}  // namespace
}  // namespace vx::window
