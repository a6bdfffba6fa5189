/*
 * Checks that the settings pages show a set of values, give them back, filter typed text and
 * refill emptied boxes. The fixture stacks the four pages in one window; a test feeds them a
 * SettingsPageValues through Show, acts on the controls with clicks, keys or focus moves, then
 * reads Values or the controls themselves. Tests that depend on the focus must call ShowWindow
 * first, since focus changes need an active window. The last test leaves the pages out and drives
 * an UpDownEdit alone, to pin its rounding and limits.
 */
#include "window/settings_pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/window/qt_test_app.h"
#include "window/box_rules.h"
#include "window/cpu_priority_combo.h"
#include "window/up_down_edit.h"

namespace vx::window {
namespace {

// The four pages in one shown window, so that the focus can move between
// their boxes.
class SettingsPagesTest : public ::testing::Test {
 protected:
  SettingsPagesTest() {
    // The application object has to exist before the first QWidget is made, so this comes ahead of
    // the window.
    vx::testing::QtTestApp();
    window_ = std::make_unique<QWidget>();
    checks_ = new LeaveChecks(window_.get());
    pages_ = new SettingsPages(*checks_, window_.get());
    auto* layout = new QVBoxLayout(window_.get());
    for (QWidget* page : {pages_->general_page(), pages_->auto_logon_page(), pages_->misc_page(),
                          pages_->security_page()}) {
      layout->addWidget(page);
    }
  }

