// The server's window with everything it is made of, wired to the engine:
// the main window and its services, the boxes, the splash, the menus and
// toolbar, the queue control and the dialogs. It stands for the commands'
// view of the window. Built only when the server has a display.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/queue_server.h"
#include "window/command_binding.h"
#include "window/help_window.h"
#include "window/open_file_dialog.h"
#include "window/process_runner.h"
#include "window/qt_host.h"
#include "window/qt_message_service.h"
#include "window/qt_window_services.h"
#include "window/queue_control.h"
#include "window/queue_folder_dialog.h"
#include "window/queue_views.h"
#include "window/splash_screen.h"
#include "window/window_commands.h"

namespace vx::window {

class ServerWindow final : public CommandView {
 public:
  // Builds the window over the server's tables and views (which must
  // outlive it) and hands it, the boxes and the splash to the host; call
  // before the server's StartUp. close_query answers whether the window may
  // close (the server's shutdown question).
  ServerWindow(engine::QueueServer& server, QueueViews& views, QtEngineHost& host,
               std::function<bool()> close_query);
  ~ServerWindow() override;

  // Shows the splash screen while the server starts.
  void ShowSplash();
  // The start is over: the splash goes, the window stays.
  void FinishSplash();
  // A second start of the server asked for the window: shown and raised.
  void BringToFront();
  // Keeps the window's placement in the settings (the server ends without
  // closing its window when a signal ends it).
  void SavePlacement() const { services_.window().SavePlacement(); }
  // The main window (for tests).
  MainWindow& main_window() { return services_.window(); }

  // CommandView.
  std::optional<int> SelectedTaskRow() const override;
  void ClickTaskRow(int row) override;
  void RefreshQueueView() override;
  void ShowCommandStates(const CommandStates& states) override;
  void ShowStatusBar(const StatusPanelTexts& texts) override;
  void ShowTasks(Command filter) override;
  void ShowTaskProperties(std::string_view task_key) override;
  void ShowServerLog() override;
  void ShowOptions() override;
  void ShowSupport() override;
  void ShowAbout() override;
  bool OpenHelpContents(std::string_view help_file) override;
  void CloseMainWindow() override;

 private:
  engine::QueueServer& server_;
  QueueViews& views_;
  QtWindowServices services_;
  QtMessageService messages_;
  SplashScreen splash_;
  SystemProcessRunner runner_;
  QtFolderChooser chooser_;
  OpenFileDialog file_dialog_;  // remembers its folder for the window's life
  EngineQueueControl control_;
  DialogQueueFolderEngine folder_engine_;
  QtHelpWindow help_;
  CommandBinding binding_;
  WindowCommands commands_;
};

}  // namespace vx::window
