/*
 * Drives WindowCommands with fakes for the engine, the window, the folder dialog and the message
 * box, and checks what it asks of them. Toolbar keys go in through ToolbarClick and menu commands
 * through Run. The fakes for engine, window and dialog write to one shared list, so a test can
 * compare the order of calls across them, while the message box keeps its texts apart and gives a
 * scripted answer. The task tables and views are real ones over a temporary settings store.
 */
#include "window/window_commands.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "store/vx_error.h"
#include "support/temp_settings_store.h"

namespace vx::window {
namespace {

using Calls = std::vector<std::string>;

// The engine side: records each call in the shared call list.
class FakeControl final : public QueueControl {
 public:
  explicit FakeControl(Calls& calls) : calls_(calls) {}

  void QSS(bool start) override { calls_.push_back(start ? "QSS true" : "QSS false"); }
  bool QueueStarted() const override { return started; }
  bool ResumeQueuedTask(std::string_view key) override { return Call("Resume", key); }
  bool HoldQueuedTask(std::string_view key) override {
    // Throws before the call is noted, so a failed hold leaves no "Hold" entry in the list.
    if (hold_raises) throw VxError(kErrTypeMismatch, "test", "hold failed");
    return Call("Hold", key);
  }
  bool CancelQueuedTask(std::string_view key) override { return Call("Cancel", key); }
  std::string AdvanceTaskLogNumber() override {
    calls_.push_back("AdvanceTaskLogNumber");
    return log_number_outcome;
  }
  void SaveColumnWidths() override { calls_.push_back("SaveColumnWidths"); }
  // Log messages go to their own list, so the call lists the tests compare do not show them.
  void WriteServerLog(std::string_view message) override { log.emplace_back(message); }

  bool started = false;
  bool hold_raises = false;
  std::string log_number_outcome;
  std::vector<std::string> log;

 private:
  // Notes the call as "what arg", or as "what" alone when the argument is empty, so that no
  // trailing space gets into the comparison.
  bool Call(std::string_view what, std::string_view arg, bool result = true) {
    calls_.push_back(std::string(what) + (arg.empty() ? "" : " ") + std::string(arg));
    return result;
  }
  Calls& calls_;
};

// The window side: a selected row and the calls made.
class FakeView final : public CommandView {
 public:
  explicit FakeView(Calls& calls) : calls_(calls) {}

  std::optional<int> SelectedTaskRow() const override { return selected; }
  // Moves the selection as a real click would, besides noting the call.
  void ClickTaskRow(int row) override {
    selected = row;
    calls_.push_back("Click " + std::to_string(row));
  }
  void RefreshQueueView() override { calls_.push_back("Refresh"); }
  // Keeps just the latest states and makes no entry in the call list; ShowStatusBar does the same
  // with its texts.
  void ShowCommandStates(const CommandStates& s) override { states = s; }
  void ShowStatusBar(const StatusPanelTexts& t) override { texts = t; }
  // The command is dropped, so the list shows that tasks were asked for but not which ones.
  void ShowTasks(Command) override { calls_.push_back("ShowTasks"); }
  void ShowTaskProperties(std::string_view key) override {
    calls_.push_back("Properties " + std::string(key));
  }
  void ShowServerLog() override { calls_.push_back("ServerLog"); }
  void ShowOptions() override { calls_.push_back("Options"); }
  void ShowSupport() override { calls_.push_back("Support"); }
  void ShowAbout() override { calls_.push_back("About"); }
  bool OpenHelpContents(std::string_view file) override {
    calls_.push_back("Help " + std::string(file));
    return help_opens;
  }
  void CloseMainWindow() override { calls_.push_back("Close"); }

  std::optional<int> selected;
  bool help_opens = true;
  CommandStates states;
  StatusPanelTexts texts;

 private:
  Calls& calls_;
};

// The queue-folder dialog cancelled; nothing else is expected of it.
class CancelledFolderDialog final : public QueueFolderEngine {
 public:
  explicit CancelledFolderDialog(Calls& calls) : calls_(calls) {}
  std::string ChooseQueueFolder() override {
    // The empty string returned below stands for a cancelled dialog.
    calls_.push_back("ChooseQueueFolder");
    return "";
  }
  bool LoadServPath() override { return Unexpected("LoadServPath"); }
  bool LockQueue(std::string*) override { return Unexpected("LockQueue"); }
  bool CheckQueueFolders(std::string_view) override { return Unexpected("CheckQueueFolders"); }
  bool MoveQueue(std::string*) override { return Unexpected("MoveQueue"); }
  void KeepQueue() override { (void)Unexpected("KeepQueue"); }
  bool SaveQueueDatabase() override { return Unexpected("SaveQueueDatabase"); }
  engine::ServerState& server_state() override {
    (void)Unexpected("server_state");
    // The interface wants a reference, so a real ServerState has to exist even though no test
    // expects it to be used.
    return state_;
  }

