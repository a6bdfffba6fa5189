// The menus, toolbar and status bar on a real window (offscreen): shortcuts
// and buttons run their commands, the enabled states follow the selected
// task, the panels show the counts, and Hold, Resume and Cancel reach a
// real queue server.
#include "window/command_binding.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/queue_folders.h"
#include "engine/queue_server.h"
#include "store/value_formats.h"
#include "support/fake_engine_host.h"
#include "support/sample_queue.h"
#include "support/temp_settings_store.h"
#include "support/test_account.h"
#include "window/qt_message_service.h"
#include "window/queue_control.h"
#include "window/window_commands.h"
#include "window/window_helpers.h"
#include "qt_test_app.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
constexpr ListSelector kTasks = ListSelector::kTaskTable;

// The engine side without an engine: records each call.
class RecordingControl final : public QueueControl {
 public:
  // Keeps a reference, so the caller's list must outlive this object. Tests clear that list
  // between steps.
  explicit RecordingControl(Calls& calls) : calls_(calls) {}
  void QSS(bool start) override { calls_.push_back(start ? "QSS true" : "QSS false"); }
  // Stays false even after a start was recorded, so a test has to tell the commands about a
  // running queue itself.
  bool QueueStarted() const override { return false; }
  bool ResumeQueuedTask(std::string_view key) override { return Call("Resume ", key); }
  bool HoldQueuedTask(std::string_view key) override { return Call("Hold ", key); }
  bool CancelQueuedTask(std::string_view key) override { return Call("Cancel ", key); }
  std::string AdvanceTaskLogNumber() override {
    calls_.emplace_back("AdvanceTaskLogNumber");
    return "";
  }
  void SaveColumnWidths() override { calls_.emplace_back("SaveColumnWidths"); }
  // Recorded without a word in front, so an unexpected log line would show up in the comparisons
  // as an extra call.
  void WriteServerLog(std::string_view message) override { calls_.emplace_back(message); }

 private:
  // Answers true, so the commands carry on as if the engine had done the work.
  bool Call(std::string_view what, std::string_view key) {
    calls_.push_back(std::string(what) + std::string(key));
    return true;
  }
  Calls& calls_;
};

// Set Queue Folder goes no further than the choice, which is recorded and
// cancelled.
class NoFolders final : public QueueFolderEngine {
 public:
  explicit NoFolders(Calls& calls) : calls_(calls) {}
  std::string ChooseQueueFolder() override {
    calls_.emplace_back("ChooseQueueFolder");
    return "";
  }
  bool LoadServPath() override { return false; }
  bool LockQueue(std::string*) override { return false; }
  bool CheckQueueFolders(std::string_view) override { return false; }
  bool MoveQueue(std::string*) override { return false; }
  void KeepQueue() override {}
  bool SaveQueueDatabase() override { return false; }
  // A real state object, since the interface hands out a reference and there must be something
  // behind it.
  engine::ServerState& server_state() override { return state_; }

 private:
  Calls& calls_;
  SystemClock clock_;
  SystemRandom random_;
  vx::testing::TempSettingsStore store_;
  // Declared last because it is built from the clock, the random source and the store above it.
  engine::ServerState state_{clock_, random_, store_.settings()};
};

// The window side: the binding shows states and panels; the rest records.
class BoundView final : public CommandView {
 public:
  BoundView(CommandBinding& binding, Calls& calls) : binding_(binding), calls_(calls) {}
  // The row counts from zero, and no value means that no task is selected. The list's own
  // selection is not consulted.
  std::optional<int> SelectedTaskRow() const override { return selected; }
  void ClickTaskRow(int row) override { selected = row; }
  void RefreshQueueView() override { calls_.emplace_back("Refresh"); }
  void ShowCommandStates(const CommandStates& states) override {
    // Passes the states on to the binding under test, so the tests can read them from the real
    // menu items and buttons.
    binding_.ShowCommandStates(states);
  }
  void ShowStatusBar(const StatusPanelTexts& texts) override { binding_.ShowStatusBar(texts); }
  void ShowTasks(Command filter) override {
    // The filter is written as its enum number, and the expected strings are built in the same
    // way.
    calls_.push_back("ShowTasks " + std::to_string(static_cast<int>(filter)));
  }
  void ShowTaskProperties(std::string_view key) override {
    calls_.push_back("Properties " + std::string(key));
  }
  void ShowServerLog() override { calls_.emplace_back("ServerLog"); }
  void ShowOptions() override { calls_.emplace_back("Options"); }
  void ShowSupport() override { calls_.emplace_back("Support"); }
  void ShowAbout() override { calls_.emplace_back("About"); }
  bool OpenHelpContents(std::string_view file) override {
    calls_.push_back("Help " + std::string(file));
    return true;
  }
  void CloseMainWindow() override { calls_.emplace_back("Close"); }

