// What the engine asks of the server window: the task tree, the visible lists,
// the status bar, the queue's start and stop commands, the queue-folder
// dialog and the window's set-up and placement at start-up. The window implements it; a server without a display uses the
// headless implementation, which has none of these and does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// Where the main window stands, in twips, and its state (0 normal,
// 1 minimised, 2 maximised).
struct WindowPlacement {
  std::int32_t left = 1000;
  std::int32_t top = 1000;
  std::int32_t width = 10000;
  std::int32_t height = 8000;
  std::int16_t state = 0;
  bool operator==(const WindowPlacement&) const = default;
};

class WindowServices {
 public:
  virtual ~WindowServices() = default;
  // The window's own set-up before the queue folder is looked at (display
  // options, fonts, status-bar panels, the support item's caption, icons).
  // This and the four below do nothing where there is no window.
  virtual void SetUpWindow() {}
  // Selects the task tree's node with that key.
  virtual void SelectTreeNode(std::string_view) {}
  // Lays the window's controls out, unless it is minimised.
  virtual void LayOut() {}
  // Moves, sizes and shows the window as placement says.
  virtual void PlaceWindow(const WindowPlacement&) {}
  // From now on the window cannot be made smaller than this many twips.
  virtual void SetMinimumTrackSize(std::int32_t /*width*/, std::int32_t /*height*/) {}
  // Rebuilds the task tree from the task table, then RefreshQueueView. Its
  // errors go to the server log; none leaves it.
  virtual void LoadTree() = 0;
  // Fills the task view with the tasks under the tree node node_key ("Jobs":
  // all), emptying it first when clear. Its errors go to the server log.
  virtual void LoadListFromTree(std::string_view node_key, bool clear) = 0;
  // Shows the lists again for the selected tree node.
  virtual void RefreshQueueView() = 0;
  // Rewrites the status bar: the task counts and whether the queue runs.
  virtual void RefBar() = 0;
  // Enables the Start Queue menu item and toolbar button exactly when the
  // queue is stopped, and Stop Queue exactly when it is started.
  virtual void EnableStartStopQueue(bool started) = 0;
  // Shows the queue-folder dialog until it closes; the folder the operator
  // chose, or "" when none was.
  virtual std::string ShowQueueFolderDialog() = 0;
  // True when the task tree has a node with that key.
  virtual bool HasTreeNode(std::string_view key) = 0;
};

// The services of a server without a window: no tree, no lists on screen,
// no dialog.
class HeadlessWindowServices final : public WindowServices {
 public:
  void LoadTree() override {}
  void LoadListFromTree(std::string_view, bool) override {}
  void RefreshQueueView() override {}
  void RefBar() override {}
  void EnableStartStopQueue(bool) override {}
  std::string ShowQueueFolderDialog() override { return ""; }
  bool HasTreeNode(std::string_view) override { return false; }
};

}  // namespace vx
