/*
 * Turns the catalog's tables into live actions and labels, then keeps them in step with the states
 * and texts handed in. The constructor fills two maps, one by item name and one by button key, and
 * the later updates and lookups go through them. A trigger carries a command or a key out to the
 * attached WindowCommands, while states and panel texts come back in through ShowCommandStates and
 * ShowStatusBar.
 */
#include "window/command_binding.h"

#include <QAction>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QString>
#include <QStyle>
#include <QToolBar>

#include "window/window_commands.h"
#include "window/window_helpers.h"
#include "window/qt_text.h"

namespace vx::window {
namespace {

// The desktop style's picture for a button's picture key.
QStyle::StandardPixmap Picture(std::string_view picture_key) {
  // "run" and "runq" share one picture. A key matched by no line here falls through to the last
  // return, so a new button without its own line shows the stop picture.
  if (picture_key == "run" || picture_key == "runq") return QStyle::SP_MediaPlay;
  if (picture_key == "hold") return QStyle::SP_MediaPause;
  if (picture_key == "stop") return QStyle::SP_DialogCancelButton;
  if (picture_key == "prev") return QStyle::SP_ArrowUp;
  if (picture_key == "next") return QStyle::SP_ArrowDown;
  if (picture_key == "prop") return QStyle::SP_FileDialogDetailedView;
  if (picture_key == "ref") return QStyle::SP_BrowserReload;
  return QStyle::SP_MediaStop;  // "stopq"
}

}  // namespace

CommandBinding::CommandBinding(QMenuBar* menu_bar, QToolBar* tool_bar, QStatusBar* status_bar,
                               QObject* parent)
    : QObject(parent) {
  BuildMenus(menu_bar);
  BuildToolbar(tool_bar);
  BuildStatusBar(status_bar);
}

void CommandBinding::Attach(WindowCommands* commands) { commands_ = commands; }

void CommandBinding::BuildMenus(QMenuBar* menu_bar) {
  for (const Menu& menu : MenuBar()) {
    QMenu* widget = menu_bar->addMenu(QtText(menu.caption));
    widget->setObjectName(QtText(menu.name));
    // Matched by address, so the loop must walk the catalog's own entries by reference. A copied
    // Menu would never match, and PopUpTaskMenu would then call through a null task_menu_.
    if (&menu == &TaskMenu()) task_menu_ = widget;
    for (const MenuItem& item : menu.items) {
      QAction* action =
          item.IsSeparator() ? widget->addSeparator() : widget->addAction(QtText(item.caption));
      action->setObjectName(QtText(item.name));
      // Separators are stored too, so names must differ across all the menus; a repeated name
      // would replace the earlier action. The map's keys are views of the catalog's literals,
      // which outlive it.
      menu_actions_[item.name] = action;
      if (!item.shortcut.empty()) {
        action->setShortcut(
            QKeySequence::fromString(QtText(item.shortcut), QKeySequence::PortableText));
      }
      if (item.command) {
        // The lambda keeps its own copy of the command. It reads commands_ only when triggered, so
        // the actions can be built before Attach is called.
        const Command command = *item.command;
        connect(action, &QAction::triggered, this, [this, command] { RunMenuCommand(command); });
      }
    }
  }
}

void CommandBinding::BuildToolbar(QToolBar* tool_bar) {
  tool_bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  for (const ToolbarButton& button : ToolbarButtons()) {
    const QIcon picture = tool_bar->style()->standardIcon(Picture(button.picture_key));
    QAction* action = tool_bar->addAction(picture, QtText(button.caption));
    action->setObjectName(QtText(button.key));
    action->setToolTip(QtText(button.tooltip));
    toolbar_actions_[button.key] = action;
    // Capturing a view is enough because the key is a literal in the catalog's static table.
    const std::string_view key = button.key;
    connect(action, &QAction::triggered, this, [this, key] { ClickToolbarButton(key); });
  }
}

void CommandBinding::BuildStatusBar(QStatusBar* status_bar) {
  for (int number = 1; number <= kStatusPanelCount; ++number) {
    auto* panel = new QLabel(status_bar);
    panel->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(number));
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    const bool last = number == kStatusPanelCount;
    // The last panel keeps a fixed width with stretch 0, and the others share the remaining room
    // with stretch 1. 2880 twips are two inches, or 192 pixels at 96 dpi.
    if (last) {
      panel->setFixedWidth(TwipsToPixels(kLastStatusPanelWidth, status_bar->logicalDpiX()));
    }
    status_bar->addPermanentWidget(panel, last ? 0 : 1);
    panels_[number - 1] = panel;
  }
}

void CommandBinding::ShowCommandStates(const CommandStates& states) {
  for (const Menu& menu : MenuBar()) {
    for (const MenuItem& item : menu.items) {
      // at() would throw for an unknown name, but BuildMenus stored an action for each item of
      // this same table.
      if (item.command) menu_actions_.at(item.name)->setEnabled(IsEnabled(states, *item.command));
    }
  }
  for (const ToolbarButton& button : ToolbarButtons()) {
    toolbar_actions_.at(button.key)->setEnabled(IsEnabled(states, button.command));
  }
}

void CommandBinding::ShowStatusBar(const StatusPanelTexts& texts) {
  // The index is unchecked, so texts may hold no more entries than there are panels. Entry 0 goes
  // to panel 1.
  for (std::size_t i = 0; i < texts.size(); ++i) panels_[i]->setText(QtText(texts[i]));
}

void CommandBinding::PopUpTaskMenu(const QPoint& global_pos) { task_menu_->popup(global_pos); }

QAction* CommandBinding::MenuAction(std::string_view item_name) const {
  // The lookup compares characters, not addresses, so a caller may pass any string with the same
  // text.
  const auto it = menu_actions_.find(item_name);
  return it == menu_actions_.end() ? nullptr : it->second;
}

QAction* CommandBinding::ToolbarAction(std::string_view key) const {
  const auto it = toolbar_actions_.find(key);
  return it == toolbar_actions_.end() ? nullptr : it->second;
}

void CommandBinding::RunMenuCommand(Command command) {
  if (commands_ != nullptr) commands_->Run(command);
}

void CommandBinding::ClickToolbarButton(std::string_view key) {
  if (commands_ != nullptr) commands_->ToolbarClick(key);
}

}  // namespace vx::window
