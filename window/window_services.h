// What the window does for the engine: the start-up the engine asks for
// (engine::EngineWindow) and the task tree, the visible lists, the status bar
// and the queue's start and stop commands, which it shows again when the
// engine announces a queue change. The main window implements it; a server
// without a display uses the headless implementation, which has none of
// these and does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine_window.h"
#include "engine/queue_changes.h"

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

// The smallest size of the main window, in twips.
inline constexpr std::int32_t kMinimumWindowWidth = 9500;
inline constexpr std::int32_t kMinimumWindowHeight = 7000;

// The main window's placement from section StartSet; a value that is not a
// whole number in its range gives its default.
WindowPlacement ReadWindowPlacement(const ServerSettings& settings);

class WindowServices : public engine::EngineWindow {
 public:
  // Places the window as section StartSet says and keeps it from being made
  // smaller than its minimum size.
  void ShowWindow(const ServerSettings& settings) final;
  // Moves, sizes and shows the window as placement says. This and the one
  // below do nothing where there is no window.
  virtual void PlaceWindow(const WindowPlacement&) {}
  // From now on the window cannot be made smaller than this many twips.
  virtual void SetMinimumTrackSize(std::int32_t /*width*/, std::int32_t /*height*/) {}
  // Rebuilds the task tree from the task table, then RefreshQueueView. Its
  // errors go to the server log; none leaves it.
  virtual void LoadTree() = 0;
  // Shows the lists again for the selected tree node.
  virtual void RefreshQueueView() = 0;
  // Rewrites the status bar: the task counts and whether the queue runs.
  virtual void RefBar() = 0;
  // Enables the Start Queue menu item and toolbar button exactly when the
  // queue is stopped, and Stop Queue exactly when it is started.
  virtual void EnableStartStopQueue(bool started) = 0;
  // True when the task tree has a node with that key.
  virtual bool HasTreeNode(std::string_view key) = 0;
};

// Shows the change the engine announced: a new task list rebuilds the tree
// (LoadTree), changed rows show the lists again (RefreshQueueView), and a new
// queue state switches the queue commands to queue_started and rewrites the
// status bar (RefBar).
void ShowQueueChange(WindowServices& window, engine::QueueChange what, bool queue_started);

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
