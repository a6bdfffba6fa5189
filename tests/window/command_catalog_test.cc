/*
 * Checks the menu and toolbar tables against literal expectations, so a changed caption, shortcut
 * or button order must be repeated here. The first two tests walk the menus item by item, the
 * third walks the toolbar and crosses back to the menus through each button's command. The last
 * tries the lookups by name, command and key.
 */
#include "window/command_catalog.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::window {
namespace {

TEST(CommandCatalogTest, FourMenusEachFramedBySeparators) {
  std::vector<std::string> captions;
  for (const Menu& menu : MenuBar()) {
    captions.emplace_back(menu.caption);
    // Three is the least that leaves something between the two separators. Stopping here also
    // keeps front() and back() off an empty list.
    ASSERT_GE(menu.items.size(), 3u) << menu.name;
    EXPECT_TRUE(menu.items.front().IsSeparator()) << menu.name;
    EXPECT_TRUE(menu.items.back().IsSeparator()) << menu.name;
    for (const MenuItem& item : menu.items) {
      EXPECT_EQ(item.IsSeparator(), !item.command.has_value()) << item.name;
      if (item.IsSeparator()) {
        // Because separators carry no shortcut, the shortcut test below skips them before it
        // dereferences item.command.
        EXPECT_EQ(item.shortcut, "") << item.name;
      }
    }
  }
  EXPECT_EQ(captions, (std::vector<std::string>{"&Server", "&Task", "&View", "&Help"}));
  EXPECT_EQ(TaskMenu().name, "mnuControls");
}

TEST(CommandCatalogTest, KeyboardShortcutsRunTheirCommands) {
  std::map<std::string, Command> shortcuts;
  for (const Menu& menu : MenuBar()) {
    for (const MenuItem& item : menu.items) {
      if (item.shortcut.empty()) continue;
      // emplace keeps the first entry and returns false for a repeated key, so a clash is reported
      // instead of being overwritten unnoticed.
      EXPECT_TRUE(shortcuts.emplace(std::string(item.shortcut), *item.command).second)
          << "shortcut used twice: " << item.shortcut;
    }
  }
  const std::map<std::string, Command> expected = {
      {"Ctrl+S", Command::kStartQueue}, {"Ctrl+T", Command::kStopQueue},
      {"Ctrl+R", Command::kResume},     {"Ctrl+H", Command::kHold},
      {"Ctrl+P", Command::kProperties}, {"Ctrl+L", Command::kServerLog},
      {"F5", Command::kRefresh},        {"Ctrl+A", Command::kViewAll},
      {"Ctrl+O", Command::kOptions},    {"F1", Command::kHelpContents},
  };
  EXPECT_EQ(shortcuts, expected);
}

TEST(CommandCatalogTest, ToolbarButtonsRunMenuCommandsExceptPreviousAndNext) {
  std::string keys;
  for (const ToolbarButton& button : ToolbarButtons()) {
    keys += std::string(button.key) + " ";
    const bool toolbar_only =
        button.command == Command::kPreviousTask || button.command == Command::kNextTask;
    // Comparing the two bools checks both directions: Previous and Next must have no menu item,
    // and the other buttons must have one.
    EXPECT_EQ(MenuItemFor(button.command) == nullptr, toolbar_only) << button.key;
  }
  EXPECT_EQ(keys, "Run Pause Stop Previous Next Prop Refresh StartQ StopQ ");
}

TEST(CommandCatalogTest, LookUpsByNameAndKey) {
  ASSERT_NE(FindMenuItem("mnuViewStepWin"), nullptr);
  EXPECT_EQ(FindMenuItem("mnuViewStepWin")->command, Command::kProperties);
  EXPECT_EQ(FindMenuItem("mnuNothing"), nullptr);
  EXPECT_EQ(MenuItemFor(Command::kCancel)->name, "mnuControlsCancel");
  ASSERT_NE(FindToolbarButton("Prop"), nullptr);
  EXPECT_EQ(FindToolbarButton("Prop")->tooltip, "Task's Properties");
  EXPECT_EQ(FindToolbarButton("prop"), nullptr);  // keys are case-sensitive
}

}  // namespace
}  // namespace vx::window
