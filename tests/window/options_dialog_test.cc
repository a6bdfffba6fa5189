/*
 * Runs the whole options dialog, with its seven pages, over a logging backend, a scripted message
 * service and a temporary queue folder. The fixture's constructor prepares columns, classes and
 * folder; a test then seeds stored settings or the calendar file and calls Open last, because the
 * dialog reads them as it is set up. What happened is read back from the backend's log, the
 * messages shown, NonWork.dat and the count of view refreshes. Apply takes the pages in a fixed
 * order, and several tests rely on where it stops.
 */
#include "window/options_dialog.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/queue_fs.h"
#include "store/message_service.h"
#include "support/temp_settings_store.h"
#include "tests/window/fake_options_backend.h"
#include "tests/window/qt_test_app.h"
#include "window/classes_page_widget.h"
#include "window/columns_page_widget.h"
#include "window/help_window.h"
#include "window/non_working_days_widget.h"
#include "window/settings_pages.h"

namespace vx::window {
namespace {

using std::chrono::local_days;
using namespace std::chrono_literals;

// Records the topics asked for.
class RecordingHelp : public HelpViewer {
 public:
  bool ShowTopic(std::string_view topic) override {
    // Stores a copy, because the view is only sure to be valid during the call.
    topics.emplace_back(topic);
    return true;
  }
  std::vector<std::string> topics;
};

// The dialog over a logging backend, private classes and column headers,
// and a queue folder of its own.
class OptionsDialogTest : public ::testing::Test {
 protected:
  OptionsDialogTest() {
    // The application object has to exist before any widget does. The dialog is only a null
    // pointer until Open, so this is early enough.
    vx::testing::QtTestApp();
    tables_.DefineColumns();
    views_.BuildColumns();
    classes_ = DefaultResourceClasses();
    // The process id and the test's name keep runs side by side from sharing a folder.
    root_ = std::filesystem::temp_directory_path() /
            ("vx-options-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "$JobQ");
    const FsStatus opened = QueueFs::Open(root_.string(), &queue_fs_);
    // ASSERT cannot be used in a constructor, so a failure is recorded and the test goes on.
    EXPECT_TRUE(opened.ok()) << opened.message;
  }
  ~OptionsDialogTest() override { std::filesystem::remove_all(root_); }

  // The services point at members of the fixture, so the dialog must not outlive them. It is
  // declared last and is therefore destroyed first.
  void Open() {
    OptionsDialogServices services;
    services.backend = &backend_;
    services.classes = &classes_;
    services.tables = &tables_;
    services.views = &views_;
    services.queue_fs = &queue_fs_;
    services.today = local_days{2026y / 12 / 17};
    services.refresh_view = [this] { ++refreshes_; };
    services.help = &help_;
    dialog_ = std::make_unique<OptionsDialog>(std::move(services), messages_);
  }
  void ShowDialog() {
    dialog_->show();
    // Key presses and focusWidget depend on an active window, hence the wait. A failed ASSERT
    // leaves only this helper; the calling test carries on.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));
  }
  // The log entries that are settings writes, by name only.
  std::vector<std::string> WrittenNames() const {
    std::vector<std::string> names;
    for (const std::string& entry : backend_.log) {
      const auto equals = entry.find('=');
      // An entry such as "SBS=4096" gives "SBS"; one with a parenthesis anywhere is taken for some
      // other call and skipped.
      if (equals != std::string::npos && entry.find('(') == std::string::npos) {
        names.push_back(entry.substr(0, equals));
      }
    }
    return names;
  }
  // A missing file and an empty one both give "", so tests that care about the difference ask
  // exists instead.
  std::string NonWorkFile() const {
    std::ifstream in(root_ / "$JobQ" / "NonWork.dat", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  testing::TempSettingsStore settings_;
  FakeBackend backend_;
  ScriptedMessageService messages_;
  RecordingHelp help_;
  ResourceClasses classes_;
  // The tables need the settings and the views need the tables, so these three members must stay
  // in this order.
  QueueTables tables_{settings_.settings()};
  QueueViews views_{tables_};
  std::filesystem::path root_;
  QueueFs queue_fs_;  // open on root_
  int refreshes_ = 0;
  std::unique_ptr<OptionsDialog> dialog_;
};

TEST_F(OptionsDialogTest, OpensOnGeneralAndCtrlTabWalksEveryPageBackToIt) {
  Open();
  ShowDialog();
  EXPECT_EQ(dialog_->windowTitle(), "Options");
  ASSERT_EQ(dialog_->tabs()->count(), 7);
  EXPECT_EQ(dialog_->tabs()->currentIndex(), 0);
  EXPECT_EQ(dialog_->tabs()->tabToolTip(6), "Security Settings");
  // From the OK button: only the dialog itself handles Ctrl+Tab there.
  dialog_->ok_button()->setFocus();
  std::vector<std::string> captions;
  // Seven steps from page 0 pass through pages 1 to 6 and wrap round, which is why "General" comes
  // last.
  for (int i = 0; i < 7; ++i) {
    QTest::keyClick(dialog_->ok_button(), Qt::Key_Tab, Qt::ControlModifier);
    captions.push_back(dialog_->tabs()->tabText(dialog_->tabs()->currentIndex()).toStdString());
  }
  EXPECT_EQ(captions, (std::vector<std::string>{"Columns", "Non-working days", "Auto Logon", "Misc",
                                                "Classes", "Security", "General"}));
  // The tab widget's own page keys do nothing.
  dialog_->settings_pages().box(RefilledBox::kBufferHeight)->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown, Qt::ControlModifier);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab,
                  Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(dialog_->tabs()->currentIndex(), 0);
}

TEST_F(OptionsDialogTest, ChoosingTheNonWorkingDaysPageShowsTheFirstListedDay) {
  {
    // The enclosing block closes the stream, so the bytes are written out before the dialog loads
    // the calendar.
    std::ofstream file(root_ / "$JobQ" / "NonWork.dat", std::ios::binary);
    file << "\"2024-12-25\"\r\n\"2025-01-01\"\r\n";
  }
  Open();
  ShowDialog();
  // Today is set to December 2026, so finding the view on 2024 shows that choosing the page moved
  // it.
  dialog_->tabs()->setCurrentIndex(2);
  QCalendarWidget* calendar = dialog_->non_working_days_page()->calendar();
  EXPECT_EQ(calendar->yearShown(), 2024);
  EXPECT_EQ(calendar->monthShown(), 12);
  EXPECT_TRUE(calendar->dateTextFormat(QDate(2024, 12, 25)).font().bold());
  EXPECT_FALSE(calendar->dateTextFormat(QDate(2024, 12, 24)).font().bold());
}

TEST_F(OptionsDialogTest, HelpAndF1OpenTheShownPagesTopic) {
  Open();
  ShowDialog();
  dialog_->tabs()->setCurrentIndex(4);
  dialog_->help_button()->click();
  dialog_->tabs()->setCurrentIndex(2);
  // For the same page F1 asks for a different topic than the button does: "1004" here, the page's
  // title text there.
  QTest::keyClick(dialog_.get(), Qt::Key_F1);
  dialog_->help_button()->click();
  EXPECT_EQ(help_.topics, (std::vector<std::string>{"Velmora Server Miscellaneous Options", "1004",
                                                    "Velmora Server Non-Working Days"}));
}

TEST_F(OptionsDialogTest, CancelRightAfterOpeningWritesNothing) {
  Open();
  // A copy taken before the click, to compare with the classes the dialog can reach through its
  // pointer.
  const ResourceClasses before = classes_;
  dialog_->cancel_button()->click();
  EXPECT_EQ(dialog_->result(), QDialog::Rejected);
  EXPECT_TRUE(backend_.log.empty());
  EXPECT_EQ(classes_, before);
  // Applying the calendar page creates the file even when no day is listed, so its absence shows
  // that the page was not applied.
  EXPECT_FALSE(std::filesystem::exists(root_ / "$JobQ" / "NonWork.dat"));
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(OptionsDialogTest, OkWithDifferentPasswordsWritesTheRestAndStaysOpen) {
  // 4096 matches an entry in the block size list. Without a match, Apply would end there and the
  // later pages would not run.
  backend_.stored["SBS"] = "4096";
  backend_.stored["ConsMode"] = "7";
  Open();
  ShowDialog();
  dialog_->settings_pages().logon_password()->setText("one");
  dialog_->settings_pages().logon_confirm()->setText("two");
  dialog_->ok_button()->click();
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(messages_.shown(),
            (std::vector<std::string>{"Invalid Logon Passsword. Please retry."}));
  // The first and last names show that the settings before and after the refused password were all
  // reached.
  const std::vector<std::string> names = WrittenNames();
  EXPECT_EQ(names.front(), "KqP");
  EXPECT_EQ(names.back(), "CSTimeDelay");
  EXPECT_EQ(backend_.stored["SBS"], "4096");
  // The later pages ran too: the calendar file exists and the view refreshed.
  EXPECT_TRUE(std::filesystem::exists(root_ / "$JobQ" / "NonWork.dat"));
  EXPECT_EQ(refreshes_, 1);
  dialog_->cancel_button()->click();
  EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(OptionsDialogTest, ApplyEndingAtAListWithoutSelectionHasWrittenOnlyWhatCameBefore) {
  backend_.stored["SBS"] = "3000";  // no block size entry has it
  Open();
  EXPECT_FALSE(dialog_->Apply());
  // The write made before the failing list stays; Apply does not undo it.
  EXPECT_EQ(WrittenNames(), (std::vector<std::string>{"KqP"}));
  ASSERT_EQ(messages_.shown().size(), 1u);
  // With a start position of 0, rfind can match only at the very beginning, so this tests for a
  // prefix.
  EXPECT_EQ(messages_.shown()[0].rfind("Error: Cannot Save Settings!\n\n", 0), 0u);
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(OptionsDialogTest, ApplyWritesCalendarClassesAndColumns) {
  backend_.stored["SBS"] = "2048";
  backend_.stored["ConsMode"] = "0";
  Open();
  // Class B's memory limit and one hidden column.
  ClassesPageWidget* classes = dialog_->classes_page();
  // One step down from the first class selects the second, which is entry 1 of the table checked
  // below.
  QTest::keyClick(classes->class_combo(), Qt::Key_Down);
  // Selecting the old text makes the typed digits replace it instead of adding to it.
  classes->memory_box()->selectAll();
  QTest::keyClicks(classes->memory_box(), "5000");
  dialog_->columns_page()->boxes()[1]->click();  // "User Name"
  Q_EMIT dialog_->non_working_days_page()->calendar()->clicked(QDate(2026, 12, 24));
  ASSERT_TRUE(dialog_->Apply());
  EXPECT_EQ(classes_.table[1].memory_kb, 5000);
  EXPECT_EQ(settings_.settings().ReadServerSetting(kSectionSettings, "Show-UserName", "<none>"),
            "0");
  EXPECT_EQ(NonWorkFile(), "\"2026-12-24\"\r\n");
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(backend_.stored["ConsMode"], "0");
  EXPECT_EQ(backend_.stored["DiagC"], "5000");
}

// A calendar file the file layer refuses is told when the dialog opens, and
// Apply leaves it as it is and says why instead of replacing the days it
// could not read with the page's empty list.
TEST_F(OptionsDialogTest, ARefusedCalendarFileIsToldAtOpeningAndApplyLeavesIt) {
  const std::string days = "\"2024-12-25\"\r\n";
  {
    std::ofstream file(root_ / "$JobQ" / "NonWork.dat", std::ios::binary);
    file << days;
  }
  // A second name for the same file is enough for the file layer to refuse it, although its
  // contents are valid.
  std::filesystem::create_hard_link(root_ / "$JobQ" / "NonWork.dat", root_ / "second.dat");
  Open();
  // The message comes from opening alone; the calendar page has not been chosen yet.
  ASSERT_EQ(messages_.shown().size(), 1u);
  EXPECT_NE(messages_.shown()[0].find("hard-linked file"), std::string::npos)
      << messages_.shown()[0];
  // Lists a day, so Apply has something to write and the unchanged bytes below mean that it held
  // back.
  Q_EMIT dialog_->non_working_days_page()->calendar()->clicked(QDate(2026, 12, 24));
  EXPECT_FALSE(dialog_->Apply());
  ASSERT_EQ(messages_.shown().size(), 2u);
  EXPECT_EQ(messages_.shown()[1].rfind("Error: Cannot Save Settings!\n\n", 0), 0u);
  EXPECT_NE(messages_.shown()[1].find("NonWork.dat"), std::string::npos) << messages_.shown()[1];
  EXPECT_EQ(NonWorkFile(), days);
}

TEST_F(OptionsDialogTest, RefusedIoCountIsToldOnceAndKeepsThePageAndTheFocus) {
  Open();
  ShowDialog();
  dialog_->tabs()->setCurrentIndex(5);
  QLineEdit* io = dialog_->classes_page()->io_box();
  io->setFocus();
  io->selectAll();
  // One more than 2147483647, the largest value a signed 32-bit number holds, so this is the
  // smallest count refused.
  QTest::keyClicks(io, "2147483648");
  QTabBar* bar = dialog_->tabs()->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(6).center());
  // The refusal gives the focus back through a queued event, which has to run before the focus is
  // checked.
  QApplication::processEvents();
  EXPECT_EQ(dialog_->tabs()->currentIndex(), 5);
  EXPECT_EQ(QApplication::focusWidget(), io);
  // The box still holds the refused count. OK must neither close the dialog nor show the message a
  // second time.
  QTest::mouseClick(dialog_->ok_button(), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(messages_.shown(),
            (std::vector<std::string>{"The Max I/O Count cannot be greater than 2147483647."}));
  EXPECT_TRUE(backend_.log.empty());
}

TEST_F(OptionsDialogTest, RefusedClassBoxKeepsThePageAndTheFocus) {
  Open();
  ShowDialog();
  dialog_->tabs()->setCurrentIndex(5);
  QLineEdit* days = dialog_->classes_page()->days_box(0);
  days->setFocus();
  days->selectAll();
  // 24 is just past the limit: the same box lets the page go with 23 further down.
  QTest::keyClicks(days, "24");
  dialog_->tabs()->setCurrentIndex(6);
  QApplication::processEvents();
  EXPECT_EQ(dialog_->tabs()->currentIndex(), 5);
  EXPECT_EQ(QApplication::focusWidget(), days);
  EXPECT_FALSE(dialog_->Apply());
  // The check comes before any page writes, so even the settings of the earlier pages are left
  // alone.
  EXPECT_TRUE(backend_.log.empty());
  days->selectAll();
  QTest::keyClicks(days, "23");
  QApplication::processEvents();  // the refusal's deferred focus
  dialog_->tabs()->setCurrentIndex(6);
  EXPECT_EQ(dialog_->tabs()->currentIndex(), 6);
}

}  // namespace
}  // namespace vx::window