  // Public so that a test can choose a task by assignment. It is also where Previous and Next
  // leave their result.
  std::optional<int> selected;

 private:
  CommandBinding& binding_;
  Calls& calls_;
};

// A shown, active main window with the binding, a focused single-selection
// list standing in for the task list, and commands over control.
class BoundWindow {
 public:
  BoundWindow(QueueTables& tables, const QueueViews& views, QueueControl& control,
              MessageService& messages, std::string help_file = "")
      : binding_(window_.menuBar(), window_.addToolBar("Toolbar1"), window_.statusBar()),
        folders_(calls),
        view_(binding_, calls),
        commands_(tables, views, control, folders_, view_, messages, std::move(help_file)) {
    // Three empty rows give the list something that Ctrl+A could select.
    model_.setRowCount(3);
    model_.setColumnCount(1);
    list_ = new QTableView(&window_);
    list_->setModel(&model_);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The window takes ownership of the list, which is why the class keeps a plain pointer and
    // never deletes it.
    window_.setCentralWidget(list_);
    // Comes after construction because the two sides need each other: the commands need the view,
    // the view needs the binding, and the binding needs the commands.
    binding_.Attach(&commands_);
    window_.show();
    window_.activateWindow();
    // Shortcuts are sent to the list, so it gets the focus once the window is shown.
    list_->setFocus();
    // Fatal assertions cannot be used in a constructor, so the result is kept and the tests assert
    // on it.
    active_ = QTest::qWaitForWindowActive(&window_);
  }

  bool active() const { return active_; }
  QTableView* list() const { return list_; }
  QMainWindow& window() { return window_; }
  CommandBinding& binding() { return binding_; }
  BoundView& view() { return view_; }
  WindowCommands& commands() { return commands_; }
  bool MenuEnabled(std::string_view name) const { return binding_.MenuAction(name)->isEnabled(); }
  bool ButtonEnabled(std::string_view key) const {
    return binding_.ToolbarAction(key)->isEnabled();
  }
  // Clicks the toolbar button with that key as the operator does.
  void ClickButton(std::string_view key) {
    // Looks up the button that the toolbar made for the action. A real mouse click, unlike
    // triggering the action, also tests that the button is there and wired to it.
    QWidget* button = window_.findChild<QToolBar*>()->widgetForAction(binding_.ToolbarAction(key));
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // Declared before the members that store a reference to it, so it is built before them and
  // destroyed after them.
  Calls calls;

 private:
  QApplication& app_ = vx::testing::QtTestApp();  // before any widget
  // The binding is built on this window's menu bar, toolbar and status bar, so the window must
  // come before it.
  QMainWindow window_;
  CommandBinding binding_;
  NoFolders folders_;
  BoundView view_;
  WindowCommands commands_;
  QStandardItemModel model_;
  QTableView* list_ = nullptr;
  bool active_ = false;
};

// A task table of the given statuses, every task shown in the task view.
void FillTasks(QueueTables& tables, QueueViews& views, const std::vector<std::string>& statuses) {
  // Columns are defined in the table first, and the view builds its own from them.
  tables.DefineColumns();
  views.BuildColumns();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Tasks are numbered from 1 and named after the number, so the first status belongs to "T1".
    const int number = static_cast<int>(i) + 1;
    const std::string name = "T" + std::to_string(number);
    vx::testing::AddSampleTask(tables, number, name, 1);
    const std::string key = vx::testing::SampleTaskKey(number, name);
    tables.SetListValue(kTasks, key, "Status", statuses[i]);
    // Rows are added in the order of the statuses, so view row n holds task n.
    views.TaskView().AddRow(key, name);
  }
}