 private:
  // Noting the name makes a test that compares the whole call list fail, and the entry tells which
  // engine step was reached. False is what the bool methods then report.
  bool Unexpected(std::string_view what) {
    calls_.emplace_back(what);
    return false;
  }
  Calls& calls_;
  SystemClock clock_;
  SystemRandom random_;
  vx::testing::TempSettingsStore store_;
  // Built from the three members above, so it must stay declared after them.
  engine::ServerState state_{clock_, random_, store_.settings()};
};

// Answers each question with a script, running an action while it is open.
class QuestionBox final : public MessageService {
 public:
  MessageAnswer Show(std::string_view text, MessageButtons buttons, MessageIcon,
                     MessageAnswer default_answer) override {
    shown.emplace_back(text);
    // A box with only an OK button returns here, so neither the action nor the scripted answer
    // applies to it.
    if (buttons == MessageButtons::kOk) return MessageAnswer::kOk;
    if (while_open) while_open();
    // With no scripted answer the box returns the caller's default, which lets a test check what
    // that default is.
    return answer.value_or(default_answer);
  }
  std::optional<MessageAnswer> answer;
  // Runs after the question is noted and before it is answered, to imitate the queue changing
  // while the user thinks.
  std::function<void()> while_open;
  std::vector<std::string> shown;
};

class WindowCommandsTest : public ::testing::Test {
 protected:
  WindowCommandsTest() {
    tables_.TaskTable().AddColumn({"JobName", "Task Name", "1"});
    tables_.TaskTable().AddColumn({"Status", "Task Status", "1"});
    tables_.TaskTable().AddColumn({"RepCancel", "", ""});
    views_.TaskView().AddColumn({"JobName", "Task Name", "1"});
  }

  // Puts the keys into the table and the view in the same order, so view row 1 after adding a and
  // b is b. RepCancel starts at 3 so that a test can tell when it is set to 0.
  void AddTasks(std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      tables_.TaskTable().AddRow(key, key);
      tables_.TaskTable().SetCell(key, "Status", "Ready");
      tables_.TaskTable().SetCell(key, "RepCancel", "3");
      views_.TaskView().AddRow(key, key);
    }
  }

  // Each call builds a new object over the same fixture members. A test that depends on state kept
  // between commands, such as the start and stop states, must hold on to one object.
  WindowCommands Commands(std::string help_file = "") {
    return WindowCommands(tables_, views_, control_, folders_, view_, box_, std::move(help_file));
  }

