/*
 * Drives the queue folder dialog, the about box and the splash screen with mouse clicks and key
 * presses, then checks what they show and what they leave behind in the settings, on disk and in
 * the message list. The fixture hands the dialogs a settings store plus fakes for running
 * programs, showing messages and choosing folders, so a test reads the outcome from those members.
 * A dialog that is merely shown is clicked straight from the test body. A call that blocks in a
 * modal loop needs WhenModal first, which queues the clicks for that loop to deliver.
 */
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/queue_folders.h"
#include "store/settings.h"
#include "tests/support/temp_settings_store.h"
#include "tests/window/fake_process_runner.h"
#include "tests/window/qt_test_app.h"
#include "window/about_box.h"
#include "window/about_dialog.h"
#include "window/queue_folder_dialog.h"
#include "window/splash_screen.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;

std::string Text(const QString& text) { return text.toStdString(); }
QString ToQ(const std::string& text) { return QString::fromStdString(text); }

// Acts on the modal dialog of type Dialog once its loop runs; a failure
// when none comes up, so a test never waits on a box nobody closes.
template <typename Dialog>
void WhenModal(std::function<void(Dialog&)> act, int tries_left = 200) {
  // The first look comes as soon as an event loop runs, each later one 10 ms after the one before,
  // so the last, at tries_left 0, comes about 200 * 10 ms = 2 s in. The value 200 itself marks the
  // first look, so a retry must pass a smaller number.
  QTimer::singleShot(tries_left == 200 ? 0 : 10, [act = std::move(act), tries_left] {
    // The cast gives null both when no modal widget is up and when the one that is up has another
    // type; either way the wait goes on.
    if (auto* dialog = dynamic_cast<Dialog*>(QApplication::activeModalWidget())) {
      act(*dialog);
    } else if (tries_left > 0) {
      WhenModal<Dialog>(act, tries_left - 1);
    } else {
      ADD_FAILURE() << "no modal dialog came up";
    }
  });
}

// The texts of a widget's labels, sorted.
std::vector<std::string> LabelTexts(const QWidget& widget) {
  // findChildren gives the labels of the whole tree below the widget in tree order; sorting frees
  // the tests from the order in which a dialog builds them.
  std::vector<std::string> texts;
  for (const QLabel* label : widget.findChildren<QLabel*>()) texts.push_back(Text(label->text()));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Answers Browse with the folders queued, then with "" (cancelled).
class FakeFolderChooser final : public FolderChooser {
 public:
  std::string ChooseFolder(QWidget*, std::string_view prompt, std::string_view start) override {
    // Noted before the answer is looked up, so a cancelled Browse leaves its entry too.
    asked.push_back(std::string(prompt) + "|" + std::string(start));
    if (answers.empty()) return "";
    std::string answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  std::vector<std::string> answers;
  std::vector<std::string> asked;  // "prompt|start" of each Browse
};

// gtest builds a new fixture object for each test, so recorded runs and queued answers start
// empty. The dialogs live in the test bodies and are gone before the members they were given.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs its application object before the first widget is built.
    testing::QtTestApp();
    // mkdtemp writes the final name over the X's in place, which takes a writable array rather
    // than a string literal.
    char pattern[] = "/tmp/vx-dialogs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string ServPath() const {
    // The fallback "?" is no path, so reading it back means that nothing was stored.
    return settings_.settings().ReadServerSetting(kSectionServerSettings, "ServPath", "?");
  }

  testing::TempSettingsStore settings_;
  testing::FakeProcessRunner runner_;
  ScriptedMessageService messages_;
  FakeFolderChooser chooser_;
  std::string dir_;
};

using QueueFolderDialogTest = DialogTest;

TEST_F(QueueFolderDialogTest, OpensWithTheDefaultOrTheStoredFolderAndTheShareBoxTicked) {
  QueueFolderDialog fresh(settings_.settings(), runner_, messages_, chooser_);
  EXPECT_EQ(Text(fresh.windowTitle()), "Velmora Server Queue Folder");
  EXPECT_EQ(Text(fresh.folder_box()->text()), "/var/spool/velmora");
  EXPECT_TRUE(fresh.share_box()->isChecked());
  EXPECT_EQ(Text(fresh.share_box()->text()),
            "Create \"$JQ\" Share So That Your Server Can Be Accessed Through The Network");
  // The expected texts stand in byte order, as LabelTexts sorts them: the list with the dashes
  // comes first, and a reworded label may have to move.
  EXPECT_EQ(LabelTexts(fresh),
            (std::vector<std::string>{
                "- Velmora Server Datebase\n- Reports\n- Task Files\n- Additional Files",
                "Domain Controller Must Be Available To Create This Share!!!",
                "If You Choose Not To Create This Share You Can Always Create It Later.",
                "In This Folder Will Be Stored All Tasks' Data:", "Please Select Queue Folder!"}));
  EXPECT_EQ(Text(fresh.browse_button()->text()), "Browse");
  EXPECT_EQ(Text(fresh.ok_button()->text()), "OK");
  EXPECT_EQ(Text(fresh.cancel_button()->text()), "Cancel");

  ASSERT_EQ(
      settings_.settings().SaveServerSetting(kSectionServerSettings, "ServPath", "/srv/queue/"), 0);
  QueueFolderDialog stored(settings_.settings(), runner_, messages_, chooser_);
  EXPECT_EQ(Text(stored.folder_box()->text()), "/srv/queue/");
}