// Every item of the menus as built, triggered with a waiting task selected
// and the queue stopped, does what its caption says; an item the table does
// not know, or one that does nothing it should, fails.
TEST(CommandBindingMenus, EveryItemRunsTheCommandItNames) {
  vx::testing::TempSettingsStore settings;
  QueueTables tables{settings.settings()};
  QueueViews views(tables);
  FillTasks(tables, views, {"Waiting"});
  // Row keys count from 1 while the selected row below counts from 0. Both mean the one task.
  const std::string key(views.TaskView().RowKeyAt(1));
  // The file is really created, so that the help item has something to open.
  const std::string help_file = ::testing::TempDir() + "vx_binding_help.html";
  std::ofstream(help_file) << "<html></html>\n";
  Calls control_calls;
  RecordingControl control(control_calls);
  ScriptedMessageService messages;
  BoundWindow bound(tables, views, control, messages, help_file);
  bound.view().selected = 0;
  // False stands for a stopped queue: Start Queue becomes enabled and Stop Queue disabled, as the
  // table below expects.
  bound.commands().EnableStartStopQueue(false);
  bound.commands().MC();

  const auto shows = [](Command filter) {
    return "ShowTasks " + std::to_string(static_cast<int>(filter));
  };
  // By caption, as the operator reads it: what the item does; "" when the
  // item is disabled in this state.
  const std::map<std::string, std::string> expected = {
      {"&Start Queue", "QSS true"},
      {"Sto&p Queue", ""},
      {"Set &Queue Folder", "ChooseQueueFolder"},
      {"&Change Task Log Number", "AdvanceTaskLogNumber"},
      {"E&xit", "Close"},
      {"&Resume", ""},
      {"&Hold", "Hold " + key},
      {"&Cancel", "Cancel " + key},
      {"&Properties", "Properties " + key},
      {"Server &Log", "ServerLog"},
      {"&Refresh", "Refresh"},
      {"&All Tasks", shows(Command::kViewAll)},
      {"R&unning Tasks", shows(Command::kViewRunning)},
      {"R&eady Tasks", shows(Command::kViewReady)},
      {"&Waiting Tasks", shows(Command::kViewWaiting)},
      {"&Complete Tasks", shows(Command::kViewComplete)},
      {"&Options", "SaveColumnWidths Options"},
      {"&Contents", "Help " + help_file},
      {"Velmora Support", "Support"},
      {"&About Velmora Server", "About"},
  };
  // Collects the captions that were found, to be compared with the table at the end.
  std::set<std::string> met;
  for (QAction* menu : bound.window().menuBar()->actions()) {
    // Every entry of the menu bar must open a menu, as its items are read through that pointer
    // next.
    ASSERT_NE(menu->menu(), nullptr);
    for (QAction* item : menu->menu()->actions()) {
      if (item->isSeparator()) continue;
      const std::string caption = item->text().toStdString();
      SCOPED_TRACE(caption);
      // Stops at an unknown caption before the lookup further down, which would throw for it.
      ASSERT_TRUE(expected.contains(caption)) << "an item nobody expects";
      met.insert(caption);
      bound.calls.clear();
      control_calls.clear();
      // Prepared for each item, so one that asks first, as Cancel does, goes ahead and its call is
      // recorded.
      messages.Answer(MessageAnswer::kYes);
      if (item->isEnabled()) item->trigger();
      // Engine calls are put before window calls whatever their real order. "SaveColumnWidths
      // Options" therefore proves that both happened, not which came first.
      Calls all = control_calls;
      all.insert(all.end(), bound.calls.begin(), bound.calls.end());
      std::string joined;
      for (const std::string& call : all) joined += (joined.empty() ? "" : " ") + call;
      EXPECT_EQ(joined, expected.at(caption));
      // An empty expectation means disabled. An item that is enabled but does nothing would fail
      // here, even though its text matches.
      EXPECT_EQ(item->isEnabled(), !expected.at(caption).empty());
    }
  }
  // Every caption met was found in the table, so equal sizes mean that no item of the table is
  // missing.
  EXPECT_EQ(met.size(), expected.size()) << "an item is missing from the menus";
  std::filesystem::remove(help_file);
}

