// The options dialog, the task properties window and Set Queue Folder
// against a real queue server in this process (offscreen): the server's own
// timers tick, the real runner runs the steps as the test account, and what
// the operator changes through the window's menus reaches the engine at its
// next tick; the splash and the about box show what the server reports. The
// server can be stopped and started again over its queue.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QLineEdit>
#include <QMessageBox>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTextBrowser>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/queue_folders.h"
#include "engine/queue_server.h"
#include "engine/runner_process.h"
#include "store/resource_classes.h"
#include "store/settings.h"
#include "tests/e2e/e2e_probes.h"
#include "tests/e2e/e2e_task_file.h"
#include "tests/e2e/queue_snapshot.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_settings_store.h"
#include "tests/support/test_account.h"
#include "tests/window/qt_test_app.h"
#include "window/classes_page_widget.h"
#include "window/settings_pages.h"
#include "window/up_down_edit.h"
#include "window/list_table_model.h"
#include "window/main_window.h"
#include "window/about_dialog.h"
#include "window/options_dialog.h"
#include "window/queue_folder_dialog.h"
#include "window/qt_host.h"
#include "window/server_window.h"
#include "window/splash_screen.h"
#include "window/task_properties.h"
#include "window/task_properties_window.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;
using e2e::TaskSpec;

// Every engine timer ticks this often here.
constexpr std::chrono::milliseconds kTick{100};
// How long a wait may take: a PAM logon and a sanitizer build on a busy
// machine fit in it comfortably.
constexpr int kDeadlineMs = 30000;
// Class B sits at this index of the class table; the Classes page at this
// index of the options dialog's tabs.
constexpr int kClassB = 1;
constexpr int kClassesPage = 5;

// Plays the operator at a modal dialog: polls the event loop of whatever
// exec() runs, acts once on the first dialog of type D, and closes any
// message box that opens (noting its text) and the dialog itself should it
// stay open, so that a failing test cannot hang in a nested event loop.
template <typename D>
class ModalHand {
 public:
  explicit ModalHand(std::function<void(D&)> act) : act_(std::move(act)) {
    timer_.setInterval(50);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

  bool acted() const { return acted_; }
  // The texts of the message boxes that were closed.
  const std::vector<std::string>& boxes() const { return boxes_; }
  // True when the dialog was still open long after the act and was closed.
  bool forced_closed() const { return forced_closed_; }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes_.push_back(box->text().toStdString());
      box->done(QMessageBox::Ok);
      return;
    }
    auto* dialog = qobject_cast<D*>(modal);
    if (dialog == nullptr) return;
    if (!acted_) {
      acted_ = true;
      act_(*dialog);
    } else if (++polls_after_act_ > 100) {
      forced_closed_ = true;
      dialog->reject();
    }
  }

  std::function<void(D&)> act_;
  QTimer timer_;
  bool acted_ = false;
  int polls_after_act_ = 0;
  bool forced_closed_ = false;
  std::vector<std::string> boxes_;
};

// Clicks the button from the dialog's own event loop, not from inside the
// hand's timer: a box that the click opens then still gets closed.
void ClickLater(QAbstractButton* button) {
  QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
}

// The date and time of a moment, as the pickers hold them.
QDateTime ToQt(DateTime when) {
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{when - day};
  return QDateTime(
      QDate(static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
            static_cast<int>(unsigned(date.day()))),
      QTime(static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count())));
}