  void ShowWindow() {
    window_->show();
    // A failed ASSERT here ends this helper alone, not the test that called it, which would run on
    // with an inactive window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }

  // Puts the focus into from, empties the boxes given, then moves the focus
  // to the users group box, which leaves from.
  void LeaveAfterEmptying(RefilledBox from, std::initializer_list<RefilledBox> emptied) {
    pages_->box(from)->setFocus();
    for (RefilledBox box : emptied) pages_->box(box)->clear();
    // Leaving the users group box needs another target, as setFocus on the box that already has
    // the focus would send no focus-out; the admin group box serves then.
    pages_
        ->box(from == RefilledBox::kUsersGroup ? RefilledBox::kAdminGroup
                                               : RefilledBox::kUsersGroup)
        ->setFocus();
  }

  std::unique_ptr<QWidget> window_;
  LeaveChecks* checks_ = nullptr;
  SettingsPages* pages_ = nullptr;
};

TEST_F(SettingsPagesTest, ShowsValuesAndGivesThemBackUnchanged) {
  SettingsPageValues values;
  values.max_run_jobs = "0";  // an in-memory limit outside the arrows' range is shown as it is
  values.max_priority_key = "P41";
  values.window_mode_key = "C0";
  values.buffer_height = "1200";
  values.buffer_width = "90";
  values.block_size_key = "S65536";
  values.segment_kilobytes = "1000";
  values.line_size = "256";
  values.capture_screen = false;
  values.capture_delay = "300";
  values.auto_logon = true;
  values.logon_user = "operator";
  values.logon_password = "secret";
  // The confirmation differs from the password: both must come back as typed, neither compared nor
  // corrected on the way.
  values.logon_confirm = "secre";
  values.logon_domain = "lab";
  values.start_at_logon = true;
  values.start_queue = false;
  values.queue_priorities[0] = "1";
  values.queue_priorities[1] = "2";
  values.queue_priorities[2] = "3";
  values.queue_priorities[3] = "4";
  values.folders_per_task = "12";
  values.keep_hours = "3";
  values.keep_minutes = "45";
  values.diag_seconds = "7.5";
  values.admin_group = "sudo";
  values.users_group = "users";
  pages_->Show(values);
  const SettingsPageValues back = pages_->Values();
  EXPECT_EQ(back.max_run_jobs, "0");
  EXPECT_EQ(back.max_priority_key, "P41");
  EXPECT_EQ(pages_->max_priority()->currentText(), "High 1");
  EXPECT_EQ(back.window_mode_key, "C0");
  EXPECT_EQ(pages_->window_mode()->currentText(), "Hide");
  EXPECT_EQ(back.block_size_key, "S65536");
  EXPECT_EQ(back.buffer_height, "1200");
  EXPECT_EQ(back.buffer_width, "90");
  EXPECT_FALSE(back.capture_screen);
  EXPECT_EQ(back.capture_delay, "300");
  EXPECT_TRUE(back.auto_logon);
  EXPECT_EQ(back.logon_password, "secret");
  EXPECT_EQ(back.logon_confirm, "secre");
  // The echo mode hides the characters on screen only; text() still returns them, so the password
  // can be read back.
  EXPECT_EQ(pages_->logon_password()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(back.start_at_logon);
  EXPECT_FALSE(back.start_queue);
  EXPECT_EQ(back.queue_priorities[3], "4");
  EXPECT_EQ(back.keep_minutes, "45");
  EXPECT_EQ(back.diag_seconds, "7.5");
  EXPECT_EQ(back.admin_group, "sudo");
  EXPECT_EQ(back.users_group, "users");
}

TEST_F(SettingsPagesTest, InitialStatesLeaveTheListsWithoutSelectionButTheMaxPriority) {
  const SettingsPageValues values = pages_->Values();
  EXPECT_EQ(values.max_priority_key, "P22");
  // A list without a selection gives nullopt rather than an empty key, which matches the index -1
  // below.
  EXPECT_EQ(values.window_mode_key, std::nullopt);
  EXPECT_EQ(values.block_size_key, std::nullopt);
  EXPECT_EQ(pages_->window_mode()->currentIndex(), -1);
  EXPECT_EQ(pages_->block_size()->count(), 7);
  EXPECT_EQ(pages_->max_priority()->count(), 35);  // no RealTime
  EXPECT_TRUE(values.capture_screen);
  EXPECT_EQ(values.diag_seconds, "5");
}

TEST_F(SettingsPagesTest, CheckBoxesGovernTheirFields) {
  SettingsPageValues values;
  values.capture_screen = false;
  values.auto_logon = false;
  // Show has to apply the dependence too, not just the clicks: both boxes start unticked, so the
  // delay and the logon fields must already be disabled here.
  pages_->Show(values);
  EXPECT_FALSE(pages_->capture_delay()->isEnabled());
  EXPECT_FALSE(pages_->logon_frame()->isEnabled());
  EXPECT_FALSE(pages_->logon_password()->isEnabled());
  pages_->capture_screen()->click();
  pages_->auto_logon()->click();
  EXPECT_TRUE(pages_->capture_delay()->isEnabled());
  EXPECT_TRUE(pages_->logon_password()->isEnabled());
  EXPECT_TRUE(pages_->logon_domain()->isEnabled());
}

TEST_F(SettingsPagesTest, NumericBoxesTakeOnlyDigitsAndTheGroupBoxesTakeAnything) {
  struct Case {
    RefilledBox box;
    const char* typed;
    const char* kept;
  };
  // A refused character takes up none of the length: x12345 loses the x and then keeps four
  // digits, 1234, while 900000 stops after five, 90000. In 1.5e3 the point and the e drop out,
  // which leaves 153.
  const Case cases[] = {
      {RefilledBox::kBufferHeight, "8a0-0", "800"},
      {RefilledBox::kQueuePriority2, "1.5e3", "153"},
      {RefilledBox::kKeepMinutes, "123", "12"},  // at most 2 characters
      {RefilledBox::kFoldersPerTask, "x12345", "1234"},
      {RefilledBox::kCaptureDelay, "900000", "90000"},
      {RefilledBox::kAdminGroup, "wheel-1", "wheel-1"},
  };
  for (const Case& c : cases) {
    QLineEdit* box = pages_->box(c.box);
    box->clear();
    QTest::keyClicks(box, c.typed);
    EXPECT_EQ(box->text().toStdString(), c.kept) << c.typed;
  }
  QLineEdit* diag = pages_->diag_seconds()->box();
  QTest::keyClicks(diag, "9");
  EXPECT_EQ(diag->text(), "5");  // changed by the arrows alone
}

TEST_F(SettingsPagesTest, LeavingAnEmptyBoxRefillsItsGroup) {
  ShowWindow();
  struct Case {
    RefilledBox left;
    // An initializer_list only points at its elements. They live as long as cases because the
    // array is built by aggregate initialization; a constructor on Case, or a copy that outlives
    // cases, would leave the pointer dangling.
    std::initializer_list<RefilledBox> emptied;
    std::vector<std::pair<RefilledBox, const char*>> expected;
  };
  const Case cases[] = {
      // Leaving the height refills an empty width too.
      {RefilledBox::kBufferHeight,
       {RefilledBox::kBufferWidth},
       {{RefilledBox::kBufferHeight, "800"}, {RefilledBox::kBufferWidth, "600"}}},
      {RefilledBox::kLineSize,
       {RefilledBox::kSegmentKilobytes, RefilledBox::kLineSize},
       {{RefilledBox::kSegmentKilobytes, "1000"}, {RefilledBox::kLineSize, "256"}}},
      {RefilledBox::kQueuePriority0,
       {RefilledBox::kQueuePriority3},
       {{RefilledBox::kQueuePriority3, "0"}}},
      // Misc boxes refill only themselves.
      {RefilledBox::kFoldersPerTask,
       {RefilledBox::kFoldersPerTask, RefilledBox::kKeepHours},
       {{RefilledBox::kFoldersPerTask, "1"}, {RefilledBox::kKeepHours, ""}}},
      {RefilledBox::kKeepHours, {RefilledBox::kKeepHours}, {{RefilledBox::kKeepHours, "0"}}},
      {RefilledBox::kCaptureDelay,
       {RefilledBox::kCaptureDelay},
       {{RefilledBox::kCaptureDelay, "200"}}},
      {RefilledBox::kUsersGroup,
       {RefilledBox::kUsersGroup},
       {{RefilledBox::kUsersGroup, "Everyone"}}},
      {RefilledBox::kAdminGroup,
       {RefilledBox::kAdminGroup},
       {{RefilledBox::kAdminGroup, "Administrators"}}},
  };
  for (const Case& c : cases) {
    pages_->Show(SettingsPageValues{});
    LeaveAfterEmptying(c.left, c.emptied);
    // The expected texts also cover boxes that must stay empty, such as kKeepHours when
    // kFoldersPerTask is left.
    for (const auto& [box, text] : c.expected) {
      EXPECT_EQ(pages_->box(box)->text().toStdString(), text)
          << "leaving box " << static_cast<int>(c.left);
    }
  }
}

TEST_F(SettingsPagesTest, UpAndDownKeysStepTheReadOnlyBoxesLikeTheirArrows) {
  SettingsPageValues values;
  values.max_run_jobs = "4";
  values.diag_seconds = "5";
  pages_->Show(values);
  ShowWindow();
  struct Case {
    UpDownEdit* edit;
    Qt::Key key;
    const char* expected;
  };
  // The rows run in order on the same two boxes, so each expected text is where the next step on
  // that box starts: 4, 5, 4, 3 for the limit and 5, 10, 5, 5 for the seconds.
  const Case cases[] = {
      {pages_->run_limit(), Qt::Key_Up, "5"},
      {pages_->run_limit(), Qt::Key_Down, "4"},
      {pages_->run_limit(), Qt::Key_Down, "3"},
      {pages_->diag_seconds(), Qt::Key_Up, "10"},
      {pages_->diag_seconds(), Qt::Key_Down, "5"},
      {pages_->diag_seconds(), Qt::Key_Down, "5"},  // the range holds for keys too
  };
  for (const Case& c : cases) {
    c.edit->box()->setFocus();
    ASSERT_TRUE(c.edit->box()->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), c.key);
    EXPECT_EQ(c.edit->box()->text().toStdString(), c.expected);
  }
}

TEST(UpDownEditTest, ArrowsStepWithinTheRangeFromTheRoundedNumber) {
  vx::testing::QtTestApp();
  // The lowest value is 5, the highest 995 and the step 5. From 7.5 the step goes to 8 and then
  // 13, so the result is not pulled onto a multiple of 5.
  UpDownEdit diag(5, 995, 5, /*read_only=*/true);
  diag.box()->setText("7.5");
  diag.up()->click();
  EXPECT_EQ(diag.box()->text(), "13");  // 7.5 rounds to the even 8
  // 993 plus 5 would be 998, so the upper limit cuts it to 995.
  diag.box()->setText("993");
  diag.Step(1);
  EXPECT_EQ(diag.box()->text(), "995");
  // An empty box is no error: a step down from it ends at the lowest value.
  diag.box()->setText("");
  diag.down()->click();
  EXPECT_EQ(diag.box()->text(), "5");
}

}  // namespace
}  // namespace vx::window