TEST(CommandBindingShortcuts, EachShortcutRunsItsCommand) {
  vx::testing::TempSettingsStore settings;
  QueueTables tables{settings.settings()};
  QueueViews views(tables);
  FillTasks(tables, views, {"Waiting"});
  Calls control_calls;
  RecordingControl control(control_calls);
  ScriptedMessageService messages;
  BoundWindow bound(tables, views, control, messages);
  // Shortcuts are delivered through the active window, so without one each case would fail for the
  // wrong reason.
  ASSERT_TRUE(bound.active());
  bound.view().selected = 0;
  bound.commands().MC();
  const std::string key(views.TaskView().RowKeyAt(1));

  struct Case {
    const char* keys;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"Ctrl+S", "QSS true"},
      {"Ctrl+R", ""},  // Resume is disabled for a task not held
      {"Ctrl+H", "Hold " + key},
      {"Ctrl+P", "Properties " + key},
      {"Ctrl+L", "ServerLog"},
      {"F5", "Refresh"},
      {"Ctrl+A", "ShowTasks " + std::to_string(static_cast<int>(Command::kViewAll))},
      {"Ctrl+O", "SaveColumnWidths Options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    bound.calls.clear();
    control_calls.clear();
    // Turns the readable text into a key and its modifiers. A sequence can hold several chords,
    // and the cases here use one.
    const QKeyCombination combination = QKeySequence::fromString(c.keys)[0];
    // The list has the focus, as the task list does: Ctrl+A must reach the
    // menu, not select the list's rows.
    QTest::keyClick(bound.list(), combination.key(), combination.keyboardModifiers());
    Calls all = control_calls;
    all.insert(all.end(), bound.calls.begin(), bound.calls.end());
    std::string joined;
    for (const std::string& call : all) joined += (joined.empty() ? "" : " ") + call;
    EXPECT_EQ(joined, c.call);
  }
  // Looks back at the Ctrl+A case: had the list taken that key for itself, rows would be selected
  // now.
  EXPECT_FALSE(bound.list()->selectionModel()->hasSelection());

  // F1 without a help file tells so.
  QTest::keyClick(bound.list(), Qt::Key_F1);
  // Stops the test if nothing was shown, because the last message is read next.
  ASSERT_FALSE(messages.shown().empty());
  EXPECT_EQ(messages.shown().back(), kNoHelp);
}

// The states of Resume, Hold, Cancel and Properties (menu items, and the
// buttons Run, Pause, Stop and Prop that copy them) and of Previous and Next.
struct StateCase {
  const char* what;
  std::vector<std::string> statuses;
  // Counts from zero within the statuses, and no value means that nothing is selected.
  std::optional<int> selected;
  bool resume, hold, cancel, properties, previous, next;
};