// A real queue server over a temporary queue and settings store, hosted as
// the server program hosts it, with its window.
class OptionsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = vx::testing::LogonTestsUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    vx::testing::QtTestApp();
    test_uid_ = ::getpwnam(vx::testing::kTestUser)->pw_uid;
    char pattern[] = "/tmp/vx-options-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    top_ = pattern;
    // Steps run as the test account: they pass through here to their run
    // folders and write their pids into the shared folder.
    ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
    queue_ = top_ + "/queue/";
    shared_ = top_ + "/shared/";
    fs::create_directory(queue_);
    fs::create_directory(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);
    saved_cwd_ = fs::current_path();
    fs::current_path(top_);
    // Apply writes the start-at-logon entry: into this test's folder, not
    // the account's own.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) saved_xdg_ = xdg;
    ::setenv("XDG_CONFIG_HOME", (top_ + "/config").c_str(), 1);
    xdg_replaced_ = true;

    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, "ServPath", queue_),
              0);
    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, "StartQ", "1"), 0);
    StartServer();
  }

  void TearDown() override {
    StopServer();
    KillLeftoverSteps();
    if (!saved_cwd_.empty()) fs::current_path(saved_cwd_);
    if (xdg_replaced_ && saved_xdg_) {
      ::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
    } else if (xdg_replaced_) {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    engine::SetQueueRoot(state_, "");
    if (!top_.empty()) fs::remove_all(top_);
  }

  // Starts the server, its host and its window over the settings: the
  // queue folder they name and the queue database saved there.
  void StartServer() {
    host_ = std::make_unique<QtEngineHost>(clock_, state_.log, kTick);
    engine::QueueServerOptions options;
    options.launch.path = VXJOB_PATH;
    options.launch.environment = {"PATH=" + std::string(engine::kRunnerSearchPath),
                                  "VX_REGISTRY_ROOT=" + settings_.root()};
    server_ = std::make_unique<engine::QueueServer>(*host_, state_, options);
    views_ = std::make_unique<QueueViews>(server_->tables());
    views_->BuildColumns();
    host_->KeepViews(views_.get());
    window_ = std::make_unique<ServerWindow>(*server_, *views_, *host_, [] { return true; });
    if (before_start_up_) before_start_up_();
    ASSERT_EQ(server_->StartUp(), engine::StartUpResult::kReady);
    // Class B limits nothing until the operator gives it a limit (its
    // default one CPU second would cancel any step at once).
    state_.classes.table[kClassB].cpu_seconds = 0;
    ComputeClassUnits(state_.classes);
    host_->Attach(server_.get());
    ASSERT_TRUE(server_->QueueStarted());
  }

  // Ends the server as a stop of the system does, in the server program's
  // order: window, views, server, host.
  void StopServer() {
    if (server_) {
      // Whatever still runs is stopped; a question would answer itself.
      (void)server_->QueryUnload(engine::UnloadMode::kSystem);
      for (auto timer : {engine::EngineTimer::kDispatch, engine::EngineTimer::kMonitor,
                         engine::EngineTimer::kInputScan}) {
        host_->SetTimerEnabled(timer, false);
      }
      server_->EndRunners();
    }
    window_.reset();
    views_.reset();
    server_.reset();
    host_.reset();
  }

  // Drops the task's file into $InQ as a client does: written under a dot
  // name, owned by the test account, old enough to be taken at once.
  void Drop(const TaskSpec& spec) {
    const std::string temp = queue_ + "$InQ/." + spec.name + ".part";
    vx::testing::WriteBytes(temp, e2e::TaskFileText(spec));
    ASSERT_EQ(::chown(temp.c_str(), test_uid_, static_cast<gid_t>(-1)), 0);
    const time_t when = ::time(nullptr) - 3;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::rename(temp.c_str(), (queue_ + "$InQ/" + spec.name + ".vxf").c_str()), 0);
  }

  // The key of the one task of that name; "" while there is none.
  std::string KeyOf(const std::string& name) {
    const VxList& tasks = server_->tables().TaskTable();
    for (int n = 1; n <= tasks.RowCount(); ++n) {
      const std::string_view key = tasks.RowKeyAt(n);
      if (tasks.RowText(key) == name) return std::string(key);
    }
    return {};
  }
  std::string Cell(const std::string& key, const std::string& column) {
    return server_->tables().GetListValue(ListSelector::kTaskTable, key, column);
  }
  std::string Status(const std::string& key) { return Cell(key, "Status"); }

  // Lets the server tick until the task of that name is in the queue; its key.
  std::string WaitForTask(const std::string& name) {
    std::string key;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(key = KeyOf(name)).empty(); }, kDeadlineMs))
        << "task " << name << " never reached the queue";
    return key;
  }
  // Lets the server tick until the task's status starts with prefix.
  bool WaitForStatus(const std::string& key, const std::string& prefix, int deadline_ms) {
    const bool reached =
        QTest::qWaitFor([&] { return Status(key).starts_with(prefix); }, deadline_ms);
    EXPECT_TRUE(reached) << "waited for \"" << prefix << "\", status \"" << Status(key) << "\"";
    return reached;
  }

  // A step that writes its pid into the shared file and then sleeps.
  std::string PidThenSleep(const std::string& file, int seconds) const {
    return e2e::Shell("echo $$ >> " + shared_ + file + "; exec sleep " + std::to_string(seconds));
  }

  // Runs the menu item as the operator picks it.
  void TriggerMenu(const char* item_name) {
    auto* action = window_->main_window().findChild<QAction*>(item_name);
    ASSERT_NE(action, nullptr) << item_name;
    ASSERT_TRUE(action->isEnabled()) << item_name;
    action->trigger();
  }

  // What Task > Properties shows for the task under Report and under Task
  // Diagnostic, the task chosen in the list as the operator chooses it.
  struct ShownFiles {
    std::string report;
    std::string diagnostic;
  };
  ShownFiles ShownInProperties(const std::string& key) {
    window_->RefreshQueueView();
    const int row = window_->main_window().taskModel().RowOf(key);
    EXPECT_GE(row, 0) << key;
    window_->main_window().taskList()->selectRow(row);
    ShownFiles shown;
    ModalHand<TaskPropertiesWindow> hand([&](TaskPropertiesWindow& properties) {
      properties.toolbar()->findChild<QAction*>("Report")->trigger();
      shown.report = properties.model().viewer_text();
      properties.toolbar()->findChild<QAction*>("Diag")->trigger();
      shown.diagnostic = properties.model().viewer_text();
      ClickLater(properties.cancel_button());
    });
    TriggerMenu("mnuViewStepWin");
    EXPECT_TRUE(hand.acted()) << "the properties window did not open";
    EXPECT_FALSE(hand.forced_closed()) << "Cancel did not close the properties window";
    return shown;
  }

  // Steps a failed test left running, still of the test account.
  void KillLeftoverSteps() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(shared_, error)) {
      for (const std::string& line : e2e::LinesOf(entry.path().string())) {
        const pid_t pid = static_cast<pid_t>(std::atoi(line.c_str()));
        struct stat process {};
        if (pid > 0 && !e2e::ProcessGone(pid) &&
            ::stat(("/proc/" + std::to_string(pid)).c_str(), &process) == 0 &&
            process.st_uid == test_uid_) {
          ::kill(pid, SIGKILL);
        }
      }
    }
  }

  vx::testing::TempSettingsStore settings_;
  std::string top_;
  std::string queue_;   // ends with "/"
  std::string shared_;  // ends with "/"; writable by the steps
  fs::path saved_cwd_;
  bool xdg_replaced_ = false;
  std::optional<std::string> saved_xdg_;
  SystemClock clock_;  // the server's, its host's and its calendar's
  SystemRandom random_;
  engine::ServerState state_{clock_, random_, settings_.settings()};
  uid_t test_uid_ = 0;
  std::unique_ptr<QtEngineHost> host_;
  std::unique_ptr<engine::QueueServer> server_;
  std::unique_ptr<QueueViews> views_;
  std::unique_ptr<ServerWindow> window_;
  // Runs once the window is built, before the server starts; none when empty.
  std::function<void()> before_start_up_;
};

