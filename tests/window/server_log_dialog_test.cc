/*
 * Drives the server log dialog through its buttons and compares the text it shows, the log file
 * and the messages raised. Most tests build the dialog directly on a viewer whose fake clock
 * stands at kClearTime; the last one opens it modally with the system clock and operates it from a
 * timer. The dialog loads the log while it is constructed, so a test writes the file before that
 * or clicks the reload button afterwards.
 */
#include "window/server_log_dialog.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "store/message_service.h"
#include "store/value_formats.h"
#include "tests/support/file_bytes.h"
#include "tests/window/qt_test_app.h"
#include "window/server_log_viewer.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ReadBytes;
using testing::WriteBytes;

// Built from local_days, so no time zone enters and the stamp reads 11:55:36 on any machine.
const DateTime kClearTime =
    local_days{year{2026} / 12 / 17} + hours{11} + minutes{55} + seconds{36};

std::string Text(const QString& text) { return text.toStdString(); }

class ServerLogDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt widgets need an application object, so this comes before any dialog is built.
    testing::QtTestApp();
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/vx-srvlog-dialog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    log_ = (root_ / "SrvLog.txt").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  ServerLogViewer Viewer() const { return ServerLogViewer(log_, clock_); }

  fs::path root_;
  std::string log_;
  FakeClock clock_{kClearTime};
  ScriptedMessageService messages_;
};

TEST_F(ServerLogDialogTest, OpensWithItsCaptionButtonsAndTheLogOfThatMoment) {
  // The byte E9 followed by a line feed is not valid UTF-8; decoding the log as UTF-8 would lose
  // the letter.
  WriteBytes(log_, "\r\nLOG ENTRY\r\nDisk \xE9\nfull\r\n");
  ServerLogDialog dialog(Viewer(), messages_);
  EXPECT_EQ(Text(dialog.windowTitle()), "Velmora Server Log");
  EXPECT_EQ(Text(dialog.reload_button()->text()), "&Reload Log");
  EXPECT_EQ(Text(dialog.clear_button()->text()), "Clear &Log");
  EXPECT_EQ(Text(dialog.close_button()->text()), "&Close");
  // Enter presses the default button when no other button has the focus, so it closes the dialog
  // and does not clear the log.
  EXPECT_TRUE(dialog.close_button()->isDefault());
  EXPECT_FALSE(dialog.reload_button()->isDefault());
  EXPECT_FALSE(dialog.clear_button()->isDefault());
  EXPECT_TRUE(dialog.log_view()->isReadOnly());
  // Every line end is a line break; an 8-bit byte shows as its Latin-1 letter.
  EXPECT_EQ(dialog.log_view()->toPlainText(),
            QString::fromUtf8("\nLOG ENTRY\nDisk \u00E9\nfull\n"));
}

TEST_F(ServerLogDialogTest, ReloadLogShowsWhatWasWrittenSinceTheLastLoad) {
  ServerLogDialog dialog(Viewer(), messages_);
  EXPECT_EQ(Text(dialog.log_view()->toPlainText()), "There Are No Errors In Log");
  WriteBytes(log_, "new entry\r\n");
  EXPECT_EQ(Text(dialog.log_view()->toPlainText()), "There Are No Errors In Log");
  dialog.reload_button()->click();
  EXPECT_EQ(Text(dialog.log_view()->toPlainText()), "new entry\n");
}

TEST_F(ServerLogDialogTest, ClearLogWritesAndShowsTheClearedLine) {
  WriteBytes(log_, "old entry\r\n");
  ServerLogDialog dialog(Viewer(), messages_);
  dialog.clear_button()->click();
  EXPECT_EQ(ReadBytes(log_), "LOG CLEARED AT: 2026-12-17 11:55:36\r\n");
  EXPECT_EQ(Text(dialog.log_view()->toPlainText()), "LOG CLEARED AT: 2026-12-17 11:55:36\n");
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(ServerLogDialogTest, AFailedClearShowsWhyAndKeepsTheOldText) {
  // A folder under the log's name makes opening it for writing fail even for root, which
  // permission bits would not do.
  fs::create_directory(log_);
  ServerLogDialog dialog(Viewer(), messages_);
  const QString before = dialog.log_view()->toPlainText();
  dialog.clear_button()->click();
  ASSERT_EQ(messages_.shown().size(), 1u);
  EXPECT_EQ(messages_.shown()[0], "Error occurred while clearing the server log!\n\nPath: " + log_ +
                                      "\n\nIs a directory");
  EXPECT_EQ(dialog.log_view()->toPlainText(), before);
}

TEST_F(ServerLogDialogTest, ShownModallyUntilCloseStampingTheSystemClocksTime) {
  std::vector<std::string> seen;
  // The zero timer fires only once an event loop runs, here the one inside the modal call below.
  // The callback must close the dialog, or that call would not return.
  QTimer::singleShot(0, [&seen] {
    auto* dialog = dynamic_cast<ServerLogDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      ADD_FAILURE() << "the log viewer is not modal";
      QApplication::activeModalWidget()->close();
      return;
    }
    seen.push_back(Text(dialog->log_view()->toPlainText()));
    dialog->clear_button()->click();
    dialog->close_button()->click();
  });
  QWidget owner;
  const SystemClock system_clock;
  ShowServerLogDialog(log_, system_clock, messages_, &owner);
  EXPECT_EQ(seen, std::vector<std::string>{"There Are No Errors In Log"});
  const std::string written = ReadBytes(log_);
  const std::string prefix = "LOG CLEARED AT: ";
  // Guards the substr arithmetic below. A full stamp gives 16 + 19 + 2 = 37 bytes, which leaves 37
  // - 16 - 2 = 19 for the date and time.
  ASSERT_GT(written.size(), prefix.size() + 2);
  EXPECT_EQ(written.substr(0, prefix.size()), prefix);
  EXPECT_EQ(written.substr(written.size() - 2), "\r\n");
  // The stamp is the system clock's time (of this second or the one before,
  // should a second have begun in between).
  const DateTime now = floor<seconds>(system_clock.Now());
  const std::string stamp = written.substr(prefix.size(), written.size() - prefix.size() - 2);
  EXPECT_TRUE(stamp == FormatGeneralDate(now) || stamp == FormatGeneralDate(now - seconds{1}))
      << stamp;
}

}  // namespace
}  // namespace vx::window