TEST_F(QueueFolderDialogTest, OkWithANewFolderMakesItStoresItAndCloses) {
  // Neither new nor queue exists below dir_, so OK has to make both levels. The path is typed
  // without a slash at the end and the dialog adds one: ".../new/queue" is stored and returned as
  // ".../new/queue/".
  const std::string folder = dir_ + "/new/queue";
  QueueFolderDialog dialog(settings_.settings(), runner_, messages_, chooser_);
  dialog.show();
  dialog.folder_box()->setText(ToQ(folder));
  dialog.share_box()->setChecked(false);

  QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);

  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(ServPath(), folder + "/");
  EXPECT_EQ(dialog.chosen_folder(), folder + "/");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(runner_.runs.empty()) << "no share with the box cleared";
  EXPECT_TRUE(messages_.shown().empty());
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the hourglass is gone";
}

TEST_F(QueueFolderDialogTest, TheShareBoxDecidesWhetherNetRunsAndAFailedShareIsShown) {
  struct Case {
    const char* name;
    bool ticked;
    ProcessResult result;
    std::size_t boxes;
  };
  const Case cases[] = {
      {"cleared", false, {true, true, 0, "", ""}, 0},
      {"shared", true, {true, true, 0, "", ""}, 0},
      {"net failed", true, {true, true, 255, "usershares are disabled", ""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.runs.clear();
    runner_.result = c.result;
    // The message list grows from row to row, unlike the runs cleared above, so a row is judged by
    // the difference: 1 - 0 = 1 for the last one.
    const std::size_t boxes_before = messages_.shown().size();
    // The name becomes part of the path, so the last row also tries a folder with a space in it,
    // which must reach the program as a single argument.
    const std::string folder = dir_ + "/" + c.name;
    QueueFolderDialog dialog(settings_.settings(), runner_, messages_, chooser_);
    dialog.show();
    dialog.folder_box()->setText(ToQ(folder));
    dialog.share_box()->setChecked(c.ticked);

    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);

    ASSERT_EQ(runner_.runs.size(), c.ticked ? 1u : 0u);
    if (c.ticked) {
      EXPECT_EQ(runner_.runs[0].program, "net");
      // Just the leading arguments are compared; what follows the folder is left open. The folder
      // goes to net as it was typed, without the slash that the stored setting gets.
      EXPECT_EQ(std::vector<std::string>(runner_.runs[0].arguments.begin(),
                                         runner_.runs[0].arguments.begin() + 4),
                (std::vector<std::string>{"usershare", "add", "$JQ", folder}));
    }
    EXPECT_EQ(messages_.shown().size() - boxes_before, c.boxes);
    // The folder serves the local queue without the share.
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(ServPath(), folder + "/");
  }
}

TEST_F(QueueFolderDialogTest, AFolderThatCannotBeMadeIsRefusedAndTheDialogStaysOpen) {
  // A plain file stands where a parent folder is needed, so making the folder fails whatever
  // rights the test runs with; missing write permission would not stop root.
  std::ofstream(dir_ + "/file") << "x";
  const std::string folder = dir_ + "/file/queue";
  QueueFolderDialog dialog(settings_.settings(), runner_, messages_, chooser_);
  dialog.show();
  dialog.folder_box()->setText(ToQ(folder));
  dialog.share_box()->setChecked(false);

  QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);

  EXPECT_EQ(
      messages_.shown(),
      (std::vector<std::string>{"Cannot change queue folder.\n\nPlease choose another path."}));
  EXPECT_TRUE(dialog.isVisible());
  // The box already shows the added slash although the folder was refused, while chosen_folder
  // stays empty and no setting is written.
  EXPECT_EQ(Text(dialog.folder_box()->text()), folder + "/");
  EXPECT_EQ(dialog.chosen_folder(), "");
  EXPECT_EQ(ServPath(), "?");
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(QueueFolderDialogTest, BrowseFillsTheBoxOnlyWithAChosenFolder) {
  chooser_.answers = {"", "/data/q"};
  QueueFolderDialog dialog(settings_.settings(), runner_, messages_, chooser_);
  dialog.show();
  dialog.folder_box()->setText("/typed");

  QTest::mouseClick(dialog.browse_button(), Qt::LeftButton);
  EXPECT_EQ(Text(dialog.folder_box()->text()), "/typed") << "a cancelled browse changes nothing";
  QTest::mouseClick(dialog.browse_button(), Qt::LeftButton);
  EXPECT_EQ(Text(dialog.folder_box()->text()), "/data/q");
  // Each question starts from the text in the box at the click: "/typed" is still there the second
  // time because the cancelled Browse left it alone.
  EXPECT_EQ(chooser_.asked, (std::vector<std::string>{"Please select a folder.|/typed",
                                                      "Please select a folder.|/typed"}));
}

TEST_F(QueueFolderDialogTest, ShownModallyCancelGivesNothingAndOkTheFolder) {
  ASSERT_EQ(
      settings_.settings().SaveServerSetting(kSectionServerSettings, "ServPath", "/srv/queue/"), 0);
  chooser_.answers = {dir_ + "/browsed"};
  // Queued before the call that shows the dialog, because that call returns only when the dialog
  // has closed. Browse comes first so that Cancel has a changed box to throw away.
  WhenModal<QueueFolderDialog>([](QueueFolderDialog& dialog) {
    QTest::mouseClick(dialog.browse_button(), Qt::LeftButton);
    QTest::mouseClick(dialog.cancel_button(), Qt::LeftButton);
  });
  EXPECT_EQ(RunQueueFolderDialog(settings_.settings(), runner_, messages_, chooser_, nullptr), "");
  EXPECT_EQ(ServPath(), "/srv/queue/") << "Cancel after Browse stores nothing";
  EXPECT_FALSE(fs::exists(dir_ + "/browsed"));

  const std::string folder = dir_ + "/chosen";
  WhenModal<QueueFolderDialog>([folder](QueueFolderDialog& dialog) {
    dialog.folder_box()->setText(ToQ(folder));
    dialog.share_box()->setChecked(false);
    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
  });
  EXPECT_EQ(RunQueueFolderDialog(settings_.settings(), runner_, messages_, chooser_, nullptr),
            folder + "/");
  EXPECT_EQ(ServPath(), folder + "/");
}

TEST_F(QueueFolderDialogTest, TheSetQueueFolderEngineChoosesThroughTheDialog) {
  std::vector<std::string> calls;
  SystemClock clock;
  SystemRandom random;
  engine::ServerState state(clock, random, settings_.settings());
  // The recording callbacks take the place of work on a real queue. Where a value is returned, the
  // comma operator logs the call and then yields true, so no step reports a failure here.
  DialogQueueFolderEngine engine(
      runner_, messages_, chooser_, nullptr,
      {[&] { return calls.push_back("load"), true; },
       [&](std::string*) { return calls.push_back("lock"), true; },
       [&](std::string_view root) { return calls.push_back("check " + std::string(root)), true; },
       [&](std::string*) { return calls.push_back("move"), true; },
       [&] { calls.push_back("keep"); }, [&] { return calls.push_back("save"), true; }},
      state);

  WhenModal<QueueFolderDialog>(
      [](QueueFolderDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); });
  EXPECT_EQ(SetQueueFolder(engine, settings_.settings(), messages_), QueueFolderChange::kUnchanged);
  EXPECT_TRUE(calls.empty()) << "a cancelled dialog touches nothing";

  std::string why;
  // Called one by one to show that each method reaches its own callback and that the folder check
  // hands its argument through; two swapped callbacks would show as swapped entries in calls.
  EXPECT_TRUE(engine.LoadServPath());
  EXPECT_TRUE(engine.LockQueue(&why));
  EXPECT_TRUE(engine.CheckQueueFolders("/q/"));
  EXPECT_TRUE(engine.MoveQueue(&why));
  engine.KeepQueue();
  EXPECT_TRUE(engine.SaveQueueDatabase());
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "lock", "check /q/", "move", "keep", "save"}));
}

