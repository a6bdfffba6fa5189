// The server's main window: the task tree on the left of a splitter, the
// task list over the step list on its right, the menu bar, the toolbar and
// the status bar. It only mirrors the queue's view model (the tree, the two
// view lists, the selection) and forwards the operator's clicks to it; the
// menus, toolbar actions and status panels are attached by the command
// binding through the accessors below.
#pragma once

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/queue_tables.h"
#include "window/queue_view_model.h"
#include "window/queue_views.h"
#include "window/window_services.h"

class QFrame;
class QPoint;
class QSplitter;
class QTableView;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace vx::window {

class ListTableModel;

// Where the splitter stands when the window opens, in twips from the left.
inline constexpr double kDesignedSplitterTwips = 2910;
// The narrowest the tree may be, in twips.
inline constexpr double kTreeMinimumTwips = 1440;
// The narrowest the lists right of the splitter may be, in twips.
inline constexpr double kListsMinimumTwips = 1500;
// Roles of a tree item's data holding its node key and its tag.
inline constexpr int kNodeKeyRole = Qt::UserRole;
inline constexpr int kNodeTagRole = Qt::UserRole + 1;

// The splitter position x (twips) clamped for a panel panel_width twips wide:
// at least kTreeMinimumTwips, then at most panel_width - kListsMinimumTwips;
// the upper clamp is applied last, so a too narrow panel gives less than the
// lower one.
double ClampSplitterPosition(double x, double panel_width);

// The window state saved for a Qt window state: 2 maximised, 1 minimised,
// 0 otherwise.
std::int16_t WinStateOf(Qt::WindowStates states);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Mirrors model's tree and the task and step views; tables, views and
  // model must outlive the window. Nothing is shown until Sync.
  MainWindow(QueueTables& tables, QueueViews& views, QueueViewModel& model,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  // The toolbar under the menu bar (menuBar() and statusBar() are
  // QMainWindow's own).
  QToolBar* toolBar() const { return tool_bar_; }
  // The task tree, the task list and the step list.
  QTreeWidget* taskTree() const { return tree_; }
  QTableView* taskList() const { return task_list_; }
  QTableView* stepList() const { return step_list_; }
  // The splitter between the tree and the lists.
  QSplitter* splitter() const { return splitter_; }
  // The models under the task list and the step list.
  ListTableModel& taskModel() const { return *task_model_; }
  ListTableModel& stepModel() const { return *step_model_; }
  // The tree item of the node with that key; nullptr when not shown.
  QTreeWidgetItem* TreeItem(std::string_view key) const;

  // Brings the tree (new nodes, expansion, selected node), both lists
  // (columns, rows one by one, cells, selected rows) and the sort indicator
  // up to the model, keeping what the operator sees where it is.
  void Sync();
  // Selects the tree node with that key in the model and on screen; a
  // missing node is ignored.
  void SelectTreeNode(std::string_view key);
  // Selects the task of that row as a click does: its steps are shown, then
  // the command states follow.
  void ClickTaskRow(int row);

  // Puts the splitter at x twips, clamped in place as ClampSplitterPosition
  // does for the current width of the splitter; nothing while minimised or
  // before the window is first shown.
  void SizeControls(double& x);
  // The splitter's position, in twips from the left of the panel.
  double SplitterTwips() const;
  // Lays out at the current splitter position (a resize or activation).
  void LayOut();

  // The screen's logical DPI the window converts twips with.
  double LogicalDpi() const;
  // The window's outer placement in twips and its state.
  WindowPlacement Placement() const;
  // Moves, sizes and shows the window as placement says; a saved
  // minimised state opens it normal, since a desktop without a task bar
  // could not bring it back.
  void Place(const WindowPlacement& placement);
  // The window cannot be made smaller than this many twips.
  void SetMinimumSizeTwips(std::int32_t width, std::int32_t height);
  // Saves the placement in the settings as closing the window does: the four
  // positions only in the normal state, the state always.
  void SavePlacement() const;
  // How many times wider than their twips the lists' columns are shown, so
  // that the texts the widths were designed for fit the desktop's font.
  double ColumnWidthScale() const;
  // Copies the on-screen column widths of both lists into their views'
  // columns, in twips (what the queue then saves in the settings).
  void StoreColumnWidths();
  // Asked when the operator closes the window (after the column widths are
  // stored): false keeps it open. Without one the window always closes.
  void SetCloseQuery(std::function<bool()> may_close) { may_close_ = std::move(may_close); }

 Q_SIGNALS:
  // The Task menu is to pop up at the global position (a right click on the
  // task list, after the row under it was selected).
  void taskMenuRequested(const QPoint& global_pos);
  // A task row was double-clicked (the task's properties).
  void taskRowDoubleClicked(const QString& task_key);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Closing: the close query, then the placement is saved.
  void closeEvent(QCloseEvent* event) override;
  // Watches the tree's mouse buttons, to tell a click from a key press.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Builds the widgets and their connections.
  void BuildFrame();
  // Adds the tree items the model's tree has beyond those shown, sets the
  // expansion and the current item.
  void SyncTree();
  // Mirrors one list and selects the model's row on it.
  void SyncList(QTableView* list, ListTableModel& model, const std::string& selected_key);
  // Shows the task table's sort column and order on the task list's header.
  void SyncSortIndicator();
  // Column widths (twips) of the view into the list's header.
  void ApplyColumnWidths(QTableView* list, const VxList& view);
  // A column width in twips as shown in pixels, and back (rounded).
  std::int32_t ColumnPixels(int twips) const;
  int ColumnTwips(std::int32_t pixels) const;
  // Handlers of the operator's clicks.
  void OnTreeItemClicked(QTreeWidgetItem* item);
  void OnTaskRowChanged(int row);
  void OnTaskHeaderClicked(int section);
  void OnTaskListContextMenu(const QPoint& pos);

  QueueTables& tables_;
  QueueViews& views_;
  QueueViewModel& model_;
  QToolBar* tool_bar_ = nullptr;
  QFrame* menu_line_ = nullptr;
  QFrame* tool_bar_line_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QTableView* task_list_ = nullptr;
  QTableView* step_list_ = nullptr;
  ListTableModel* task_model_ = nullptr;
  ListTableModel* step_model_ = nullptr;
  std::unordered_map<std::string, QTreeWidgetItem*> tree_items_;
  // True while Sync moves the selection, so that it is not taken for a click.
  bool syncing_ = false;
  // A mouse button is down on the tree, and the press changed its node (which
  // was then listed, so the click that follows lists nothing again).
  bool tree_mouse_down_ = false;
  bool tree_press_listed_ = false;
  std::function<bool()> may_close_;
  // The splitter's position in twips, kept while the window is minimised.
  double splitter_twips_ = kDesignedSplitterTwips;
};

}  // namespace vx::window
