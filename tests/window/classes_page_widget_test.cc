/*
 * Drives the classes page with simulated keys and focus moves and checks three things after them:
 * the text in the boxes, the values the page holds, and which box has the focus. The fixture
 * stacks the widget on a page object, and the page on a live class table. Typing changes the
 * page's working values, and the live table follows when the page is applied. Most checks of a
 * value run when the focus leaves its box, so the tests type first, then move the focus away and
 * let pending events run before they look.
 */
#include "window/classes_page_widget.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimeEdit>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/window/qt_test_app.h"
#include "tests/window/recording_boxes.h"
#include "window/cpu_priority_combo.h"

namespace vx::window {
namespace {

// Class B runs 1 day 1:01:01, class C has no CPU priority code, class D a
// RealTime one; the weights are 1, 1, 1.
ResourceClasses SampleClasses() {
  // Rows count from zero, so class A is row 0 and class B is row 1.
  ResourceClasses classes = DefaultResourceClasses();
  ResourceClass& b = classes.table[1];
  b.io_operations = 500;
  b.memory_kb = 2048;
  b.max_queue_priority = 40;
  b.max_cpu_priority = 33;
  // 90061 is 86400 + 3600 + 60 + 1, so days, hours, minutes and seconds all come out as 1 and a
  // lost part would show.
  b.max_run_seconds = 90061;
  classes.table[2].max_cpu_priority = 0;
  classes.table[3].max_cpu_priority = 51;
  // Entries 3 and 4 lie behind the units and time boxes of the cancel settings. They belong to the
  // whole table and not to one class.
  classes.weights[3] = 50;
  classes.weights[4] = 120;
  return classes;
}

// The page over the sample classes, shown and active so that the focus
// moves as the operator's would.
class ClassesPageWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object has to exist before the first widget is made.
    vx::testing::QtTestApp();
    widget_ = std::make_unique<ClassesPageWidget>(page_, messages_);
    widget_->show();
    widget_->activateWindow();
    // A fatal failure here keeps the test body from running, since the focus checks mean nothing
    // in a window that is not active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(widget_.get()));
  }

  // Replaces the box's text by typing; "" empties it with Backspace.
  static void TypeOver(QLineEdit* box, const QString& text) {
    // Selecting the whole text lets the first key replace it. Moving the focus here also leaves
    // the box typed in before, which sets off that box's own check.
    box->setFocus();
    box->selectAll();
    // Typing an empty string would send no key and leave the old text, so the selection is deleted
    // with a key instead.
    if (text.isEmpty()) {
      QTest::keyClick(box, Qt::Key_Backspace);
    } else {
      QTest::keyClicks(box, text);
    }
  }

  // Moves the focus to a control nothing checks and lets a refusal take it
  // back.
  void Leave() {
    widget_->units_box()->setFocus();
    // Handles what the focus change left in the event queue, so the caller sees the final owner of
    // the focus.
    QApplication::processEvents();
  }

  // Shows class `index` as the operator does with the keyboard.
  void ChooseClassByKey(int index) {
    // Down moves one row at a time, so going from A to D shows B and C on the way. The loop never
    // moves up, and an index past the last row would keep it running for ever.
    QComboBox* list = widget_->class_combo();
    list->setFocus();
    while (list->currentIndex() < index) QTest::keyClick(list, Qt::Key_Down);
  }

  // The order matters: the page is built from the table and the widget from the page and the
  // messages, and destruction runs the other way, widget first.
  ResourceClasses live_ = SampleClasses();
  ClassesPage page_{live_};
  RecordingBoxes messages_;
  std::unique_ptr<ClassesPageWidget> widget_;
};

TEST_F(ClassesPageWidgetTest, OffersTheTwentySixClassesAndPrioritiesWithoutRealTime) {
  QComboBox* list = widget_->class_combo();
  ASSERT_EQ(list->count(), 26);
  for (int i = 0; i < 26; ++i) {
    const QString letter(QChar(u'A' + i));
    EXPECT_EQ(list->itemText(i), "Class " + letter);
    // The item's data is the bare letter, while the caption has "Class " before it.
    EXPECT_EQ(list->itemData(i).toString(), letter);
  }
  EXPECT_EQ(list->currentIndex(), 0);
  EXPECT_EQ(widget_->cpu_combo()->count(), 35);
  // The search matches the start of the text, so -1 means that no RealTime level at all is
  // offered.
  EXPECT_EQ(widget_->cpu_combo()->findText("RealTime", Qt::MatchStartsWith), -1);
  EXPECT_EQ(widget_->cpu_combo()->SelectedKey(), "P22");
  EXPECT_EQ(widget_->cancel_units_box()->text(), "50");
  EXPECT_EQ(widget_->cancel_time_box()->text(), "120");
}

