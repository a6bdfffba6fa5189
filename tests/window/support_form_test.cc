/*
 * Drives the support form through its widgets and checks the ticket it sends to the clipboard or
 * to a file. The fixture builds the form on a temporary settings store, a recorder in place of
 * message boxes and a file dialog answered from chooser_answers_, so nothing waits for an
 * operator. Fill gives answers that pass the checks; a test then clicks a button and compares
 * boxes_, requests_, the clipboard or the file with what is expected. Tests that send Tab or Enter
 * call ShowActive first, so that the focus is real.
 */
#include "window/support_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "store/settings.h"
#include "tests/support/temp_settings_store.h"
#include "tests/window/qt_test_app.h"
#include "tests/window/recording_boxes.h"
#include "window/open_file_dialog.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;

// The ticket of the answers the fixture's Fill() gives.
constexpr char kFilledTicket[] =
    "help@desk\r\n>> Velmora Trouble Ticket <<\r\nops@example.org\r\nVelmora Server\r\n"
    "Hardware:\r\nServers: 0, 0, \r\nWorkstations: 3, 0, XP-98\r\n"
    "The queue stops\r\nafter every restart.\r\n<< Velmora Trouble Ticket >>";

class SupportFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::QtTestApp();
    // Saved before the form is built, so the address is there whenever the form asks for it.
    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, kSupportAddressSetting,
                                                     "help@desk"),
              0);
    // A writable array, since mkdtemp puts the real name over the X characters in place.
    char pattern[] = "/tmp/vx-support-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    form_ = std::make_unique<SupportForm>(settings_.settings(), boxes_, file_dialog_);
  }
  void TearDown() override {
    form_.reset();
    fs::remove_all(folder_);
  }

  // Shows the form as the active window, so that keys move the focus.
  void ShowActive() {
    form_->show();
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  }

  // A complete questionnaire, typed as an operator would.
  void Fill() {
    form_->email_box()->setText("ops@example.org");
    QLineEdit* count = form_->count_box(kExistingWorkstations);
    // The box opens with 0, so its text is selected for the typed 3 to replace it; otherwise the
    // digits would join.
    count->selectAll();
    QTest::keyClicks(count, "3x!");  // only digits go in
    // Index 1 is XP and index 4 is 98 in the workstation row, which gives XP-98 in the ticket.
    form_->workstation_system(1)->setChecked(true);
    form_->workstation_system(4)->setChecked(true);
    form_->description_box()->setPlainText("The queue stops\nafter every restart.");
  }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  testing::TempSettingsStore settings_;
  RecordingBoxes boxes_;
  // Only the first entry is ever used and it is not taken out, so a second press of the button
  // gets the same answer. With no entry the chooser returns an empty string, which stands for a
  // cancelled dialog.
  std::vector<std::string> chooser_answers_;
  std::vector<FileRequest> requests_;
  OpenFileDialog file_dialog_{[this](QWidget*, const FileRequest& request) {
    requests_.push_back(request);
    return chooser_answers_.empty() ? std::string() : chooser_answers_.front();
  }};
  fs::path folder_;
  std::unique_ptr<SupportForm> form_;
};

TEST_F(SupportFormTest, OpensWithTheInitialAnswersAndTheListedControls) {
  EXPECT_EQ(form_->windowTitle().toStdString(), "Velmora Support");
  // The letter is compared with bare line feeds here, as toPlainText gives line breaks back in
  // that form.
  EXPECT_TRUE(form_->welcome_box()->toPlainText().startsWith("Dear Velmora customer,\n\nWe are"));
  EXPECT_EQ(form_->email_box()->text(), "");
  EXPECT_EQ(form_->email_box()->maxLength(), 500);
  const char* server_captions[] = {"2000", "XP", "NT 4.0", "2003", "Other"};
  const char* workstation_captions[] = {"2000", "XP", "NT 4.0", "Me", "98", "Other"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(form_->server_system(i)->text(), server_captions[i]);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(form_->workstation_system(i)->text(), workstation_captions[i]);
  }
  const SupportAnswers answers = form_->Answers();
  EXPECT_EQ(answers.counts, (std::array<std::string, 4>{"0", "0", "0", "0"}));
  EXPECT_EQ(answers.server_systems, (std::array<bool, 5>{}));
  EXPECT_EQ(answers.workstation_systems, (std::array<bool, 6>{}));
  EXPECT_EQ(answers.description, "");
  EXPECT_EQ(form_->count_box(kPlannedServers)->maxLength(), 4);
  EXPECT_EQ(form_->clipboard_button()->text(), "Send Trouble Ticket To Clipboard");
  EXPECT_EQ(form_->file_button()->text(), "Copy Trouble Ticket To File");
  EXPECT_EQ(form_->close_button()->text(), "Close");
}