TEST(CommandBindingStates, ActionsFollowTheSelectedTask) {
  constexpr bool T = true;
  constexpr bool F = false;
  // A held task can be resumed but neither held nor cancelled. One that is cancelling still allows
  // Hold and Cancel, and a cancelled one leaves Properties alone. Previous needs a row above the
  // selected one and Next a row below, so a single row has neither.
  const std::vector<StateCase> cases = {
      // what, statuses, selected, resume, hold, cancel, properties, previous, next
      {"empty list", {}, std::nullopt, F, F, F, F, F, F},
      {"no selection", {"Waiting", "Ready"}, std::nullopt, F, F, F, F, F, F},
      {"waiting, first of two", {"Waiting", "Ready"}, 0, F, T, T, T, F, T},
      {"held runner, last of two", {"Ready", "Running - Hold"}, 1, T, F, F, T, T, F},
      {"held waiting, single row", {"Waiting - Hold"}, 0, T, F, F, T, F, F},
      {"cancelling", {"Running - Cancelling"}, 0, F, T, T, T, F, F},
      {"cancelled", {"Complete - Cancelled"}, 0, F, F, F, T, F, F},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Store, tables and window are new for each case, so no state left by the one before can make
    // a check pass.
    vx::testing::TempSettingsStore settings;
    QueueTables tables{settings.settings()};
    QueueViews views(tables);
    FillTasks(tables, views, c.statuses);
    Calls control_calls;
    RecordingControl control(control_calls);
    ScriptedMessageService messages;
    BoundWindow bound(tables, views, control, messages);
    bound.view().selected = c.selected;
    bound.commands().MC();
    EXPECT_EQ(bound.MenuEnabled("mnuControlsReady"), c.resume);
    EXPECT_EQ(bound.MenuEnabled("mnuControlsHold"), c.hold);
    EXPECT_EQ(bound.MenuEnabled("mnuControlsCancel"), c.cancel);
    EXPECT_EQ(bound.MenuEnabled("mnuViewStepWin"), c.properties);
    // The buttons are checked apart from the menu items, because a state could reach one of them
    // and not the other.
    EXPECT_EQ(bound.ButtonEnabled("Run"), c.resume);
    EXPECT_EQ(bound.ButtonEnabled("Pause"), c.hold);
    EXPECT_EQ(bound.ButtonEnabled("Stop"), c.cancel);
    EXPECT_EQ(bound.ButtonEnabled("Prop"), c.properties);
    EXPECT_EQ(bound.ButtonEnabled("Previous"), c.previous);
    EXPECT_EQ(bound.ButtonEnabled("Next"), c.next);
    // Refresh does not depend on a task and stays enabled even with an empty list.
    EXPECT_TRUE(bound.MenuEnabled("mnuViewRefresh"));
    EXPECT_TRUE(bound.ButtonEnabled("Refresh"));
  }
}

TEST(CommandBindingStates, StartAndStopQueueFollowTheQueue) {
  vx::testing::TempSettingsStore settings;
  QueueTables tables{settings.settings()};
  QueueViews views(tables);
  FillTasks(tables, views, {});
  Calls control_calls;
  RecordingControl control(control_calls);
  ScriptedMessageService messages;
  BoundWindow bound(tables, views, control, messages);
  ASSERT_TRUE(bound.active());
  // Goes through both values in turn, so the second round also proves that the states change back.
  for (const bool started : {true, false}) {
    bound.commands().EnableStartStopQueue(started);
    EXPECT_EQ(bound.MenuEnabled("mnuFileStartQ"), !started);
    EXPECT_EQ(bound.ButtonEnabled("StartQ"), !started);
    EXPECT_EQ(bound.MenuEnabled("mnuFileStopQ"), started);
    EXPECT_EQ(bound.ButtonEnabled("StopQ"), started);
  }
  // Ctrl+T stops a running queue; while it is stopped the item is disabled
  // and the shortcut does nothing.
  for (const bool started : {true, false}) {
    bound.commands().EnableStartStopQueue(started);
    control_calls.clear();
    QTest::keyClick(bound.list(), Qt::Key_T, Qt::ControlModifier);
    // Stopping is recorded as "QSS false". In the second round the list must stay empty, as the
    // disabled item swallows the shortcut.
    EXPECT_EQ(control_calls, started ? Calls{"QSS false"} : Calls{});
  }
}

TEST(CommandBindingToolbar, ButtonsRunTheirCommandsThenRefresh) {
  vx::testing::TempSettingsStore settings;
  QueueTables tables{settings.settings()};
  QueueViews views(tables);
  FillTasks(tables, views, {"Waiting", "Ready", "Ready"});
  Calls control_calls;
  RecordingControl control(control_calls);
  ScriptedMessageService messages;
  BoundWindow bound(tables, views, control, messages);
  ASSERT_TRUE(bound.active());
  // The middle of three rows, which leaves exactly one step down before Next runs out.
  bound.view().selected = 1;
  bound.commands().MC();

  bound.ClickButton("Pause");
  // Row 1 counted from zero is row 2 in the view's own counting.
  EXPECT_EQ(control_calls, Calls{"Hold " + std::string(views.TaskView().RowKeyAt(2))});
  // The refresh is recorded on the window side and the hold on the engine side, so each list holds
  // a single entry.
  EXPECT_EQ(bound.calls, Calls{"Refresh"});
  bound.ClickButton("Next");
  EXPECT_EQ(bound.view().selected, 2);
  // Next is disabled on the last row: the click reaches nothing.
  bound.commands().MC();
  bound.calls.clear();
  bound.ClickButton("Next");
  EXPECT_EQ(bound.view().selected, 2);
  // A click on a disabled button must not bring even the refresh that follows a command.
  EXPECT_TRUE(bound.calls.empty());
}