  // The order of these members matters: the fakes take a reference to the call list, the tables
  // need the settings store and the views need the tables. Members are built from top to bottom
  // and destroyed in reverse.
  Calls calls_;
  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables_{settings_store_.settings()};
  QueueViews views_{tables_};
  FakeControl control_{calls_};
  CancelledFolderDialog folders_{calls_};
  FakeView view_{calls_};
  QuestionBox box_;
};

TEST_F(WindowCommandsTest, TaskButtonsDoNothingAtAllWithoutASelection) {
  AddTasks({"a"});
  WindowCommands commands = Commands();
  for (const char* key : {"Run", "Pause", "Stop", "Prop", "Previous", "Next", "Unknown"}) {
    commands.ToolbarClick(key);
  }
  // Not even a refresh is expected, unlike a click with a task selected.
  EXPECT_EQ(calls_, Calls{});
  EXPECT_EQ(box_.shown, std::vector<std::string>{});
}

TEST_F(WindowCommandsTest, QueueAndRefreshButtonsWorkOnAnEmptyList) {
  WindowCommands commands = Commands();
  for (const char* key : {"Refresh", "StartQ", "StopQ"}) commands.ToolbarClick(key);
  // The Refresh button gives two entries: its own refresh and the one that follows a handled
  // click. The queue buttons give their action and then one refresh.
  EXPECT_EQ(calls_, (Calls{"Refresh", "Refresh", "QSS true", "Refresh", "QSS false", "Refresh"}));
}

TEST_F(WindowCommandsTest, TaskButtonsActOnTheSelectedTaskThenRefresh) {
  AddTasks({"a", "b"});
  view_.selected = 1;
  // Stop asks before it cancels; without a Yes, "Cancel b" would be missing below.
  box_.answer = MessageAnswer::kYes;
  WindowCommands commands = Commands();
  for (const char* key : {"Run", "Pause", "Stop", "Prop"}) commands.ToolbarClick(key);
  EXPECT_EQ(calls_, (Calls{"Resume b", "Refresh", "Hold b", "Refresh", "Cancel b", "Refresh",
                           "Properties b", "Refresh"}));
}

TEST_F(WindowCommandsTest, PreviousAndNextClickTheNeighbouringRow) {
  struct Case {
    int rows;
    int selected;
    const char* key;
    Calls calls;
  };
  // At the first row Previous clicks nothing, and at the last row Next clicks nothing, but the
  // refresh still follows.
  const Case cases[] = {
      {3, 1, "Previous", {"Click 0", "Refresh"}},
      {3, 1, "Next", {"Click 2", "Refresh"}},
      {3, 0, "Previous", {"Refresh"}},
      {3, 2, "Next", {"Refresh"}},
      {3, 2, "Previous", {"Click 1", "Refresh"}},
      {1, 0, "Previous", {"Refresh"}},
      {1, 0, "Next", {"Refresh"}},
  };
  for (const Case& c : cases) {
    views_.TaskView().ClearRows();
    // Rows go into the view only and the task table stays empty, so the neighbour has to be found
    // from the view's rows.
    for (int n = 0; n < c.rows; ++n) views_.TaskView().AddRow(std::to_string(n), "");
    view_.selected = c.selected;
    calls_.clear();
    Commands().ToolbarClick(c.key);
    EXPECT_EQ(calls_, c.calls) << c.rows << " rows, row " << c.selected << ", " << c.key;
  }
}

TEST_F(WindowCommandsTest, CancelAsksAndOnYesStopsRepetitionsAndCancels) {
  AddTasks({"a", "b"});
  view_.selected = 0;
  box_.answer = MessageAnswer::kYes;
  Commands().Run(Command::kCancel);
  EXPECT_EQ(box_.shown, std::vector<std::string>{"Are you sure you want to cancel \"a\" task?"});
  EXPECT_EQ(tables_.TaskTable().Cell("a", "RepCancel"), "0");
  // No refresh follows here: Run carries out the menu command alone, whereas ToolbarClick adds a
  // refresh.
  EXPECT_EQ(calls_, Calls{"Cancel a"});
}

TEST_F(WindowCommandsTest, CancelAnsweredNoOrByDefaultLeavesTheTaskAlone) {
  AddTasks({"a"});
  view_.selected = 0;
  // The second value is an empty optional, so the box returns the default it was given; the task
  // surviving shows that this default is not Yes.
  for (std::optional<MessageAnswer> answer :
       {std::optional(MessageAnswer::kNo), std::optional<MessageAnswer>()}) {
    box_.answer = answer;
    Commands().Run(Command::kCancel);
    EXPECT_EQ(tables_.TaskTable().Cell("a", "RepCancel"), "3");
    EXPECT_EQ(calls_, Calls{});
  }
}

TEST_F(WindowCommandsTest, CancelOfATaskThatWentWhileAskingCancelsNothing) {
  AddTasks({"a"});
  view_.selected = 0;
  box_.answer = MessageAnswer::kYes;
  // The task leaves the table while the question is open, so the Yes arrives for a task that no
  // longer exists.
  box_.while_open = [this] { tables_.TaskTable().RemoveRow("a"); };
  Commands().Run(Command::kCancel);
  EXPECT_EQ(box_.shown.size(), 1u);
  EXPECT_EQ(calls_, Calls{});
}

TEST_F(WindowCommandsTest, PropertiesWithoutASelectionSaysSo) {
  AddTasks({"a"});
  WindowCommands commands = Commands();
  commands.Run(Command::kProperties);
  // The toolbar's Prop button stays silent without a selection, but the menu command tells the
  // user.
  EXPECT_EQ(box_.shown, std::vector<std::string>{"No Task Selected!"});
  view_.selected = 0;
  commands.Run(Command::kProperties);
  EXPECT_EQ(calls_, Calls{"Properties a"});
}

TEST_F(WindowCommandsTest, AnEngineErrorIsLoggedAndGoesNoFurther) {
  AddTasks({"a"});
  view_.selected = 0;
  control_.hold_raises = true;
  ASSERT_NO_THROW(Commands().ToolbarClick("Pause"));
  ASSERT_EQ(control_.log.size(), 1u);
  // The message joins the command's menu name with the description carried by the VxError, on a
  // second line.
  EXPECT_EQ(control_.log[0],
            "Error occurred while running the command \"mnuControlsHold\"!\nhold failed");
  // The refresh after the click still happens although the hold failed.
  EXPECT_EQ(calls_, Calls{"Refresh"});
}

TEST_F(WindowCommandsTest, McAndRefBarShowTheCurrentTables) {
  AddTasks({"a", "b"});
  tables_.TaskTable().SetCell("b", "Status", "Waiting - Hold");
  control_.started = true;
  view_.selected = 1;
  WindowCommands commands = Commands();
  commands.MC();
  // Row 1 is b, which is on hold, so it can be resumed but not held or cancelled. It is also the
  // last of two rows, so Previous is enabled and Next is not.
  EXPECT_TRUE(view_.states.resume);
  EXPECT_FALSE(view_.states.hold);
  EXPECT_FALSE(view_.states.cancel);
  EXPECT_TRUE(view_.states.previous);
  EXPECT_FALSE(view_.states.next);
  commands.RefBar();
  EXPECT_EQ(view_.texts, (StatusPanelTexts{"All Tasks: 2", "Visible Tasks: 2", "Task's Steps: 0",
                                           "Queue: Running"}));
  control_.started = false;
  // RefBar asks the engine again on each call, so the changed flag shows without a new
  // WindowCommands.
  commands.RefBar();
  EXPECT_EQ(view_.texts[3], "Queue: Stopped");
}

TEST_F(WindowCommandsTest, StartStopStatesSurviveMc) {
  WindowCommands commands = Commands();
  commands.EnableStartStopQueue(true);
  commands.MC();
  // A started queue can only be stopped. MC works out the task states afresh and must carry these
  // two over unchanged.
  EXPECT_FALSE(view_.states.start_queue);
  EXPECT_TRUE(view_.states.stop_queue);
  EXPECT_FALSE(view_.states.resume);
  EXPECT_EQ(commands.states(), view_.states);
}

TEST_F(WindowCommandsTest, ChangeTaskLogNumberShowsTheEnginesOutcome) {
  const std::string outcome = "Task Log File Number Has Been Successfully Changed.";
  control_.log_number_outcome = outcome;
  WindowCommands commands = Commands();
  commands.Run(Command::kChangeTaskLogNumber);
  control_.log_number_outcome = "";
  commands.Run(Command::kChangeTaskLogNumber);
  // Two runs give one box: an empty outcome from the engine shows nothing.
  EXPECT_EQ(box_.shown, std::vector<std::string>{outcome});
  EXPECT_EQ(calls_, (Calls{"AdvanceTaskLogNumber", "AdvanceTaskLogNumber"}));
}

TEST_F(WindowCommandsTest, OptionsSavesColumnWidthsFirst) {
  Commands().Run(Command::kOptions);
  // The shared list proves the order: the widths are saved before the options window opens.
  EXPECT_EQ(calls_, (Calls{"SaveColumnWidths", "Options"}));
}

TEST_F(WindowCommandsTest, HelpContentsNeedsAHelpFileTheViewerOpens) {
  // The process id keeps test runs going on at the same time from sharing one file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vx-help-" + std::to_string(::getpid()) + ".html");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // commands look for it.
  std::ofstream(file) << "<html></html>";
  struct Case {
    std::string help_file;
    bool opens;
    Calls calls;
    bool no_help_box;
  };
  // An empty name and a missing file never reach the viewer and give the no-help box. An existing
  // file reaches it, and the box then appears only if the viewer fails to open it.
  const Case cases[] = {
      {"", true, {}, true},
      {file.string() + ".missing", true, {}, true},
      {file.string(), false, {"Help " + file.string()}, true},
      {file.string(), true, {"Help " + file.string()}, false},
  };
  for (const Case& c : cases) {
    calls_.clear();
    box_.shown.clear();
    view_.help_opens = c.opens;
    Commands(c.help_file).Run(Command::kHelpContents);
    EXPECT_EQ(calls_, c.calls) << c.help_file;
    EXPECT_EQ(box_.shown, c.no_help_box ? std::vector<std::string>{std::string(kNoHelp)}
                                        : std::vector<std::string>{});
  }
  std::filesystem::remove(file);
}

TEST_F(WindowCommandsTest, SetQueueFolderShowsTheQueueFolderDialog) {
  testing::TempSettingsStore settings;
  Commands().Run(Command::kSetQueueFolder);
  // Cancelled: nothing else happens.
  EXPECT_EQ(calls_, Calls{"ChooseQueueFolder"});
  // An engine error would have been caught and logged rather than thrown, so the log is checked as
  // well.
  EXPECT_TRUE(control_.log.empty());
}

TEST_F(WindowCommandsTest, OtherMenuItemsOpenTheirWindows) {
  WindowCommands commands = Commands();
  for (Command command : {Command::kServerLog, Command::kViewRunning, Command::kSupport,
                          Command::kAbout, Command::kRefresh, Command::kExit}) {
    commands.Run(command);
  }
  // One entry for each command, in the order they ran; the menu's Refresh gives a single refresh
  // where the toolbar button gives two.
  EXPECT_EQ(calls_, (Calls{"ServerLog", "ShowTasks", "Support", "About", "Refresh", "Close"}));
}

}  // namespace
}  // namespace vx::window