TEST_F(ClassesPageWidgetTest, CaptionsAndRowsStandAsTheFormulaReads) {
  // Children are not listed in the order they are seen on the page, so both lists are sorted
  // before comparing. Repeats still count: three "X", two "+" and two "Days" must be there.
  std::vector<QString> captions;
  for (const QLabel* label : widget_->findChildren<QLabel*>()) captions.push_back(label->text());
  std::vector<QString> expected = {"Ponders",
                                   "Max Running Time:",
                                   "Days",
                                   "Starting Queue Priority:",
                                   "Starting CPU Priority:",
                                   "Max CPU Time:",
                                   "Days",
                                   "Max Memory Usage (KBytes):",
                                   "Max I/O Count:",
                                   "X",
                                   "X",
                                   "+",
                                   "X",
                                   "+",
                                   "Max System Units:",
                                   "Max Cancel System Units:",
                                   "Max Cancel Time:",
                                   "seconds"};
  std::sort(captions.begin(), captions.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(captions, expected);
  const auto frames = widget_->findChildren<QGroupBox*>();
  ASSERT_EQ(frames.size(), 2);
  // Relies on the cancel group being the second group box in the widget's child list.
  EXPECT_EQ(frames[1]->title(), "Cancel Settings");

  // Each row's control sits below the one before; the etched line lies
  // between the I/O row and the units.
  auto top = [this](const QWidget* w) { return w->mapTo(widget_.get(), QPoint(0, 0)).y(); };
  // Positions are mapped to the page itself, because boxes in different group boxes have
  // coordinates relative to different parents.
  const std::vector<const QWidget*> rows = {
      widget_->days_box(0), widget_->queue_priority_box(), widget_->cpu_combo(),
      widget_->days_box(1), widget_->memory_box(),         widget_->io_box(),
      widget_->units_box(), widget_->cancel_units_box(),   widget_->cancel_time_box()};
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(top(rows[i - 1]), top(rows[i])) << i;
  // QLabel derives from QFrame, so this list holds the captions too. The shape and shadow together
  // pick out the etched line.
  const auto lines = widget_->findChildren<QFrame*>(Qt::FindChildrenRecursively);
  const auto etched = std::find_if(lines.begin(), lines.end(), [](const QFrame* f) {
    return f->frameShape() == QFrame::HLine && f->frameShadow() == QFrame::Sunken;
  });
  // Must stop the test on failure, as the iterator is dereferenced next.
  ASSERT_NE(etched, lines.end());
  EXPECT_LT(top(widget_->io_box()), top(*etched));
  EXPECT_LT(top(*etched), top(widget_->units_box()));
  EXPECT_TRUE(widget_->units_box()->isReadOnly());
  EXPECT_EQ(widget_->time_picker(0)->displayFormat(), "H:mm:ss");
  EXPECT_EQ(widget_->time_picker(1)->displayFormat(), "H:mm:ss");
}

TEST_F(ClassesPageWidgetTest, KeyFiltersAndLengthsOfTheBoxes) {
  struct Case {
    QLineEdit* box;
    QString typed;
    QString shown;
  };
  // Keys a box does not take are dropped and the rest go in: "12a.3" becomes "123". Weight boxes
  // take both comma and point, even twice, so "0,5x." loses just the x. Length limits cut the
  // tail: nine digits of priority, two of days, three of cancel time and fourteen of I/O count.
  const Case cases[] = {
      {widget_->memory_box(), "12a.3", "123"},
      {widget_->queue_priority_box(), "1234567890", "123456789"},
      {widget_->days_box(0), "123", "12"},
      {widget_->weight_box(1), "0,5x.", "0,5."},
      {widget_->weight_box(2), "0.25", "0.25"},
      {widget_->cancel_units_box(), "12,3", "123"},
      {widget_->cancel_time_box(), "3000", "300"},
      // Last: leaving a count beyond 32 bits is refused.
      {widget_->io_box(), "123456789012345", "12345678901234"},
  };
  for (const Case& c : cases) {
    TypeOver(c.box, c.typed);
    EXPECT_EQ(c.box->text(), c.shown) << c.typed.toStdString();
  }
}

TEST_F(ClassesPageWidgetTest, ShowsAChosenClassWithItsTimesAndPriority) {
  ChooseClassByKey(1);
  EXPECT_EQ(page_.shown_class(), 1);
  EXPECT_EQ(widget_->days_box(0)->text(), "1");
  // Of 90061 seconds one day goes to the days box, and the remaining 3661 are 1:01:01.
  EXPECT_EQ(widget_->time_picker(0)->time(), QTime(1, 1, 1));
  EXPECT_EQ(widget_->time_picker(0)->text(), "1:01:01");
  EXPECT_EQ(widget_->io_box()->text(), "500");
  EXPECT_EQ(widget_->cpu_combo()->currentText(), "AboveNormal 3");
  // Stores the boxes unedited. The days and the time must add up to the same 90061 again, or
  // merely looking at a class would change it.
  page_.StoreClassEdits();
  EXPECT_EQ(page_.working().table[1].max_run_seconds, 90061);

  // No code shows Normal 2; a RealTime code shows no item rather than the
  // previous class's.
  ChooseClassByKey(2);
  EXPECT_EQ(widget_->cpu_combo()->SelectedKey(), "P22");
  ChooseClassByKey(3);
  EXPECT_EQ(widget_->cpu_combo()->currentIndex(), -1);
}

TEST_F(ClassesPageWidgetTest, ChoosingACpuPriorityStoresIt) {
  const int high_2 = widget_->cpu_combo()->findData("P42");
  // The signal is sent by hand because Qt sends it for a choice by the user. The key "P42" must
  // end up as the number 42.
  Q_EMIT widget_->cpu_combo()->activated(high_2);
  EXPECT_EQ(page_.working().table[0].max_cpu_priority, 42);
}

TEST_F(ClassesPageWidgetTest, ADayCountOfTwentyFourKeepsTheFocus) {
  // Box 0 holds the days of the running time and box 1 those of the CPU time.
  for (int which = 0; which < 2; ++which) {
    QLineEdit* days = widget_->days_box(which);
    // Two digits fit the box, so the keys let 24 in and the refusal comes when the focus leaves.
    TypeOver(days, "24");
    Leave();
    EXPECT_EQ(QApplication::focusWidget(), days) << which;
    // Asking for the check directly must refuse as well, and the focus must still be in the box
    // after the pending events.
    EXPECT_FALSE(widget_->CheckBoxes()) << which;
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), days) << which;
    // Another class must not be shown over the refused count.
    widget_->class_combo()->showPopup();
    EXPECT_FALSE(widget_->class_combo()->view()->isVisible()) << which;
    TypeOver(days, "23");
    Leave();
    EXPECT_EQ(QApplication::focusWidget(), widget_->units_box()) << which;
  }
  const ResourceClass& a = page_.working().table[0];
  // The time pickers stand at zero, so the stored seconds are whole days: 23 * 86400 = 1987200.
  EXPECT_EQ(a.max_run_seconds, 23 * 86400);
  EXPECT_EQ(a.cpu_seconds, 23 * 86400);
  EXPECT_TRUE(widget_->CheckBoxes());
}