using AboutDialogTest = DialogTest;

TEST_F(AboutDialogTest, ShowsTheCaptionVersionAndButtons) {
  AboutDialog dialog(settings_.settings(), runner_, messages_);
  EXPECT_EQ(Text(dialog.windowTitle()), AboutCaption());
  EXPECT_EQ(Text(dialog.version_label()->text()), VersionText());
  EXPECT_EQ(Text(dialog.ok_button()->text()), "OK");
  EXPECT_EQ(Text(dialog.sys_info_button()->text()), "&System Info...");
  EXPECT_TRUE(dialog.ok_button()->isDefault());
}

// The box as shown: wide enough for its whole caption, and every text of
// it whole. The picture is left in the test's temporary folder.
TEST_F(AboutDialogTest, ThePictureHoldsTheWholeCaptionAndEveryText) {
  AboutDialog dialog(settings_.settings(), runner_, messages_);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const QImage picture = dialog.grab().toImage();
  picture.save(QString::fromStdString(::testing::TempDir() + "vx_about_box.png"));
  // grab() draws the dialog's own area without the window's title bar, so the caption is measured
  // with the font Qt keeps for the title bars of its inner windows and compared with the width of
  // the box.
  const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
  EXPECT_GE(picture.width(), title.horizontalAdvance(dialog.windowTitle()))
      << "caption \"" << Text(dialog.windowTitle()) << "\" in a box " << picture.width()
      << " pixels wide";
  const QLabel* version = dialog.version_label();
  EXPECT_TRUE(version->isVisible());
  EXPECT_GE(version->width(), version->fontMetrics().horizontalAdvance(version->text()));
  for (const QPushButton* button : {dialog.ok_button(), dialog.sys_info_button()}) {
    EXPECT_TRUE(button->isVisible());
    EXPECT_GE(button->width(), button->sizeHint().width()) << Text(button->text());
  }
  // The two separator lines of the box's layout.
  for (const char* line : {"Line1", "Line2"}) {
    // The lines are found by object name, so renaming them in the dialog fails this test.
    const QFrame* shown = dialog.findChild<QFrame*>(line);
    ASSERT_NE(shown, nullptr) << line;
    EXPECT_TRUE(shown->isVisible()) << line;
    EXPECT_GE(shown->width(), version->width()) << line;
  }
}