TEST_F(OptionsEngineTest, ClassRunningTimeAppliedInTheDialogCancelsARunningTask) {
  Drop({.name = "Sleeper", .commands = {PidThenSleep("sleeper.pid", 60)}, .task_class = "B"});
  const std::string key = WaitForTask("Sleeper");
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(WaitForStatus(key, "Running", kDeadlineMs));
  ASSERT_EQ(state_.classes.table[kClassB].max_run_seconds, 0);

  // One running task more allowed; then the Classes page, class B chosen by
  // key, no days and 0:00:03, OK.
  const std::int32_t limit_before = server_->slots().max_run_jobs();
  int page_shown = -1;
  std::string status_at_ok;
  ModalHand<OptionsDialog> hand([&](OptionsDialog& dialog) {
    dialog.settings_pages().run_limit()->down()->click();
    dialog.tabs()->setCurrentIndex(kClassesPage);
    page_shown = dialog.tabs()->currentIndex();
    ClassesPageWidget* page = dialog.classes_page();
    QComboBox* classes = page->class_combo();
    classes->setFocus();
    while (classes->currentIndex() < kClassB) QTest::keyClick(classes, Qt::Key_Down);
    QLineEdit* days = page->days_box(0);
    days->setFocus();
    days->selectAll();
    QTest::keyClicks(days, "0");
    page->time_picker(0)->setFocus();
    page->time_picker(0)->setTime(QTime(0, 0, 3));
    status_at_ok = Status(key);
    ClickLater(dialog.ok_button());
  });
  TriggerMenu("mnuViewProp");
  ASSERT_TRUE(hand.acted()) << "the options dialog did not open";
  EXPECT_TRUE(hand.boxes().empty()) << hand.boxes().front();
  EXPECT_FALSE(hand.forced_closed()) << "OK did not close the options dialog";
  EXPECT_EQ(page_shown, kClassesPage);
  EXPECT_EQ(status_at_ok, "Running");
  EXPECT_EQ(server_->slots().max_run_jobs(), limit_before - 1);
  EXPECT_EQ(settings_.settings().ReadServerSetting(kSectionServerSettings, "Max Run Jobs", ""),
            std::to_string(limit_before - 1));

  const ResourceClass& b = state_.classes.table[kClassB];
  EXPECT_EQ(b.max_run_seconds, 3);
  EXPECT_EQ(b.cpu_seconds, 0);
  EXPECT_EQ(state_.classes.table[0].max_run_seconds, 0);

  ASSERT_TRUE(WaitForStatus(key, "Complete", kDeadlineMs));
  EXPECT_EQ(Status(key), "Complete - Cancelled");
  EXPECT_EQ(Cell(key, "JobRC"), "99");
  const std::string report = vx::testing::ReadBytes(Cell(key, "RF") + "/Sleeper.txt");
  EXPECT_NE(report.find("\r\nTask has exceeded maximum class running time! (0 Days 00:00:03)\r\n"),
            std::string::npos)
      << report;
  const pid_t step = e2e::PidInFile(shared_ + "sleeper.pid");
  EXPECT_TRUE(QTest::qWaitFor([&] { return step > 0 && e2e::ProcessGone(step); }, kDeadlineMs))
      << "the cancelled step " << step << " still runs";
}

