// The main window's menus, toolbar buttons and status-bar panels, built from
// the command catalog. Each menu item and toolbar button is a QAction named
// after its item (a button after its key); a menu item's trigger runs its
// command and a button's trigger goes to the toolbar's click handling. The
// command states and the status texts that WindowCommands works out are
// shown here, and the Task menu doubles as the task list's context menu.
#pragma once

#include <QObject>

#include <array>
#include <string_view>
#include <unordered_map>

#include "window/command_catalog.h"
#include "window/command_states.h"
#include "window/status_bar.h"

class QAction;
class QLabel;
class QMenu;
class QMenuBar;
class QPoint;
class QStatusBar;
class QToolBar;

namespace vx::window {

class WindowCommands;

class CommandBinding final : public QObject {
 public:
  // Fills menu_bar with the four menus, tool_bar with the buttons and
  // status_bar with the five panels; the widgets must outlive the binding.
  CommandBinding(QMenuBar* menu_bar, QToolBar* tool_bar, QStatusBar* status_bar,
                 QObject* parent = nullptr);

  // Where triggers go from now on; until then (or with nullptr) they do
  // nothing. commands must outlive the binding or be detached first.
  void Attach(WindowCommands* commands);

  // Enables and disables the menu items and toolbar buttons as states says.
  void ShowCommandStates(const CommandStates& states);
  // Writes status-bar panels 1 to 4.
  void ShowStatusBar(const StatusPanelTexts& texts);
  // Pops the Task menu up at the global position, without waiting for it.
  void PopUpTaskMenu(const QPoint& global_pos);

  // The menu item's action by its item name; nullptr when there is none.
  QAction* MenuAction(std::string_view item_name) const;
  // The toolbar button's action by its key; nullptr when there is none.
  QAction* ToolbarAction(std::string_view key) const;
  // The Task menu (also the context menu).
  QMenu* TaskMenuWidget() const { return task_menu_; }
  // Status-bar panel 1 to kStatusPanelCount.
  QLabel* StatusPanel(int number) const { return panels_.at(number - 1); }

 private:
  void BuildMenus(QMenuBar* menu_bar);
  void BuildToolbar(QToolBar* tool_bar);
  void BuildStatusBar(QStatusBar* status_bar);
  void RunMenuCommand(Command command);
  void ClickToolbarButton(std::string_view key);

  WindowCommands* commands_ = nullptr;
  QMenu* task_menu_ = nullptr;
  std::unordered_map<std::string_view, QAction*> menu_actions_;
  std::unordered_map<std::string_view, QAction*> toolbar_actions_;
  std::array<QLabel*, kStatusPanelCount> panels_{};
};

}  // namespace vx::window