TEST(CommandBindingStatusBar, PanelsShowTheCountsAndTheQueueState) {
  vx::testing::TempSettingsStore settings;
  QueueTables tables{settings.settings()};
  QueueViews views(tables);
  FillTasks(tables, views, {"Waiting", "Ready"});
  // Empties the view and puts back one of the two tasks, so the count of all tasks and the count
  // of visible ones differ and cannot be mixed up.
  views.TaskView().ClearRows();
  views.TaskView().AddRow(tables.TaskTable().RowKeyAt(2), "T2");
  Calls control_calls;
  RecordingControl control(control_calls);
  ScriptedMessageService messages;
  BoundWindow bound(tables, views, control, messages);
  bound.commands().RefBar();

  const std::vector<std::string> expected = {"All Tasks: 2", "Visible Tasks: 1", "Task's Steps: 0",
                                             "Queue: Stopped", ""};
  // Panels are found as labels in the status bar. A stray extra label would change the count.
  ASSERT_EQ(bound.window().statusBar()->findChildren<QLabel*>().size(), kStatusPanelCount);
  // Panels are numbered from 1 and the expected texts from 0.
  for (int n = 1; n <= kStatusPanelCount; ++n) {
    EXPECT_EQ(bound.binding().StatusPanel(n)->text().toStdString(), expected[n - 1]) << n;
  }
  QLabel* last = bound.binding().StatusPanel(kStatusPanelCount);
  const int dpi = last->logicalDpiX();
  EXPECT_EQ(last->width(), TwipsToPixels(kLastStatusPanelWidth, dpi));
  // A twip is 1/1440 of an inch, so 192 pixels at 96 per inch are two inches, or 2880 twips. At
  // another resolution just the conversion above is checked.
  if (dpi == 96) {
    EXPECT_EQ(last->width(), 192);
  }
}

TEST(CommandBindingTaskMenu, PopsUpAsTheContextMenuAndRunsItsItems) {
  vx::testing::TempSettingsStore settings;
  QueueTables tables{settings.settings()};
  QueueViews views(tables);
  FillTasks(tables, views, {"Waiting - Hold"});
  Calls control_calls;
  RecordingControl control(control_calls);
  ScriptedMessageService messages;
  BoundWindow bound(tables, views, control, messages);
  ASSERT_TRUE(bound.active());
  bound.view().selected = 0;
  bound.commands().MC();

  // The context menu holds the same action object as the rest of the window, so its Resume entry
  // is enabled or disabled along with the others.
  QMenu* menu = bound.binding().TaskMenuWidget();
  bound.binding().PopUpTaskMenu(bound.list()->mapToGlobal(QPoint(5, 5)));
  // The call that pops up the menu returns while the menu is open, so the test waits until it is
  // on the screen before sending keys.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  EXPECT_TRUE(menu->isVisible());
  EXPECT_TRUE(menu->actions().contains(bound.binding().MenuAction("mnuControlsReady")));
  // Marks the Resume entry as current. Return then runs it and closes the menu, as it would for an
  // operator using the keyboard.
  menu->setActiveAction(bound.binding().MenuAction("mnuControlsReady"));
  QTest::keyClick(menu, Qt::Key_Return);
  EXPECT_FALSE(menu->isVisible());
  EXPECT_EQ(control_calls, Calls{"Resume " + std::string(views.TaskView().RowKeyAt(1))});
}