TEST_F(SupportFormTest, CountBoxLeftEmptyBecomesZero) {
  QLineEdit* box = form_->count_box(kPlannedServers);
  box->clear();
  QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
  // The event is sent by hand and handled before sendEvent returns, so no shown window is needed
  // for the box to see itself left.
  QApplication::sendEvent(box, &leave);
  EXPECT_EQ(box->text(), "0");
}

TEST_F(SupportFormTest, EnteringACountBoxSelectsItsWholeText) {
  ShowActive();
  QLineEdit* box = form_->count_box(kPlannedWorkstations);
  box->setText("123");
  // The cursor is put inside the text with nothing selected, so the full selection can only come
  // from entering the box.
  box->setCursorPosition(1);
  box->setFocus(Qt::MouseFocusReason);
  QTest::qWait(0);  // the selection follows the click that brought the focus
  EXPECT_EQ(box->selectedText(), "123");
}

TEST_F(SupportFormTest, TabGoesThroughTheQuestionsInOrder) {
  ShowActive();
  std::vector<QWidget*> expected = {form_->email_box()};
  for (const CountBox box :
       {kExistingServers, kPlannedServers, kExistingWorkstations, kPlannedWorkstations}) {
    expected.push_back(form_->count_box(box));
  }
  for (int i = 0; i < 5; ++i) expected.push_back(form_->server_system(i));
  for (int i = 0; i < 6; ++i) expected.push_back(form_->workstation_system(i));
  expected.insert(expected.end(), {form_->description_box(), form_->clipboard_button(),
                                   form_->file_button(), form_->close_button()});
  form_->email_box()->setFocus();
  for (std::size_t i = 1; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The key goes to whatever has the focus now, so one wrong stop can throw off the stops after
    // it; the trace gives the index of each.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected[i]);
  }
  EXPECT_EQ(form_->description_box()->toPlainText(), "");  // Tab typed no tab
}

TEST_F(SupportFormTest, EnterInABoxPressesNoButton) {
  ShowActive();
  // With complete answers a pressed ticket button would show a box or change the clipboard, so the
  // checks below would notice it.
  Fill();
  QGuiApplication::clipboard()->setText("before");
  for (QWidget* box :
       std::initializer_list<QWidget*>{form_->email_box(), form_->count_box(kExistingServers)}) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClick(box, Qt::Key_Enter);
  }
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_TRUE(form_->isVisible());
}

TEST_F(SupportFormTest, DescriptionKeepsAtMost65535CharactersCountingLineBreaksTwice) {
  QPlainTextEdit* box = form_->description_box();
  // The break would bring the count to 65534 + 2 = 65536. It is left out, and so is the b behind
  // it, although the b alone would fit: the text is cut at the first character that does not fit.
  box->setPlainText(QString(65534, 'a') + "\nb");
  EXPECT_EQ(box->toPlainText(), QString(65534, 'a'));
}