// A priority raised for a running task reaches its step at once, above the
// server's highest priority (KqP P22) and the class's: High 0 for a step
// started at Normal 2, through the call the properties window makes.
TEST_F(OptionsEngineTest, RaisedPriorityReachesTheRunningStepUncapped) {
  Drop({.name = "Raised", .commands = {PidThenSleep("raised.pid", 60)}, .cpu_priority = "22"});
  const std::string key = WaitForTask("Raised");
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(WaitForStatus(key, "Running", kDeadlineMs));
  pid_t step = 0;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (step = e2e::PidInFile(shared_ + "raised.pid")) > 0; },
                              kDeadlineMs));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(step)), 1) << "Normal 2";

  PriorityThroughEngine(server_->step_start())(key, 40);
  EXPECT_EQ(Cell(key, "CPU"), "40");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(step)) == -11; }, kDeadlineMs))
      << "the step's nice value is " << ::getpriority(PRIO_PROCESS, static_cast<id_t>(step));
}

TEST_F(OptionsEngineTest, ScheduleMovedInThePropertiesWindowStartsTheTaskAtTheNextTick) {
  Drop({.name = "Tomorrow",
        .commands = {PidThenSleep("tomorrow.pid", 1)},
        .scheduled = e2e::LocalTimeIn(24 * 60 * 60)});
  const std::string key = WaitForTask("Tomorrow");
  ASSERT_FALSE(key.empty());
  // Many dispatch ticks pass it over.
  QTest::qWait(10 * kTick.count());
  ASSERT_EQ(Status(key), "Waiting");

  window_->RefreshQueueView();
  const int row = window_->main_window().taskModel().RowOf(key);
  ASSERT_GE(row, 0);
  window_->main_window().taskList()->selectRow(row);
  ASSERT_EQ(window_->SelectedTaskRow(), row);

  std::string status_at_ok;
  ModalHand<TaskPropertiesWindow> hand([&](TaskPropertiesWindow& properties) {
    const QDateTime now = ToQt(host_->clock().Now());
    properties.date_edit()->setDate(now.date());
    properties.time_edit()->setTime(now.time());
    status_at_ok = Status(key);
    ClickLater(properties.ok_button());
  });
  TriggerMenu("mnuViewStepWin");
  ASSERT_TRUE(hand.acted()) << "the properties window did not open";
  EXPECT_TRUE(hand.boxes().empty()) << hand.boxes().front();
  EXPECT_FALSE(hand.forced_closed()) << "OK did not close the properties window";
  EXPECT_EQ(status_at_ok, "Waiting");

  // The next dispatch tick takes it; then it runs to its end.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Status(key) != "Waiting"; }, 50 * kTick.count()))
      << "still \"" << Status(key) << "\"";
  ASSERT_TRUE(WaitForStatus(key, "Complete", kDeadlineMs));
  EXPECT_EQ(Status(key), "Complete");
  EXPECT_GT(e2e::PidInFile(shared_ + "tomorrow.pid"), 0) << "the step never ran";
}