TEST_F(ClassesPageWidgetTest, SystemUnitsFollowTheTyping) {
  struct Case {
    QLineEdit* box;
    QString typed;
    QString units;
  };
  // Weights 1, 1, 1 on class A.
  const Case cases[] = {
      {widget_->days_box(1), "1", "86400"},       {widget_->memory_box(), "10000", "96400"},
      {widget_->io_box(), "10000", "106400"},     {widget_->weight_box(2), "0.5", "101400"},
      {widget_->io_box(), "99999999999999", "0"},  // beyond 32 bits
  };
  // The cases build on each other, as nothing is reset between them. With one day, 10000 KB and
  // 10000 I/Os the sum is 86400 + 10000 + 10000 = 106400, and the I/O weight of 0.5 takes 5000
  // off.
  for (const Case& c : cases) {
    TypeOver(c.box, c.typed);
    EXPECT_EQ(widget_->units_box()->text(), c.units) << c.typed.toStdString();
  }
  // The I/O box still has the focus, so its oversized count is replaced before leaving could
  // refuse it.
  TypeOver(widget_->io_box(), "10000");
  widget_->time_picker(1)->setTime(QTime(0, 0, 2));
  // 86402 seconds + 10000 KB + 10000 * 0.5 = 101402.
  EXPECT_EQ(widget_->units_box()->text(), "101402");
}

