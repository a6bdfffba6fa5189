// What the queue start-up asks of the window the queue is shown in: its
// set-up, the queue-folder dialog, the first tree node and list, and its
// placement. Everything after start-up reaches the window as announcements
// (engine/queue_changes.h). A server without a display does none of these.
#pragma once

#include <string>
#include <string_view>

#include "store/settings.h"

namespace vx::engine {

class EngineWindow {
 public:
  virtual ~EngineWindow() = default;
  // The window's own set-up before the queue folder is looked at (display
  // options, fonts, status-bar panels, the support item's caption, icons).
  virtual void SetUpWindow() {}
  // Shows the queue-folder dialog until it closes; the folder the operator
  // chose, or "" when none was.
  virtual std::string ShowQueueFolderDialog() = 0;
  // Selects the task tree's node with that key.
  virtual void SelectTreeNode(std::string_view) {}
  // Lays the window's controls out, unless it is minimised.
  virtual void LayOut() {}
  // Fills the task view with the tasks under the tree node node_key ("Jobs":
  // all), emptying it first when clear. Its errors go to the server log.
  virtual void LoadListFromTree(std::string_view node_key, bool clear) = 0;
  // Moves, sizes and shows the window where the operator last left it, as
  // the server's settings say.
  virtual void ShowWindow(const ServerSettings& /*settings*/) {}
};

}  // namespace vx::engine