// The properties' OK saves the queue at once: the saved queue holds the
// edit before any tick could save it, as a crash right after OK would find.
TEST_F(OptionsEngineTest, PropertiesOkReachesTheSavedQueueAtOnce) {
  Drop({.name = "Later", .commands = {"/bin/true"}, .scheduled = e2e::LocalTimeIn(24 * 60 * 60)});
  const std::string key = WaitForTask("Later");
  ASSERT_FALSE(key.empty());
  window_->RefreshQueueView();
  const int row = window_->main_window().taskModel().RowOf(key);
  ASSERT_GE(row, 0);
  window_->main_window().taskList()->selectRow(row);

  ModalHand<TaskPropertiesWindow> hand([&](TaskPropertiesWindow& properties) {
    QLineEdit* dependency = properties.dependency_box();
    dependency->setFocus();
    QTest::keyClicks(dependency, "FIRST");
    ClickLater(properties.ok_button());
  });
  TriggerMenu("mnuViewStepWin");
  ASSERT_TRUE(hand.acted()) << "the properties window did not open";
  EXPECT_FALSE(hand.forced_closed()) << "OK did not close the properties window";
  ASSERT_EQ(Cell(key, "Dependency"), "FIRST");
  const std::optional<e2e::QueueSnapshot> saved = e2e::QueueSnapshot::Read(queue_);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Cell(key, "Dependency"), "FIRST");
}