// A real queue server over a temporary queue folder, its window bound.
class CommandBindingEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves this function at once. TearDown still runs afterwards and must cope with
    // members that were never filled.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the queue folders get access lists";
    if (::getpwnam(vx::testing::kTestUser) == nullptr) {
      GTEST_SKIP() << "account vxtest missing: run scripts/setup-test-env.sh";
    }
    // A writable array is needed, because mkdtemp puts the name it chose over the X characters.
    char pattern[] = "/tmp/vx-binding-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    top_ = pattern;
    const std::string queue = top_ + "/queue/";
    fs::create_directory(queue);
    // Remembered before the change, so that TearDown can go back.
    saved_cwd_ = fs::current_path();
    fs::current_path(top_);
    // Must be stored before the server starts, since that is where the server learns its queue
    // folder.
    ASSERT_EQ(store_.settings().SaveServerSetting(kSectionServerSettings, "ServPath", queue), 0);
    host_ = std::make_unique<vx::testing::FakeEngineHost>(clock_);
    engine::QueueServerOptions options;
    // No program is at this path, so a start of the queue in these tests cannot run a real job.
    options.launch.path = "/nonexistent/VxJob";
    server_ = std::make_unique<engine::QueueServer>(*host_, state_, options);
    ASSERT_EQ(server_->StartUp(), engine::StartUpResult::kReady);

    QueueTables& tables = server_->tables();
    vx::testing::AddSampleTask(tables, 1, "T1", 1);
    key_ = vx::testing::SampleTaskKey(1, "T1");
    // Uses the account that was looked up at the top, so the task's owner exists on the system.
    tables.SetListValue(kTasks, key_, "UserName", std::string(vx::testing::kTestUser));
    // A value other than zero, so the cancel test can see it stay at 3 after No and drop to 0
    // after Yes.
    tables.SetListValue(kTasks, key_, "RepCancel", "3");
    views_ = std::make_unique<QueueViews>(tables);
    views_->BuildColumns();
    views_->TaskView().AddRow(key_, "T1");
    // The real control and not the recording one, so commands change the server's own tables.
    control_ = std::make_unique<EngineQueueControl>(*server_, *views_);
    bound_ = std::make_unique<BoundWindow>(tables, *views_, *control_, messages_);
    bound_->view().selected = 0;
    bound_->commands().MC();
  }
  void TearDown() override {
    // Taken down in the reverse of the order they were built, since each object here refers to
    // ones made before it.
    bound_.reset();
    control_.reset();
    views_.reset();
    server_.reset();
    host_.reset();
    // Empty when SetUp was skipped. The working directory is left before the folder it points to
    // is removed.
    if (!saved_cwd_.empty()) fs::current_path(saved_cwd_);
    engine::SetQueueRoot(state_, "");
    if (!top_.empty()) fs::remove_all(top_);
  }

  std::string Status() { return server_->tables().GetListValue(kTasks, key_, "Status"); }

  vx::testing::TempSettingsStore store_;
  // The clock starts at a set moment, so times the server writes do not depend on when the test
  // runs.
  FakeClock clock_{ParseDate("2026-12-17 10:00:00")};
  std::string top_;
  fs::path saved_cwd_;
  SystemRandom random_;
  // Built from the clock, the random source and the store, so it stands below all three. The
  // server in turn is declared after it.
  engine::ServerState state_{clock_, random_, store_.settings()};
  std::unique_ptr<vx::testing::FakeEngineHost> host_;
  std::unique_ptr<engine::QueueServer> server_;
  std::unique_ptr<QueueViews> views_;
  std::unique_ptr<EngineQueueControl> control_;
  ScriptedMessageService messages_;
  std::unique_ptr<BoundWindow> bound_;
  std::string key_;
};

