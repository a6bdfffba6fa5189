/*
 * Carries out menu and toolbar commands by passing each on to the queue control, the window's view
 * or a message box. A toolbar click goes through Run, which logs a failed command, and then
 * refreshes the lists. Commands on a task turn the view's selected row into a task key first and
 * work with the key from there on. The object also holds the enabled states of the commands and
 * sends them to the view whenever they are worked out anew.
 */
#include "window/window_commands.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "store/task_rows.h"

namespace vx::window {
namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool IsFile(const std::string& path) {
  // With the error_code form a path that cannot be examined counts as no file instead of throwing.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The commands a toolbar click runs even while no task is selected.
bool WorksWithoutSelection(Command command) {
  return command == Command::kStartQueue || command == Command::kStopQueue ||
         command == Command::kRefresh;
}

}  // namespace

std::string CancelQuestion(std::string_view task_key) {
  return "Are you sure you want to cancel " + Quoted(task_key) + " task?";
}

// Everything but the help file's path is held by reference and must outlive this object.
WindowCommands::WindowCommands(QueueTables& tables, const QueueViews& views, QueueControl& control,
                               QueueFolderEngine& folders, CommandView& view,
                               MessageService& messages, std::string help_file)
    : tables_(tables),
      views_(views),
      control_(control),
      folders_(folders),
      view_(view),
      messages_(messages),
      help_file_(std::move(help_file)) {}

// A std::exception from a command ends here as a server log entry, so the caller is not told of
// the failure. A command without a menu item is logged as "?".
void WindowCommands::Run(Command command) {
  try {
    RunUnguarded(command);
  } catch (const std::exception& error) {
    const MenuItem* item = MenuItemFor(command);
    LogError("running the command " + Quoted(item ? item->name : "?"), error);
  }
}

// The switch has no default, so a compiler can warn when a new Command is left without a case.
void WindowCommands::RunUnguarded(Command command) {
  switch (command) {
    case Command::kStartQueue:
      return control_.QSS(true);
    case Command::kStopQueue:
      return control_.QSS(false);
    case Command::kSetQueueFolder:
      SetQueueFolder(folders_, tables_.settings(), messages_);
      return;
    case Command::kChangeTaskLogNumber:
      return ChangeTaskLogNumber();
    case Command::kExit:
      return view_.CloseMainWindow();
    case Command::kResume:
      return ResumeOrHold(true);
    case Command::kHold:
      return ResumeOrHold(false);
    case Command::kCancel:
      return CancelSelectedTask();
    case Command::kProperties:
      return ShowSelectedTaskProperties();
    case Command::kServerLog:
      return view_.ShowServerLog();
    case Command::kRefresh:
      return view_.RefreshQueueView();
    case Command::kViewAll:
    case Command::kViewRunning:
    case Command::kViewReady:
    case Command::kViewWaiting:
    case Command::kViewComplete:
      return view_.ShowTasks(command);
    case Command::kOptions:
      control_.SaveColumnWidths();
      return view_.ShowOptions();
    case Command::kHelpContents:
      return ShowHelpContents();
    case Command::kSupport:
      return view_.ShowSupport();
    case Command::kAbout:
      return view_.ShowAbout();
    case Command::kPreviousTask:
      return MoveSelection(-1);
    case Command::kNextTask:
      return MoveSelection(1);
  }
}

// An unknown key, or a task command with no task selected, does nothing at all, not even the
// refresh. Otherwise the lists are refreshed even after a command that failed, since Run has
// caught its error; the refresh has a guard of its own so that its failure is logged separately.
void WindowCommands::ToolbarClick(std::string_view key) {
  const ToolbarButton* button = FindToolbarButton(key);
  if (button == nullptr) return;
  if (!WorksWithoutSelection(button->command) &&
      !SelectedTaskKey(views_, view_.SelectedTaskRow())) {
    return;
  }
  Run(button->command);
  try {
    view_.RefreshQueueView();
  } catch (const std::exception& error) {
    LogError("refreshing the task lists", error);
  }
}

// The last states go in and the new ones are kept, here and in EnableStartStopQueue, so each of
// the two builds on what the other left in states_.
void WindowCommands::MC() {
  states_ =
      UpdateTaskCommandStates(states_, ReadTaskSelection(tables_, views_, view_.SelectedTaskRow()));
  view_.ShowCommandStates(states_);
}

void WindowCommands::RefBar() {
  view_.ShowStatusBar(StatusBarTexts(CountTasks(tables_, views_), control_.QueueStarted()));
}

void WindowCommands::EnableStartStopQueue(bool started) {
  states_ = UpdateQueueCommandStates(states_, started);
  view_.ShowCommandStates(states_);
}

void WindowCommands::ResumeOrHold(bool resume) {
  const std::optional<std::string> key = SelectedTaskKey(views_, view_.SelectedTaskRow());
  if (!key) return;
  // The engine refreshes the lists itself.
  if (resume) {
    control_.ResumeQueuedTask(*key);
  } else {
    control_.HoldQueuedTask(*key);
  }
}

// The key is a copy taken before the question, so the answer applies to the task named in it even
// if the rows or the selection change meanwhile.
void WindowCommands::CancelSelectedTask() {
  const std::optional<std::string> key = SelectedTaskKey(views_, view_.SelectedTaskRow());
  if (!key) return;
  // Enter or an unattended answer must never cancel a task: No is the default.
  const MessageAnswer answer = messages_.Show(CancelQuestion(*key), MessageButtons::kYesNo,
                                              MessageIcon::kQuestion, MessageAnswer::kNo);
  if (answer != MessageAnswer::kYes) return;
  // The engine's timers run while the question is open: the task may have gone.
  if (!tables_.ItemExists(ListSelector::kTaskTable, *key)) return;
  // Clearing the repetitions and cancelling are guarded one by one: when the first fails, it is
  // logged and the task is still cancelled.
  try {
    TaskRow(tables_, *key).ClearRepeatsAfterCancel();
  } catch (const std::exception& error) {
    LogError("stopping the repetitions of task " + Quoted(*key), error);
  }
  try {
    control_.CancelQueuedTask(*key);
  } catch (const std::exception& error) {
    LogError("cancelling task " + Quoted(*key), error);
  }
}

// Unlike resume, hold and cancel, which do nothing without a selection, this tells the user that
// no task is selected.
void WindowCommands::ShowSelectedTaskProperties() {
  const std::optional<std::string> key = SelectedTaskKey(views_, view_.SelectedTaskRow());
  if (key) {
    view_.ShowTaskProperties(*key);
  } else {
    Inform(kNoTaskSelected);
  }
}

// An empty outcome means there is nothing to tell, so no box is shown.
void WindowCommands::ChangeTaskLogNumber() {
  const std::string outcome = control_.AdvanceTaskLogNumber();
  if (!outcome.empty()) Inform(outcome);
}

void WindowCommands::ShowHelpContents() {
  // A help file that is missing or that the viewer cannot open gets the same
  // answer as a program without one.
  if (help_file_.empty() || !IsFile(help_file_) || !view_.OpenHelpContents(help_file_)) {
    Inform(kNoHelp);
  }
}

// The selection stops at both ends instead of wrapping: with 3 rows, stepping on from row 2 gives
// 3, which is out of range, and nothing happens. The move is made as a click on the row, so the
// view does the selecting.
void WindowCommands::MoveSelection(int step) {
  const std::optional<int> row = view_.SelectedTaskRow();
  const int rows = views_.TaskView().RowCount();
  if (!row || rows < 2) return;
  const int target = *row + step;
  if (target < 0 || target >= rows) return;
  view_.ClickTaskRow(target);
}

void WindowCommands::Inform(std::string_view text) {
  messages_.Show(text, MessageButtons::kOk, MessageIcon::kInformation, MessageAnswer::kOk);
}

// The callers' text must complete the sentence, as in: Error occurred while cancelling task "A"!
// The exception's own text follows on the next line.
void WindowCommands::LogError(std::string_view what, const std::exception& error) {
  control_.WriteServerLog("Error occurred while " + std::string(what) + "!\n" + error.what());
}

}  // namespace vx::window