TEST_F(AboutDialogTest, EnterAndEscCloseTheBox) {
  // Return is the main key and Enter the one on the number pad; Qt tells them apart, so both are
  // tried. Each key gets a new dialog, as the one before is already closed.
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    SCOPED_TRACE(key);
    AboutDialog dialog(settings_.settings(), runner_, messages_);
    dialog.show();
    QTest::keyClick(&dialog, key);
    EXPECT_FALSE(dialog.isVisible());
  }
  // Help > About returns once the box is closed.
  WhenModal<AboutDialog>([](AboutDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); });
  ShowAboutBox(settings_.settings(), runner_, messages_, nullptr);
}

TEST_F(AboutDialogTest, SystemInfoStartsTheProgramOrSaysItIsUnavailable) {
  const std::string program = dir_ + "/sysinfo";
  std::ofstream(program) << "#!/bin/true\n";
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  AboutDialog dialog(settings_.settings(), runner_, messages_);
  dialog.show();

  // The path is stored after the dialog was built, so it has to be read at the click; the same
  // dialog then meets the second value below.
  ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, "SysInfoPath", program),
            0);
  QTest::mouseClick(dialog.sys_info_button(), Qt::LeftButton);
  ASSERT_EQ(runner_.starts.size(), 1u);
  EXPECT_EQ(runner_.starts[0].program, program);
  EXPECT_TRUE(messages_.shown().empty());

  // The folder made by mkdtemp exists and its owner may execute it, so this checks that the dialog
  // asks more of the path than that.
  ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, "SysInfoPath", dir_), 0);
  QTest::mouseClick(dialog.sys_info_button(), Qt::LeftButton);
  EXPECT_EQ(runner_.starts.size(), 1u) << "a folder is never started";
  EXPECT_EQ(messages_.shown(), (std::vector<std::string>{SysInfoUnavailableText(dir_)}));
  EXPECT_TRUE(dialog.isVisible()) << "the box stays open";
}

TEST(SplashScreenTest, ShowsTheVersionAndTheProgressText) {
  // There is no fixture here to start Qt, so the test does it before building the splash screen.
  testing::QtTestApp();
  SplashScreen splash;
  splash.show();
  EXPECT_EQ(splash.size(), QSize(SplashScreen::kWidth, SplashScreen::kHeight));
  EXPECT_EQ(Text(splash.version_label()->text()), VersionText());
  EXPECT_EQ(splash.status_text(), "Loading Application...");
  splash.SetStatusText("Loading Tree...");
  EXPECT_EQ(splash.status_text(), "Loading Tree...");
}

}  // namespace
}  // namespace vx::window