TEST_F(CommandBindingEngineTest, HoldResumeAndCancelReachTheEngine) {
  ASSERT_TRUE(bound_->active());
  ASSERT_EQ(Status(), "Waiting");

  QTest::keyClick(bound_->list(), Qt::Key_H, Qt::ControlModifier);
  // Read from the server's table, so the key went the whole way through menu, command and control
  // to the engine.
  EXPECT_EQ(Status(), "Waiting - Hold");
  bound_->commands().MC();
  EXPECT_TRUE(bound_->MenuEnabled("mnuControlsReady"));
  // A held task cannot be cancelled. It is resumed first, and Cancel is tried after that.
  EXPECT_FALSE(bound_->MenuEnabled("mnuControlsCancel"));

  QTest::keyClick(bound_->list(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(Status(), "Waiting");
  bound_->commands().MC();
  ASSERT_TRUE(bound_->ButtonEnabled("Stop"));

  // No to the question: nothing changes.
  messages_.Answer(MessageAnswer::kNo);
  bound_->ClickButton("Stop");
  // The click asks one question, and the text is read only once it is certain that there is one.
  ASSERT_EQ(messages_.shown().size(), 1u);
  EXPECT_EQ(messages_.shown()[0], CancelQuestion(key_));
  EXPECT_EQ(Status(), "Waiting");
  // The remaining repeats must survive a No as well as the status does.
  EXPECT_EQ(server_->tables().GetListValue(kTasks, key_, "RepCancel"), "3");

  messages_.Answer(MessageAnswer::kYes);
  // Uses the menu item this time, so both ways to cancel are covered: the button with No and the
  // menu with Yes.
  bound_->binding().MenuAction("mnuControlsCancel")->trigger();
  EXPECT_EQ(Status(), "Complete - Cancelled");
  // With the repeats at zero the cancelled task does not keep a count of runs still to come.
  EXPECT_EQ(server_->tables().GetListValue(kTasks, key_, "RepCancel"), "0");
}

TEST_F(CommandBindingEngineTest, QueueCommandsReachTheEngine) {
  ASSERT_TRUE(bound_->active());
  QTest::keyClick(bound_->list(), Qt::Key_S, Qt::ControlModifier);
  // The dispatch timer is the engine's own sign of a running queue, seen here through the host.
  EXPECT_TRUE(host_->TimerEnabled(engine::EngineTimer::kDispatch));
  EXPECT_TRUE(control_->QueueStarted());
  // What the engine's window services pass on to the commands.
  bound_->commands().EnableStartStopQueue(control_->QueueStarted());
  // Can be clicked because the line above told the commands that the queue is running. Until then
  // the button is not enabled for it.
  bound_->ClickButton("StopQ");
  EXPECT_FALSE(host_->TimerEnabled(engine::EngineTimer::kDispatch));
  EXPECT_FALSE(control_->QueueStarted());

  bound_->binding().MenuAction("mnuFileChLogNum")->trigger();
  // The outcome is told in a message, and the last one is read, so there must be at least one.
  ASSERT_FALSE(messages_.shown().empty());
  const std::string& outcome = messages_.shown().back();
  // Searches within the text, because the message may hold more than this sentence.
  EXPECT_NE(outcome.find("Task Log File Number Has Been Successfully Changed."), std::string::npos)
      << outcome;
}

TEST(QtMessageServiceTest, AQuestionNobodyAnswersTakesItsDefault) {
  vx::testing::QtTestApp();
  QtMessageService messages(nullptr, "Velmora Server");
  // Both answers are tried with a waiting time of zero, so a fixed reply of either kind would fail
  // one of the rounds.
  for (const MessageAnswer answer : {MessageAnswer::kYes, MessageAnswer::kNo}) {
    EXPECT_EQ(messages.Ask("Velmora Server - Tasks Still Running", "Stop them?",
                           MessageIcon::kQuestion, answer, std::chrono::milliseconds(0)),
              answer);
  }
}

TEST(QtMessageServiceTest, ShowsTheBoxAndGivesTheButtonClicked) {
  vx::testing::QtTestApp();
  QtMessageService messages(nullptr, "Velmora Server");
  std::string title;
  std::string text;
  // Set up before the box is shown, because showing it blocks until a button is clicked. The timer
  // fires inside the box's own event loop.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    title = box->windowTitle().toStdString();
    text = box->text().toStdString();
    // Differs from the default answer No passed below, so the result can only come from this
    // click.
    box->button(QMessageBox::Yes)->click();
  });
  EXPECT_EQ(messages.Show("Are you sure?", MessageButtons::kYesNo, MessageIcon::kQuestion,
                          MessageAnswer::kNo),
            MessageAnswer::kYes);
  // The title is the one given to the service, as the call itself passes none.
  EXPECT_EQ(title, "Velmora Server");
  EXPECT_EQ(text, "Are you sure?");
}

}  // namespace
}  // namespace vx::window
