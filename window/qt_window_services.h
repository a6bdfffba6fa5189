// The window services of a server with a display: the engine's calls reach
// the queue's view model and the main window that mirrors it. The status
// bar, the queue commands and the queue-folder dialog belong to other parts
// of the window, which fill the hooks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/queue_tables.h"
#include "window/list_display_format.h"
#include "window/main_window.h"
#include "window/queue_view_model.h"
#include "window/window_services.h"

namespace vx::window {

// Work of the window's other parts; an empty hook does nothing ("" for the
// dialog).
struct QtWindowHooks {
  // The window's own set-up (status-bar panels, menus, icons).
  std::function<void()> set_up_window;
  // Recomputes the command states for the selected task.
  std::function<void()> update_commands;
  // Rewrites the status bar.
  std::function<void()> ref_bar;
  // Enables Start Queue or Stop Queue.
  std::function<void(bool started)> enable_start_stop_queue;
  // Shows the queue-folder dialog; the folder chosen or "".
  std::function<std::string()> show_queue_folder_dialog;
};

class QtWindowServices final : public WindowServices {
 public:
  // Builds the view model over tables and views (which must outlive this)
  // and the main window mirroring it; log takes the server log's entries.
  QtWindowServices(QueueTables& tables, QueueViews& views,
                   std::function<void(std::string_view)> log);
  ~QtWindowServices() override;

  MainWindow& window() { return *window_; }
  const MainWindow& window() const { return *window_; }
  QueueViewModel& model() { return model_; }
  const QueueViewModel& model() const { return model_; }
  // The hooks the other parts of the window fill.
  QtWindowHooks& hooks() { return hooks_; }

  void SetUpWindow() override;
  void SelectTreeNode(std::string_view key) override;
  void LayOut() override;
  void PlaceWindow(const WindowPlacement& placement) override;
  void SetMinimumTrackSize(std::int32_t width, std::int32_t height) override;
  void LoadTree() override;
  void LoadListFromTree(std::string_view node_key, bool clear) override;
  void RefreshQueueView() override;
  void RefBar() override;
  void EnableStartStopQueue(bool started) override;
  std::string ShowQueueFolderDialog() override;
  bool HasTreeNode(std::string_view key) override;

 private:
  // The view model's refresh: display texts, then the window catches up.
  void RefreshDisplay(bool steps_only);
  void Log(std::string_view text) const;

  std::function<void(std::string_view)> log_;
  QtWindowHooks hooks_;
  DisplayListRefresher refresher_;
  QueueViewModel model_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace vx::window
