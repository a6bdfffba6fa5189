// What the main window's menu items and toolbar buttons do. The commands
// work on the queue tables and call the queue engine (QueueControl,
// QueueFolderEngine) and the window itself (CommandView) through
// interfaces, so the whole of their logic, questions included, runs in
// tests without a display; the Qt layer implements the interfaces and
// routes its actions' triggers here.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "store/message_service.h"
#include "store/queue_tables.h"
#include "window/queue_views.h"
#include "window/command_catalog.h"
#include "window/command_states.h"
#include "window/set_queue_folder.h"
#include "window/status_bar.h"

namespace vx::window {

// What the window's commands ask of the queue engine.
class QueueControl {
 public:
  virtual ~QueueControl() = default;
  // Starts (true) or stops (false) the queue; the engine then calls the
  // window's EnableStartStopQueue and RefBar.
  virtual void QSS(bool start) = 0;
  // True while the dispatch timer runs.
  virtual bool QueueStarted() const = 0;
  // The engine's task commands; each refreshes the lists itself.
  virtual bool ResumeQueuedTask(std::string_view task_key) = 0;
  virtual bool HoldQueuedTask(std::string_view task_key) = 0;
  virtual bool CancelQueuedTask(std::string_view task_key) = 0;
  // Moves the task log to a new number and logs the outcome; gives the
  // outcome's text ("" when nothing could be done).
  virtual std::string AdvanceTaskLogNumber() = 0;
  // Stores the visible lists' column widths in the settings.
  virtual void SaveColumnWidths() = 0;
  // Appends an entry to the server log.
  virtual void WriteServerLog(std::string_view message) = 0;
};

// What the window's commands ask of the window.
class CommandView {
 public:
  virtual ~CommandView() = default;
  // The task view's selected row, 0-based; none without a selection.
  virtual std::optional<int> SelectedTaskRow() const = 0;
  // Selects the row and runs the task-click handling (its steps are shown,
  // then MC).
  virtual void ClickTaskRow(int row) = 0;
  // Shows the lists again for the selected tree node.
  virtual void RefreshQueueView() = 0;
  // Enables and disables the menu items and toolbar buttons.
  virtual void ShowCommandStates(const CommandStates& states) = 0;
  // Writes status-bar panels 1 to 4.
  virtual void ShowStatusBar(const StatusPanelTexts& texts) = 0;
  // Shows the tasks of one View menu filter (kViewAll ... kViewComplete).
  virtual void ShowTasks(Command filter) = 0;
  // The modal windows and dialogs the commands open.
  virtual void ShowTaskProperties(std::string_view task_key) = 0;
  virtual void ShowServerLog() = 0;
  virtual void ShowOptions() = 0;
  virtual void ShowSupport() = 0;
  virtual void ShowAbout() = 0;
  // Opens the help file's contents in the help viewer; false when it could
  // not be opened.
  virtual bool OpenHelpContents(std::string_view help_file) = 0;
  // Closes the main window; the server's shutdown follows.
  virtual void CloseMainWindow() = 0;
};

// The box texts of the commands.
inline constexpr std::string_view kNoTaskSelected = "No Task Selected!";
inline constexpr std::string_view kNoHelp =
    "Unable to display Help Contents. There is no Help associated with this project.";
// "Are you sure you want to cancel "<key>" task?"
std::string CancelQuestion(std::string_view task_key);

// The main window's commands, their states and the status bar.
class WindowCommands {
 public:
  // folders: what Set Queue Folder works with; help_file: the help file's
  // path ("" when the program has none).
  WindowCommands(QueueTables& tables, const QueueViews& views, QueueControl& control,
                 QueueFolderEngine& folders, CommandView& view, MessageService& messages,
                 std::string help_file);

  // Runs the command as its menu item does. An error that escapes the
  // command is logged and goes no further, so none reaches the event loop.
  void Run(Command command);
  // The toolbar's click on the button with that key.
  void ToolbarClick(std::string_view key);
  // Sets the task commands' states from the task view's selection (MC).
  void MC();
  // Rewrites status-bar panels 1 to 4.
  void RefBar();
  // Enables Start Queue exactly when the queue is stopped and Stop Queue
  // exactly when it runs.
  void EnableStartStopQueue(bool started);
  // The states last shown.
  const CommandStates& states() const { return states_; }

 private:
  void RunUnguarded(Command command);
  void ResumeOrHold(bool resume);
  void CancelSelectedTask();
  void ShowSelectedTaskProperties();
  void ChangeTaskLogNumber();
  void ShowHelpContents();
  void MoveSelection(int step);
  void Inform(std::string_view text);
  void LogError(std::string_view what, const std::exception& error);

  QueueTables& tables_;
  const QueueViews& views_;
  QueueControl& control_;
  QueueFolderEngine& folders_;
  CommandView& view_;
  MessageService& messages_;
  std::string help_file_;
  CommandStates states_;
};

}  // namespace vx::window