TEST_F(ClassesPageWidgetTest, AWeightIsNotRewrittenWhileItIsTyped) {
  // Memory is the one part of class A that is not zero here, so the units are 1000 times the
  // memory weight.
  TypeOver(widget_->memory_box(), "1000");
  QLineEdit* weight = widget_->weight_box(1);
  weight->setFocus();
  weight->selectAll();
  struct Key {
    QString key;
    QString shown;
    QString units;
  };
  // Keys go in one by one to see the text between them. If "0." were turned back into "0" at once,
  // the 5 would give "05" and a fraction could not be typed.
  for (const Key& k : {Key{"0", "0", "0"}, Key{".", "0.", "0"}, Key{"5", "0.5", "500"}}) {
    QTest::keyClicks(weight, k.key);
    EXPECT_EQ(weight->text(), k.shown);
    EXPECT_EQ(widget_->units_box()->text(), k.units);
  }
  // Leaving normalises: above 1 is 1, either separator is the point.
  struct Case {
    QString typed;
    QString left;
  };
  for (const Case& c : {Case{"1.5", "1"}, Case{"0,25", "0.25"}, Case{"0.50", "0.5"}}) {
    TypeOver(weight, c.typed);
    EXPECT_EQ(weight->text(), c.typed);
    Leave();
    EXPECT_EQ(weight->text(), c.left) << c.typed.toStdString();
  }
  // Left by the last case, "0.50".
  EXPECT_EQ(page_.working().weights[1], 0.5);
  // Pasted text the keys would not let in: no number is 0, below 0 is 0.
  for (const QString pasted : {"abc", "-0.5"}) {
    weight->setFocus();
    weight->selectAll();
    // Inserting replaces the selection without key events, so the key filter has no say. The edit
    // signal is then sent by hand.
    weight->insert(pasted);
    Q_EMIT weight->textEdited(weight->text());
    Leave();
    EXPECT_EQ(weight->text(), "0") << pasted.toStdString();
    EXPECT_EQ(widget_->units_box()->text(), "0") << pasted.toStdString();
  }
}

TEST_F(ClassesPageWidgetTest, AnEmptiedBoxShowsZeroAndTheNextKeyReplacesIt) {
  // The two cancel boxes are not in this list because they may stand empty while being edited.
  QLineEdit* const boxes[] = {
      widget_->io_box(),      widget_->memory_box(), widget_->queue_priority_box(),
      widget_->days_box(0),   widget_->days_box(1),  widget_->weight_box(0),
      widget_->weight_box(1), widget_->weight_box(2)};
  for (QLineEdit* box : boxes) {
    TypeOver(box, "");
    EXPECT_EQ(box->text(), "0");
    // The 7 must take the place of the zero that was filled in and not give "07" or "70".
    QTest::keyClick(box, Qt::Key_7);
    EXPECT_EQ(box->text(), "7");
  }
}

TEST_F(ClassesPageWidgetTest, AnIoCountBeyondThirtyTwoBitsIsRefusedWithTheMessage) {
  // This is 2^31, one more than a signed 32-bit count can hold. The largest count that fits is
  // tried further down.
  TypeOver(widget_->io_box(), "2147483648");
  Leave();
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0], kIoLimitTooLargeMessage);
  EXPECT_EQ(messages_.icons[0], MessageIcon::kExclamation);
  EXPECT_EQ(QApplication::focusWidget(), widget_->io_box());
  // The refused count does not reach the working table, which keeps the class's earlier zero.
  EXPECT_EQ(page_.working().table[0].io_operations, 0);
  TypeOver(widget_->io_box(), "2147483647");
  Leave();
  // Still the one message from before, so the accepted count raised none.
  EXPECT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(page_.working().table[0].io_operations, 2147483647);
}

