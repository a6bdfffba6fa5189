/*
 * Puts together the main window, the menus, toolbar and status bar, the commands and the dialogs,
 * and carries calls between them and the queue server. A menu choice goes from binding_ to
 * commands_, which calls back into the CommandView methods here; these act on services_, binding_
 * or help_, or open a dialog. Calls the other way reach commands_ through the hooks that the
 * constructor sets. Nearly all parts hold pointers or references to one another, so the order in
 * which the members are declared matters.
 */
#include "window/server_window.h"

#include <QString>
#include <chrono>
#include <utility>

#include "engine/queue_folders.h"
#include "engine/server_start.h"
#include "platform/clock.h"
#include "store/resource_classes.h"
#include "store/server_log.h"
#include "store/task_rows.h"
#include "window/about_dialog.h"
#include "window/list_table_model.h"
#include "window/main_window.h"
#include "window/options_dialog.h"
#include "window/server_log_dialog.h"
#include "window/support_form.h"
#include "window/task_properties_window.h"

namespace vx::window {
namespace {

// The tree node each View menu filter shows.
std::string_view FilterNode(Command filter) {
  // The indexes follow the order of kStatusGroups: kViewWaiting gives kStatusGroups[2], for
  // example. Reordering that array changes what the filters show. Any command not listed shows the
  // root node, so no filter ends without a node.
  switch (filter) {
    case Command::kViewRunning:
      return kStatusGroups[0];
    case Command::kViewReady:
      return kStatusGroups[1];
    case Command::kViewWaiting:
      return kStatusGroups[2];
    case Command::kViewComplete:
      return kStatusGroups[3];
    default:
      return kRootNodeKey;
  }
}

}  // namespace

// The members are built in the order the header declares them, whatever the order written here.
// commands_ comes last, so everything it is handed already exists. The lambdas for the folder
// engine capture this and must not be called after the window object is gone.
ServerWindow::ServerWindow(engine::QueueServer& server, QueueViews& views, QtEngineHost& host,
                           std::function<bool()> close_query)
    : server_(server),
      views_(views),
      services_(server.tables(), views,
                [&log = server.state().log](std::string_view text) { (void)log.Write(text); }),
      messages_(nullptr, std::string(engine::kApplicationTitle)),
      control_(server, views),
      folder_engine_(
          runner_, messages_, chooser_, &services_.window(),
          QueueFolderHooks{
              [this] { return server_.folders().LoadServPath(); },
              [this](std::string* why) { return server_.LockNewQueue(why); },
              [this](std::string_view root) { return server_.folders().CheckQueueFolders(root); },
              [this](std::string* why) { return server_.MoveQueue(why); },
              [this] { server_.KeepQueue(); }, [this] { return server_.SaveQueueDatabase(); }},
          server.state()),
      help_(FindHelpFolder(engine::ProgramFolder(), SourceTreeHelpFolder()), messages_,
            &services_.window()),
      binding_(services_.window().menuBar(), services_.window().toolBar(),
               services_.window().statusBar()),
      // The manual is the program's own help window over its HTML pages.
      commands_(server.tables(), views, control_, folder_engine_, *this, messages_,
                help_.ContentsFile()) {
  // binding_ is built before commands_, so it can only be given the pointer now.
  binding_.Attach(&commands_);
  // This must stay a reference: on a copy, the assignments below would never reach services_.
  QtWindowHooks& hooks = services_.hooks();
  hooks.update_commands = [this] { commands_.MC(); };
  hooks.ref_bar = [this] { commands_.RefBar(); };
  hooks.enable_start_stop_queue = [this](bool started) { commands_.EnableStartStopQueue(started); };
  // At a first start the splash would cover the dialog.
  hooks.show_queue_folder_dialog = [this] {
    splash_.hide();
    std::string folder =
        RunQueueFolderDialog(server_.state().settings, runner_, messages_, chooser_, nullptr);
    splash_.show();
    return folder;
  };
  // With the window as context object, Qt drops both connections when it is destroyed, so the
  // lambdas are not run for a dead window.
  MainWindow& window = services_.window();
  QObject::connect(&window, &MainWindow::taskMenuRequested, &window,
                   [this](const QPoint& at) { binding_.PopUpTaskMenu(at); });
  QObject::connect(&window, &MainWindow::taskRowDoubleClicked, &window,
                   [this] { commands_.Run(Command::kProperties); });
  window.SetCloseQuery(std::move(close_query));
  // The host comes last, when the hooks and the close query are in place. It is given addresses of
  // members here, so it must not use them after this object is destroyed.
  host.UseDisplay(&services_, &messages_,
                  [this](std::string_view text) { splash_.SetStatusText(text); });
}

// Members go in reverse order of declaration, so services_, which holds the main window, outlives
// the dialogs, help and commands that were given its address.
ServerWindow::~ServerWindow() = default;

void ServerWindow::ShowSplash() { splash_.show(); }

void ServerWindow::FinishSplash() { splash_.finish(&services_.window()); }

void ServerWindow::BringToFront() {
  MainWindow& window = services_.window();
  // Only a minimized window is changed, so a maximized one keeps its size.
  if (window.isMinimized()) window.showNormal();
  window.raise();
  window.activateWindow();
}

// The selection is held as a task key, and its row is looked up on each call because rows can
// move. No selection and a selected task that has no row in the table both give nullopt.
std::optional<int> ServerWindow::SelectedTaskRow() const {
  const std::string key = services_.model().SelectedTask();
  if (key.empty()) return std::nullopt;
  const int row = services_.window().taskModel().RowOf(key);
  if (row < 0) return std::nullopt;
  return row;
}

void ServerWindow::ClickTaskRow(int row) { services_.window().ClickTaskRow(row); }

void ServerWindow::RefreshQueueView() { services_.RefreshQueueView(); }

void ServerWindow::ShowCommandStates(const CommandStates& states) {
  binding_.ShowCommandStates(states);
}

void ServerWindow::ShowStatusBar(const StatusPanelTexts& texts) { binding_.ShowStatusBar(texts); }

void ServerWindow::ShowTasks(Command filter) {
  services_.model().ShowNode(FilterNode(filter));
  services_.window().Sync();
}

void ServerWindow::ShowTaskProperties(std::string_view task_key) {
  TaskPropertiesServices services(server_.tables(), server_.state().clock);
  // A run that goes on after the queue moved has its files under the old root.
  std::string rel;
  const QueueFs* root = nullptr;
  // root stays null when reading the task or finding its root throws; the window then still opens,
  // on the queue's current root.
  try {
    root = server_.folders().RootOf(TaskRowReader(server_.tables(), task_key).RunFolder(), &rel);
  } catch (const std::exception&) {
  }
  services.fs = root != nullptr ? root : &server_.folders().fs();
  engine::StepStartContext& engine = server_.step_start();
  services.set_priority = PriorityThroughEngine(engine);
  services.refresh_view = [this] { RefreshQueueView(); };
  services.save_queue_database = [this] { (void)server_.SaveQueueDatabase(); };
  ShowTaskPropertiesWindow(std::move(services), task_key, messages_, &services_.window());
}

void ServerWindow::ShowServerLog() {
  const engine::ServerState& state = server_.state();
  ShowServerLogDialog(state.log.path(), state.clock, messages_, &services_.window());
}

void ServerWindow::ShowOptions() {
  engine::RunnerSlots& runners = server_.slots();
  // The two lambdas work on the live slots, so a limit set through the backend reaches the runner
  // without a restart.
  ServerOptionsBackend backend(
      server_.state(), [&runners] { return runners.max_run_jobs(); },
      [&runners](std::int32_t limit) { runners.set_max_run_jobs(limit); });
  OptionsDialogServices services;
  // The backend lives on this stack frame, so the dialog must be finished with it when
  // ShowOptionsDialog returns.
  services.backend = &backend;
  services.classes = &server_.state().classes;
  services.save_classes = [&server = server_](const ResourceClasses& classes) {
    return SaveClasses(classes, server.folders().fs(), engine::kDataFolderName, server.state().log);
  };
  services.tables = &server_.tables();
  services.views = &views_;
  services.queue_fs = &server_.folders().fs();
  services.calendar = &server_.state().calendar;
  // Rounds down to the day: 17:40 becomes 00:00 of the same date. It is worked out once, so a
  // dialog left open past midnight keeps the day it was opened on.
  services.today = std::chrono::floor<std::chrono::days>(server_.state().clock.Now());
  services.refresh_view = [this] { RefreshQueueView(); };
  services.help = &help_;
  ShowOptionsDialog(std::move(services), messages_, &services_.window());
}

void ServerWindow::ShowSupport() {
  ShowSupportForm(server_.state().settings, messages_, file_dialog_, &services_.window());
}

void ServerWindow::ShowAbout() {
  ShowAboutBox(server_.state().settings, runner_, messages_, &services_.window());
}

// The argument can be ignored because commands_ got that path from help_.ContentsFile() in the
// first place.
bool ServerWindow::OpenHelpContents(std::string_view /*help_file*/) { return help_.ShowTopic(""); }

void ServerWindow::CloseMainWindow() { services_.window().close(); }

}  // namespace vx::window
