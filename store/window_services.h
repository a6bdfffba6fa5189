// What the engine asks of the server window: the task tree, the visible lists,
// the status bar, the queue's start and stop commands and the queue-folder
// dialog. The window implements it; a server without a display uses the
// headless implementation, which has none of these and does nothing.
#pragma once

#include <string>
#include <string_view>

namespace vx {

class WindowServices {
 public:
  virtual ~WindowServices() = default;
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
  // True when the task tree has a node with that key; may raise.
  virtual bool HasTreeNode(std::string_view key) = 0;
};

// True when the window's task tree has a node with that key; False when it
// has none and on any error.
bool NodeExists(WindowServices& window, std::string_view key);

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