TEST_F(ClassesPageWidgetTest, DroppingTheListKeepsTheShownClassEdits) {
  ChooseClassByKey(1);
  // The focus is not moved away by hand, so dropping the list has to bring this edit into the
  // working table.
  TypeOver(widget_->memory_box(), "4096");
  QComboBox* list = widget_->class_combo();
  list->showPopup();
  ASSERT_TRUE(list->view()->isVisible());
  // An open list takes its keys in its own view. Down goes from class B to class C, and Return
  // chooses it.
  QTest::keyClick(list->view(), Qt::Key_Down);
  QTest::keyClick(list->view(), Qt::Key_Return);
  EXPECT_EQ(page_.shown_class(), 2);
  // Class C's own memory, which shows that 4096 was not carried over from class B.
  EXPECT_EQ(widget_->memory_box()->text(), "0");
  EXPECT_EQ(page_.working().table[1].memory_kb, 4096);
  EXPECT_EQ(live_.table[1].memory_kb, 2048);  // Cancel would leave it so
  ASSERT_TRUE(ApplyClassesPage(page_, live_));
  EXPECT_EQ(live_.table[1].memory_kb, 4096);
}

TEST_F(ClassesPageWidgetTest, CleanupLimitsMustHoldANumber) {
  struct Case {
    QLineEdit* box;
    QString typed;
    bool passes;
  };
  const Case cases[] = {
      {widget_->cancel_time_box(), "", false},
      {widget_->cancel_time_box(), "300", true},
      {widget_->cancel_units_box(), "", false},
      {widget_->cancel_units_box(), "75", true},
  };
  for (const Case& c : cases) {
    TypeOver(c.box, c.typed);
    EXPECT_EQ(c.box->text(), c.typed);  // not refilled
    Leave();
    // The two sides must be equal: a refused box still has the focus, and an accepted one has lost
    // it.
    EXPECT_EQ(QApplication::focusWidget() == c.box, !c.passes) << c.typed.toStdString();
  }
  ASSERT_TRUE(ApplyClassesPage(page_, live_));
  EXPECT_EQ(live_.weights[4], 300);
  EXPECT_EQ(live_.weights[3], 75);
}

TEST_F(ClassesPageWidgetTest, CheckBoxesPutsTheFocusInTheRefusingBox) {
  EXPECT_TRUE(widget_->CheckBoxes());
  // A box emptied without the focus ever leaving it through the page.
  page_.fields().cancel_time.clear();
  // The focus starts in another box, so finding it in the cancel time box proves that the check
  // moved it.
  widget_->memory_box()->setFocus();
  EXPECT_FALSE(widget_->CheckBoxes());
  // No events are run in between, so the focus must have moved before the check returned.
  EXPECT_EQ(QApplication::focusWidget(), widget_->cancel_time_box());
}

}  // namespace
}  // namespace vx::window

namespace vx::window {
namespace {

// Stored limits longer than their boxes let anyone type are shown whole and
// stored unchanged when another box of the class is edited.
TEST(ClassesPageWidgetLongValues, AreShownWholeAndStoredUnchanged) {
  vx::testing::QtTestApp();
  ResourceClasses live = DefaultResourceClasses();
  // 100 days needs three digits where typing admits two. Cutting the text to the typing limit
  // would show 10 days and store that.
  live.table[0].max_run_seconds = 100 * 86400 + 5;
  live.table[0].memory_kb = 2147483647;
  ClassesPage page(live);
  RecordingBoxes messages;
  ClassesPageWidget widget(page, messages);
  EXPECT_EQ(widget.days_box(0)->text(), "100");
  EXPECT_EQ(widget.memory_box()->text(), "2147483647");
  QLineEdit* priority = widget.queue_priority_box();
  priority->selectAll();
  QTest::keyClicks(priority, "7");
  // Stores the whole class, including the two boxes nobody touched.
  page.StoreClassEdits();
  EXPECT_EQ(page.working().table[0].max_run_seconds, 100 * 86400 + 5);
  EXPECT_EQ(page.working().table[0].memory_kb, 2147483647);
  EXPECT_EQ(page.working().table[0].max_queue_priority, 7);
}

}  // namespace
}  // namespace vx::window
