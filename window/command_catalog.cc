/*
 * Keeps the menus and toolbar buttons in constexpr tables and hands out spans, references and
 * pointers into them. The menus refer to their item arrays through spans, and everything has
 * static storage, so what the accessors return stays valid for the whole run. They all refer to
 * the same arrays, which lets a caller recognise an entry by its address. Lookups scan the tables
 * in order and return the first match.
 */
#include "window/command_catalog.h"

#include <array>

namespace vx::window {
namespace {

// IsSeparator compares a caption with this text, so a row that uses it becomes a line and carries
// no command.
constexpr std::string_view kSep = kSeparatorCaption;

// The array's size comes from its rows, so a row can be added without changing a count. Row order
// is the order on screen, and an empty shortcut leaves the item without one.
constexpr std::array kServerItems = {
    MenuItem{"mnuFileBarUp", kSep, "", std::nullopt},
    MenuItem{"mnuFileStartQ", "&Start Queue", "Ctrl+S", Command::kStartQueue},
    MenuItem{"mnuFileStopQ", "Sto&p Queue", "Ctrl+T", Command::kStopQueue},
    MenuItem{"mnuFileBar1", kSep, "", std::nullopt},
    MenuItem{"mnuFileFolder", "Set &Queue Folder", "", Command::kSetQueueFolder},
    MenuItem{"mnuFileChLogNum", "&Change Task Log Number", "", Command::kChangeTaskLogNumber},
    MenuItem{"mnuFileBar2", kSep, "", std::nullopt},
    MenuItem{"mnuFileExit", "E&xit", "", Command::kExit},
    MenuItem{"mnuFileBarDown", kSep, "", std::nullopt},
};

// The commands here also have toolbar buttons; item and button share one Command value and so are
// enabled together. The name prefix does not tell the menu: "mnuViewStepWin" belongs to this one.
constexpr std::array kTaskItems = {
    MenuItem{"mnuControlsBarUp", kSep, "", std::nullopt},
    MenuItem{"mnuControlsReady", "&Resume", "Ctrl+R", Command::kResume},
    MenuItem{"mnuControlsHold", "&Hold", "Ctrl+H", Command::kHold},
    MenuItem{"mnuControlsCancel", "&Cancel", "", Command::kCancel},
    MenuItem{"mnuControlsBarDown", kSep, "", std::nullopt},
    MenuItem{"mnuViewStepWin", "&Properties", "Ctrl+P", Command::kProperties},
    MenuItem{"mnuViewBar2", kSep, "", std::nullopt},
};

// Of these commands only kRefresh has a state of its own in CommandStates; IsEnabled answers true
// for the others.
constexpr std::array kViewItems = {
    MenuItem{"mnuViewBarUp", kSep, "", std::nullopt},
    MenuItem{"mnuViewLog", "Server &Log", "Ctrl+L", Command::kServerLog},
    MenuItem{"mnuViewBar3", kSep, "", std::nullopt},
    MenuItem{"mnuViewRefresh", "&Refresh", "F5", Command::kRefresh},
    MenuItem{"mnuViewBar1", kSep, "", std::nullopt},
    MenuItem{"mnuViewAll", "&All Tasks", "Ctrl+A", Command::kViewAll},
    MenuItem{"mnuViewRun", "R&unning Tasks", "", Command::kViewRunning},
    MenuItem{"mnuViewReady", "R&eady Tasks", "", Command::kViewReady},
    MenuItem{"mnuViewWait", "&Waiting Tasks", "", Command::kViewWaiting},
    MenuItem{"mnuViewCom", "&Complete Tasks", "", Command::kViewComplete},
    MenuItem{"mnuViewBar4", kSep, "", std::nullopt},
    MenuItem{"mnuViewProp", "&Options", "Ctrl+O", Command::kOptions},
    MenuItem{"mnuViewBarDown", kSep, "", std::nullopt},
};

// The support item's caption is given at load and has no access key.
constexpr std::array kHelpItems = {
    MenuItem{"mnuHelpBarUp", kSep, "", std::nullopt},
    MenuItem{"mnuHelpContents", "&Contents", "F1", Command::kHelpContents},
    MenuItem{"mnuHelpSupport", "Velmora Support", "", Command::kSupport},
    MenuItem{"mnuHelpBar2", kSep, "", std::nullopt},
    MenuItem{"mnuHelpAbout", "&About Velmora Server", "", Command::kAbout},
    MenuItem{"mnuHelpBarDown", kSep, "", std::nullopt},
};

// Position matters here: TaskMenu() takes index 1, so a menu inserted before "&Task" needs that
// index changed as well.
constexpr std::array kMenus = {
    Menu{"mnuFile", "&Server", kServerItems},
    Menu{"mnuControls", "&Task", kTaskItems},
    Menu{"mnuView", "&View", kViewItems},
    Menu{"mnuHelp", "&Help", kHelpItems},
};

// The first text is the caption and the second the key, and they often differ. Looking up "Stop"
// finds the button captioned "Cancel", while the one captioned "Stop" has the key "StopQ".
constexpr std::array kButtons = {
    ToolbarButton{"Resume", "Run", "Resume Task", "run", Command::kResume},
    ToolbarButton{"Hold", "Pause", "Hold Task", "hold", Command::kHold},
    ToolbarButton{"Cancel", "Stop", "Cancel Task", "stop", Command::kCancel},
    ToolbarButton{"Previous", "Previous", "Previous Task", "prev", Command::kPreviousTask},
    ToolbarButton{"Next", "Next", "Next Task", "next", Command::kNextTask},
    ToolbarButton{"Prop", "Prop", "Task's Properties", "prop", Command::kProperties},
    ToolbarButton{"Refresh", "Refresh", "Refresh View", "ref", Command::kRefresh},
    ToolbarButton{"Start", "StartQ", "Start Queue", "runq", Command::kStartQueue},
    ToolbarButton{"Stop", "StopQ", "Stop Queue", "stopq", Command::kStopQueue},
};

}  // namespace

std::span<const Menu> MenuBar() { return kMenus; }

// Must return the element inside kMenus, not a copy, because the menu builder compares its address
// with the entries of MenuBar().
const Menu& TaskMenu() { return kMenus[1]; }

std::span<const ToolbarButton> ToolbarButtons() { return kButtons; }

const MenuItem* FindMenuItem(std::string_view name) {
  for (const Menu& menu : kMenus) {
    for (const MenuItem& item : menu.items) {
      if (item.name == name) return &item;
    }
  }
  return nullptr;
}

const MenuItem* MenuItemFor(Command command) {
  for (const Menu& menu : kMenus) {
    for (const MenuItem& item : menu.items) {
      // An empty optional never equals a Command, so separators drop out without a test of their
      // own. kPreviousTask and kNextTask match no row and reach the nullptr below.
      if (item.command == command) return &item;
    }
  }
  return nullptr;
}

const ToolbarButton* FindToolbarButton(std::string_view key) {
  for (const ToolbarButton& button : kButtons) {
    if (button.key == key) return &button;
  }
  return nullptr;
}

}  // namespace vx::window