// The server runs in a folder without the manual (the test's own, as under
// the service unit in /): F1 in the main window still finds its contents.
TEST_F(OptionsEngineTest, HelpContentsOpensTheManualFromAnyCurrentFolder) {
  ASSERT_FALSE(fs::exists("index.html"));
  ModalHand<QDialog> hand([](QDialog&) {});
  MainWindow& main = window_->main_window();
  main.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
  QTest::keyClick(main.taskList(), Qt::Key_F1);
  EXPECT_EQ(hand.boxes(), std::vector<std::string>{});
  QTextBrowser* shown = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible() && top->windowTitle() == "Velmora Server Help") {
      shown = top->findChild<QTextBrowser*>();
    }
  }
  ASSERT_NE(shown, nullptr) << "no help window";
  EXPECT_EQ(shown->source().fileName().toStdString(), "index.html");
}

// Help > About in the running window shows the version the server reports
// to its clients.
TEST_F(OptionsEngineTest, AboutShowsTheVersionTheServerReports) {
  std::string shown;
  ModalHand<QDialog> hand([&](QDialog& dialog) {
    auto* about = dynamic_cast<AboutDialog*>(&dialog);
    if (about == nullptr) return dialog.reject();
    shown = about->version_label()->text().toStdString();
    ClickLater(about->ok_button());
  });
  TriggerMenu("mnuHelpAbout");
  ASSERT_TRUE(hand.acted()) << "the about box did not open";
  EXPECT_FALSE(hand.forced_closed()) << "OK did not close the about box";
  EXPECT_EQ(shown, "Server Version " + server_->server_task().ServerVersion());
}

// The window as the program starts it: the splash is shown before the
// server starts and follows its progress.
class StartingWindowTest : public OptionsEngineTest {
 protected:
  StartingWindowTest() {
    before_start_up_ = [this] {
      window_->ShowSplash();
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* shown = dynamic_cast<SplashScreen*>(top);
        if (shown != nullptr && shown->isVisible()) splash_ = shown;
      }
      if (splash_ == nullptr) return;
      texts_.push_back(splash_->status_text());
      QObject::connect(splash_, &QSplashScreen::messageChanged,
                       [this](const QString& text) { texts_.push_back(text.toStdString()); });
    };
  }

  QPointer<SplashScreen> splash_;   // the splash shown at the start
  std::vector<std::string> texts_;  // the progress texts it showed, in order
};

TEST_F(StartingWindowTest, TheSplashShowsTheVersionAndTheStartsProgressThenGoes) {
  ASSERT_NE(splash_, nullptr) << "no splash was shown";
  EXPECT_EQ(splash_->version_label()->text().toStdString(),
            "Server Version " + server_->server_task().ServerVersion());
  EXPECT_EQ(texts_, (std::vector<std::string>{"Loading Application...", "Creating Objects...",
                                              "Loading Settings...", "Loading Database...",
                                              "Loading Tree...", "Loading Info..."}));
  window_->FinishSplash();
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return splash_ == nullptr || !splash_->isVisible(); }, kDeadlineMs));
  EXPECT_TRUE(window_->main_window().isVisible());
}

