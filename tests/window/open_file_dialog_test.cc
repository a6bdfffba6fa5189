/*
 * Tests the way from a file question to its answer at three levels. NameFilters turns
 * NUL-separated pairs into Qt filter strings, OpenFileDialog builds a request and remembers the
 * folder of the last choice, and ChooseWithQtDialog runs a real modal dialog. The first two need
 * no window, because FakeChooser answers in place of the desktop. The Qt call blocks until its
 * dialog closes, so those tests queue their reactions with WhenModal before making it.
 */
#include "window/open_file_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/window/qt_test_app.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;

TEST(NameFiltersTest, TurnsDisplayAndPatternPairsIntoQtFilters) {
  using Filters = std::vector<std::string>;
  // The length is given because a view made from a bare literal would end at the first NUL: 22
  // characters of text, one NUL and 5 of pattern make 28. The text already shows its pattern in
  // parentheses, so it is not added again.
  EXPECT_EQ(NameFilters(std::string_view("Trouble Ticket (*.txt)\0*.txt", 28)),
            Filters{"Trouble Ticket (*.txt)"});
  // Here the 25 characters include a closing NUL, which must not yield an empty third filter. The
  // semicolon between patterns becomes a space.
  EXPECT_EQ(NameFilters(std::string_view("Text\0*.txt;*.log\0All\0*.*\0", 25)),
            (Filters{"Text (*.txt *.log)", "All (*.*)"}));
  EXPECT_EQ(NameFilters(""), Filters{});
}

// Answers each question with the next path queued ("" cancels) and keeps
// every request.
class FakeChooser {
 public:
  // The returned function keeps a pointer to this object, so the fake must outlive the dialog
  // using it; the tests declare it first. Once the queued answers run out, each further question
  // counts as cancelled.
  FileChooser AsChooser() {
    return [this](QWidget*, const FileRequest& request) {
      requests.push_back(request);
      std::string answer = answers.empty() ? "" : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return answer;
    };
  }
  std::vector<std::string> answers;
  std::vector<FileRequest> requests;
};

TEST(OpenFileDialogTest, OpensInTheFolderOfTheLastFileChosen) {
  FakeChooser chooser;
  chooser.answers = {"/srv/tickets/one.txt", "", "/top.txt"};
  OpenFileDialog dialog(chooser.AsChooser());
  // Choosing a file in another folder must not move the process's working directory, which is
  // compared at the end.
  const fs::path cwd = fs::current_path();

  EXPECT_EQ(dialog.Show("Pick", "Text\0*.txt", 0, false, nullptr), "/srv/tickets/one.txt");
  EXPECT_EQ(dialog.remembered_folder(), "/srv/tickets");
  // A cancel answers "" and keeps the folder.
  EXPECT_EQ(dialog.Show("Pick", "Text\0*.txt", 0, false, nullptr), "");
  EXPECT_EQ(dialog.remembered_folder(), "/srv/tickets");
  EXPECT_EQ(dialog.Show("Pick", "Text\0*.txt", 0, false, nullptr), "/top.txt");
  EXPECT_EQ(dialog.remembered_folder(), "/");

  // Each request shows the folder as it stood before that question was answered. The "/" learned
  // from the third answer would therefore appear only in a fourth request.
  ASSERT_EQ(chooser.requests.size(), 3u);
  EXPECT_EQ(chooser.requests[0].start_folder, "");  // the desktop's default the first time
  EXPECT_EQ(chooser.requests[1].start_folder, "/srv/tickets");
  EXPECT_EQ(chooser.requests[2].start_folder, "/srv/tickets");
  EXPECT_EQ(fs::current_path(), cwd);
}

TEST(OpenFileDialogTest, BareNameIsRememberedAsTheCurrentFolder) {
  FakeChooser chooser;
  chooser.answers = {"ticket.txt", ""};
  OpenFileDialog dialog(chooser.AsChooser());
  dialog.Show("Pick", "Text\0*.txt", 0, false, nullptr);
  dialog.Show("Pick", "Text\0*.txt", 0, false, nullptr);
  ASSERT_EQ(chooser.requests.size(), 2u);
  // A name without a folder part is remembered as ".", because an empty start folder already means
  // that nothing has been chosen yet.
  EXPECT_EQ(chooser.requests[1].start_folder, ".");
}

TEST(OpenFileDialogTest, AsksThroughItsChooserAndRemembersAcrossCalls) {
  FakeChooser chooser;
  chooser.answers = {"/srv/tickets/one.txt", ""};
  OpenFileDialog dialog(chooser.AsChooser());
  const std::string first = dialog.Show("Pick", "Text\0*.txt", 0, false, nullptr);
  const std::string second = dialog.Show("Pick", "Text\0*.txt", 0, false, nullptr);
  EXPECT_EQ(first, "/srv/tickets/one.txt");
  EXPECT_EQ(second, "");
  ASSERT_EQ(chooser.requests.size(), 2u);
  EXPECT_EQ(chooser.requests[1].start_folder, "/srv/tickets");
}