TEST_F(SupportFormTest, TextAddedToAFullDescriptionLosesItsOwnEndNotTheTail) {
  QPlainTextEdit* box = form_->description_box();
  const QString full = QString(32000, 'a') + "\n" + QString(33533, 'z');  // 65535 with CR LF
  box->setPlainText(full);
  ASSERT_EQ(box->toPlainText(), full);
  QTextCursor cursor = box->textCursor();
  cursor.setPosition(10);
  box->setTextCursor(cursor);
  // No room is free, so both characters are refused and the cursor stays at 10.
  box->insertPlainText("XY");  // as a paste does
  EXPECT_EQ(box->toPlainText(), full);
  EXPECT_EQ(box->textCursor().position(), 10);

  // Room for one: the first added character stays, the tail too.
  cursor.setPosition(32000);
  cursor.deleteChar();  // the line break: two characters free
  box->setTextCursor(cursor);
  // 32000 + 33533 = 65533, so X and Y bring the text to the limit of 65535 and Z is refused. The
  // cursor ends behind Y, at 32002.
  QTest::keyClicks(box, "XYZ");
  EXPECT_EQ(box->toPlainText(), QString(32000, 'a') + "XY" + QString(33533, 'z'));
  EXPECT_EQ(box->textCursor().position(), 32002);

  // Room for one, but a line break takes two.
  QTest::keyClick(box, Qt::Key_Backspace);
  // Backspace took the Y and left one character free, so the break, which counts two, is refused.
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_EQ(box->toPlainText(), QString(32000, 'a') + "X" + QString(33533, 'z'));
  // A paste takes what fits; the rest of it never goes in, so undo steps
  // back through what did.
  QGuiApplication::clipboard()->setText("PQ");
  // P fills the last free place and Q is dropped. A single undo must then take out P alone,
  // without bringing Q up on the way.
  box->paste();
  EXPECT_EQ(box->toPlainText(), QString(32000, 'a') + "XP" + QString(33533, 'z'));
  box->undo();
  EXPECT_EQ(box->toPlainText(), QString(32000, 'a') + "X" + QString(33533, 'z'));
}

TEST_F(SupportFormTest, ClipboardButtonPutsTheTicketOnTheClipboard) {
  Fill();
  QGuiApplication::clipboard()->setText("before");
  form_->clipboard_button()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kFilledTicket);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0],
            "Your Trouble Ticket has been sent to clipboard.\n\n"
            "Please do not change it and leave it as it is.\n\n"
            "Paste it to your e-mail message and send it to help@desk.\n"
            "The destination e-mail address is also in the first line of Trouble Ticket.");
  EXPECT_EQ(boxes_.icons[0], MessageIcon::kInformation);
  // The form remembers its focus child even while hidden, so this works without ShowActive.
  EXPECT_EQ(form_->focusWidget(), form_->close_button());
}

TEST_F(SupportFormTest, RefusalShowsItsMessageMovesTheFocusAndLeavesTheClipboard) {
  QGuiApplication::clipboard()->setText("before");
  form_->clipboard_button()->click();
  form_->email_box()->setText("ops@example.org");
  form_->count_box(kExistingWorkstations)->setText("3");
  // The first click, on an empty form, stops at the e-mail; this one gets past the e-mail and the
  // counts and stops at the missing system. requests_ stays empty because the checks run before a
  // file is asked for.
  form_->file_button()->click();
  EXPECT_EQ(boxes_.shown, (std::vector<std::string>{
                              "Please enter your e-mail where do you want to recive our reply.",
                              "You have to enter at least one operating system."}));
  EXPECT_EQ(boxes_.icons,
            (std::vector<MessageIcon>{MessageIcon::kExclamation, MessageIcon::kExclamation}));
  EXPECT_EQ(form_->focusWidget(), form_->workstation_system(0));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_TRUE(requests_.empty());
}

TEST_F(SupportFormTest, FileButtonWritesTheChosenFile) {
  Fill();
  const fs::path path = folder_ / "ticket.txt";
  std::ofstream(path) << "an older and much longer ticket that must go";
  chooser_answers_ = {path.string()};
  form_->file_button()->click();
  // The file gets a final CR LF that the clipboard text does not have.
  EXPECT_EQ(Read(path), std::string(kFilledTicket) + "\r\n");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0],
            "Your Trouble Ticket has been copied to file: " + path.string() +
                ".\n\nPlease do not change it and leave it as it is.\n\n"
                "Attach it to your e-mail message and send it to help@desk.\n"
                "The destination e-mail address is also in the first line of Trouble Ticket.");
  EXPECT_EQ(boxes_.icons[0], MessageIcon::kInformation);
  EXPECT_EQ(form_->focusWidget(), form_->close_button());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].title, "Please select file name for your Trouble Ticket file");
  EXPECT_EQ(requests_[0].name_filters, std::vector<std::string>{"Trouble Ticket (*.txt)"});
  EXPECT_FALSE(requests_[0].must_exist);
  // The next question opens where this file went.
  form_->file_button()->click();
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1].start_folder, folder_.string());
}

TEST_F(SupportFormTest, CancelledFileDialogShowsNothing) {
  Fill();
  // The answers are complete, so the press gets through the checks and asks for a file; the empty
  // answer then ends it without a message.
  form_->file_button()->click();
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_TRUE(fs::is_empty(folder_));
}

}  // namespace
}  // namespace vx::window