// Set Queue Folder moves the server, not the files: a task that ran, or
// runs at the move, keeps its run folder in the old queue folder, and its
// report and diagnostic are read there while it runs, after it completes
// and after a restart; a waiting task gets its folders under the new one.
TEST_F(OptionsEngineTest, SetQueueFolderLeavesTheFilesOfRunsWhereTheyAre) {
  Drop({.name = "Done", .commands = {"/bin/true"}});
  Drop({.name = "Later", .commands = {"/bin/true"}, .scheduled = e2e::LocalTimeIn(24 * 60 * 60)});
  Drop({.name = "Long",
        .commands = {e2e::Shell("echo $$ >> " + shared_ + "long.pid; while [ ! -e " + shared_ +
                                "release ]; do sleep 0.2; done")}});
  struct Row {
    const char* name;
    bool stays;              // its run folder stays in the old queue folder
    std::string diagnostic;  // written into its run folder as the runner does; "": none
    std::string key{};
    std::string old_rf{};
  };
  std::vector<Row> rows = {
      {"Done", true, "console of Done\r\n"}, {"Later", false, ""}, {"Long", true, ""}};
  for (Row& row : rows) {
    row.key = WaitForTask(row.name);
    ASSERT_FALSE(row.key.empty()) << row.name;
    row.old_rf = Cell(row.key, "RF");
    ASSERT_TRUE(row.old_rf.starts_with(queue_)) << row.old_rf;
  }
  ASSERT_TRUE(WaitForStatus(rows[0].key, "Complete", kDeadlineMs));
  ASSERT_TRUE(WaitForStatus(rows[2].key, "Running", kDeadlineMs));
  ASSERT_EQ(Status(rows[1].key), "Waiting");
  // A diagnostic the runner wrote into the finished run's folder.
  vx::testing::WriteBytes(rows[0].old_rf + "/DIAG1.txt", rows[0].diagnostic);
  const std::string done_report = vx::testing::ReadBytes(rows[0].old_rf + "/Done.txt");
  ASSERT_NE(done_report.find("Complete"), std::string::npos) << done_report;

  const std::string moved = top_ + "/moved/";
  ModalHand<QDialog> choose([&](QDialog& modal) {
    auto* dialog = dynamic_cast<QueueFolderDialog*>(&modal);
    ASSERT_NE(dialog, nullptr) << modal.windowTitle().toStdString();
    dialog->folder_box()->setText(QString::fromStdString(moved));
    dialog->share_box()->setChecked(false);
    ClickLater(dialog->ok_button());
  });
  TriggerMenu("mnuFileFolder");
  ASSERT_TRUE(choose.acted()) << "the queue folder dialog did not open";
  EXPECT_EQ(choose.boxes(), std::vector<std::string>{});
  ASSERT_EQ(state_.paths.root, moved);

  // Each row as Task > Properties shows it: its report and diagnostic in
  // the run folder it keeps, or under the new queue folder.
  const auto expect_shown = [&](const char* when) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + when);
      const std::string rf = row.stays ? row.old_rf : moved + row.old_rf.substr(queue_.size());
      EXPECT_EQ(Cell(row.key, "RF"), rf);
      const ShownFiles shown = ShownInProperties(row.key);
      const std::string report = vx::testing::ReadBytes(rf + "/" + row.name + ".txt");
      EXPECT_FALSE(report.empty());
      EXPECT_EQ(shown.report, report);
      const std::string missing = "File \"" + rf + "/DIAG1.txt\" Is Not Available.";
      if (!row.diagnostic.empty()) {
        EXPECT_EQ(shown.diagnostic, row.diagnostic);
      } else if (shown.diagnostic != missing) {
        // The runner of a running step may write one at any tick.
        EXPECT_TRUE(fs::exists(rf + "/DIAG1.txt")) << shown.diagnostic;
      }
      if (row.stays) {
        EXPECT_FALSE(fs::exists(moved + row.old_rf.substr(queue_.size())))
            << "no folder is made for a run that has begun";
      }
    }
    EXPECT_EQ(vx::testing::ReadBytes(rows[0].old_rf + "/Done.txt"), done_report);
  };
  expect_shown("while Long runs");

  vx::testing::WriteBytes(shared_ + "release", "");
  ASSERT_TRUE(WaitForStatus(rows[2].key, "Complete", kDeadlineMs));
  const std::string long_report = vx::testing::ReadBytes(rows[2].old_rf + "/Long.txt");
  EXPECT_NE(long_report.find("Complete"), std::string::npos) << long_report;
  expect_shown("after Long completed");

  StopServer();
  StartServer();
  if (HasFatalFailure()) return;
  expect_shown("after a restart");
  EXPECT_EQ(vx::testing::ReadBytes(rows[2].old_rf + "/Long.txt"), long_report);
}

}  // namespace
}  // namespace vx::window