TEST(OpenFileDialogTest, PassesTitleFiltersAndMode) {
  FakeChooser chooser;
  OpenFileDialog dialog(chooser.AsChooser());
  const std::string_view filter("Text\0*.txt\0All\0*\0", 17);
  // Show counts filters from one and the request counts from zero: 2 becomes 1, while 0 and the
  // out-of-range 3 both become 0. No answers are queued, so all three questions are cancelled.
  dialog.Show("Save it", filter, 0, false, nullptr);
  dialog.Show("Open it", filter, 2, true, nullptr);
  dialog.Show("Open it", filter, 3, true, nullptr);  // past the last: the first
  ASSERT_EQ(chooser.requests.size(), 3u);
  EXPECT_EQ(chooser.requests[0].title, "Save it");
  EXPECT_EQ(chooser.requests[0].name_filters,
            (std::vector<std::string>{"Text (*.txt)", "All (*)"}));
  EXPECT_EQ(chooser.requests[0].selected_filter, 0u);
  EXPECT_FALSE(chooser.requests[0].must_exist);
  EXPECT_EQ(chooser.requests[1].selected_filter, 1u);
  EXPECT_TRUE(chooser.requests[1].must_exist);
  EXPECT_EQ(chooser.requests[2].selected_filter, 0u);
}

// Acts on the modal widget of type Widget once a loop runs; a failure when
// none comes up, so a test never waits on a dialog nobody closes.
template <typename Widget>
void WhenModal(std::function<void(Widget&)> act, int tries_left = 200) {
  // The timer fires inside the dialog's own event loop, while the caller is still blocked. Each
  // miss arms a new timer with one try fewer, so 201 looks 10 ms apart give up after roughly two
  // seconds.
  QTimer::singleShot(10, [act = std::move(act), tries_left] {
    // A modal window of another type counts as a miss, so a handler can wait for a message box
    // while the file dialog is still on top.
    if (auto* widget = dynamic_cast<Widget*>(QApplication::activeModalWidget())) {
      act(*widget);
    } else if (tries_left > 0) {
      WhenModal<Widget>(act, tries_left - 1);
    } else {
      ADD_FAILURE() << "no modal dialog came up";
    }
  });
}

class QtFileDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::QtTestApp();
    char pattern[] = "/tmp/vx-filedialog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  FileRequest SaveRequest() const {
    FileRequest request;
    request.title = "Save the ticket";
    request.name_filters = {"Trouble Ticket (*.txt)"};
    request.start_folder = folder_.string();
    return request;
  }

  fs::path folder_;
};

TEST_F(QtFileDialogTest, SaveDialogStartsInTheFolderAndGivesTheChosenPath) {
  const fs::path cwd = fs::current_path();
  const std::string wanted = (folder_ / "new.txt").string();
  WhenModal<QFileDialog>([&](QFileDialog& dialog) {
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Save the ticket");
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog.directory().absolutePath().toStdString(), folder_.string());
    EXPECT_EQ(dialog.selectedNameFilter().toStdString(), "Trouble Ticket (*.txt)");
    dialog.selectFile(QString::fromStdString(wanted));
    // QFileDialog makes accept protected while QDialog has it public. The cast gets past that, and
    // the virtual call still runs the file dialog's own version.
    static_cast<QDialog&>(dialog).accept();  // as the Save button does
  });
  EXPECT_EQ(ChooseWithQtDialog(nullptr, SaveRequest()), wanted);
  EXPECT_EQ(fs::current_path(), cwd);
}

TEST_F(QtFileDialogTest, SaveDialogAsksBeforeAnExistingFileIsTaken) {
  const fs::path existing = folder_ / "old.txt";
  std::ofstream(existing) << "old";
  // The empty answer alone would prove nothing, since the reject below gives it anyway; this flag
  // shows that the question really came up.
  bool asked = false;
  WhenModal<QFileDialog>([&](QFileDialog& dialog) {
    // Must be queued before accept, which does not return until the message box has been answered.
    WhenModal<QMessageBox>([&](QMessageBox& box) {
      asked = true;
      ASSERT_NE(box.button(QMessageBox::No), nullptr);
      box.button(QMessageBox::No)->click();  // keep the old file
    });
    dialog.selectFile(QString::fromStdString(existing.string()));
    static_cast<QDialog&>(dialog).accept();  // as the Save button does
    // Refused: the dialog stays open until cancelled.
    EXPECT_TRUE(dialog.isVisible());
    // Ends the dialog's loop; without it ChooseWithQtDialog would not return.
    dialog.reject();
  });
  EXPECT_EQ(ChooseWithQtDialog(nullptr, SaveRequest()), "");
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace vx::window
