// The main window's commands as data: the four menus with their items and
// keyboard shortcuts, the toolbar buttons and the status-bar panels. The Qt
// layer builds its menu bar, toolbar and actions from these tables, so the
// captions, keys and shortcuts live in one place and are tested without a
// display.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vx::window {

// Every command a menu item or toolbar button can run.
enum class Command {
  kStartQueue,
  kStopQueue,
  kSetQueueFolder,
  kChangeTaskLogNumber,
  kExit,
  kResume,
  kHold,
  kCancel,
  kProperties,
  kServerLog,
  kRefresh,
  kViewAll,
  kViewRunning,
  kViewReady,
  kViewWaiting,
  kViewComplete,
  kOptions,
  kHelpContents,
  kSupport,
  kAbout,
  kPreviousTask,  // toolbar only
  kNextTask,      // toolbar only
};

// The caption that makes a menu item a separator line.
inline constexpr std::string_view kSeparatorCaption = "-";

// One menu item: its object name, caption (with "&" before the access key),
// keyboard shortcut in portable text ("Ctrl+S", "F5"; "" for none) and the
// command it runs (none for a separator).
struct MenuItem {
  std::string_view name;
  std::string_view caption;
  std::string_view shortcut;
  std::optional<Command> command;
  bool IsSeparator() const { return caption == kSeparatorCaption; }
};

// One menu of the menu bar, its items in order.
struct Menu {
  std::string_view name;
  std::string_view caption;
  std::span<const MenuItem> items;
};

// One toolbar button: caption, key (what clicks and command states look
// for), tooltip, picture key and the command a click runs.
struct ToolbarButton {
  std::string_view caption;
  std::string_view key;
  std::string_view tooltip;
  std::string_view picture_key;
  Command command;
};

// The menu bar: Server, Task, View and Help, in order.
std::span<const Menu> MenuBar();
// The Task menu, which is also the task list's context menu.
const Menu& TaskMenu();
// The toolbar buttons from the left.
std::span<const ToolbarButton> ToolbarButtons();
// The menu item with that object name; nullptr when there is none.
const MenuItem* FindMenuItem(std::string_view name);
// The menu item that runs the command; nullptr for a toolbar-only command.
const MenuItem* MenuItemFor(Command command);
// The toolbar button with that key; nullptr when there is none.
const ToolbarButton* FindToolbarButton(std::string_view key);

// The status bar has five panels; RefBar writes the first four.
inline constexpr int kStatusPanelCount = 5;
// Width of the fifth (empty) panel, in twips.
inline constexpr int kLastStatusPanelWidth = 2880;

}  // namespace vx::window
