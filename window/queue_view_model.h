// What the main window shows of the queue, without any display: the task tree,
// the task view holding the tasks of the selected tree node, the step view
// holding the steps of one task, the selection, and the sort of the task table
// by a clicked column. A display binding mirrors the tree and the two views
// and forwards the operator's clicks here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "store/queue_tables.h"
#include "window/queue_views.h"
#include "window/task_tree.h"

namespace vx {

// Key of the placeholder row the task view holds while a column sort runs.
inline constexpr std::string_view kSortingRowKey = "Sorting";

// Work this model hands to the rest of the window; an empty function does
// nothing.
struct QueueViewHooks {
  // Rewrites the cells of both views (only the step view's with true) as
  // display texts, drops rows whose task or step has gone, then refreshes the
  // command states and the status bar.
  std::function<void(bool steps_only)> refresh_display;
  // Recomputes the command states for the selected task.
  std::function<void()> update_commands;
  // Appends an entry to the server log.
  std::function<void(std::string_view)> log;
};

class QueueViewModel {
 public:
  // Works on tables and views, which must outlive the model; their columns
  // must be defined before the first LoadTree.
  QueueViewModel(QueueTables& tables, QueueViews& views, QueueViewHooks hooks);

  const TaskTree& tree() const { return tree_; }
  TaskTree& tree() { return tree_; }

  // Adds the tree nodes the task table lacks, then RefreshQueueView; an error
  // (the table has no columns yet) is logged and ends it.
  void LoadTree();
  // Makes the task view hold exactly the tasks of that node (emptied first
  // when clear; rows of tasks gone from the table dropped), settles the
  // selection and the steps, refreshes the display. A missing node is logged
  // and leaves selection and display alone.
  void LoadListFromTree(std::string_view node_key, bool clear);
  // Appends the task table row with that key unless the view has it.
  void AddToList1(std::string_view task_key);
  // Fills the step view with the steps of that task and selects the first.
  void LoadSteps(std::string_view task_key);
  // Appends the step table row with that key to the step view.
  void AddStep(std::string_view step_key);
  // Lists the tasks of the selected tree node again; nothing before the first
  // LoadTree.
  void RefreshQueueView();
  // True when the tree has a node with that key.
  bool HasTreeNode(std::string_view key) const { return tree_.Has(key); }

  // A click on a tree node: selects it and lists its tasks; errors ignored.
  void ClickTreeNode(std::string_view key);
  // The View menu's filters: selects the node ("Jobs" or a group) and lists
  // its tasks; errors ignored.
  void ShowNode(std::string_view key) { ClickTreeNode(key); }
  // A click on a task row: selects it, loads its steps, updates the commands.
  void ClickTaskRow(std::string_view task_key);
  // A right-button release over row_key ("" when over no row): the row is
  // selected as by a click, so the menu's commands and the steps follow it.
  // True when the Task menu is to pop up.
  bool RightClickTaskRow(std::string_view row_key);
  // A click on the task view's header of column column_key: sorts the task
  // table by it (ascending for a new column, toggled for the current one) and
  // rebuilds the task view in that order with no row selected.
  void SortByColumn(std::string_view column_key);

  // The selected task view row; "" when none (or when its row has gone).
  std::string SelectedTask() const;
  // The selected step view row; "" when none.
  std::string SelectedStep() const;
  // The task whose steps the step view shows (the last LoadSteps).
  const std::string& StepsTask() const { return steps_task_; }

 private:
  // Column numbers (1-based, as CellAt takes them) of the task table cells
  // the tree groups by; raises not-found while the table has no columns.
  struct GroupingColumns {
    int status;
    int domain;
    int user;
    explicit GroupingColumns(const VxList& table);
  };

  // Whether task table row `row` belongs under the node.
  bool Matches(const TreeNode& node, int row, const GroupingColumns& columns) const;
  // Adds the root and the group nodes the tree lacks.
  void EnsureFixedNodes();
  // Adds the domain and user nodes of task table row `row` the tree lacks.
  void AddNodesForRow(int row, const GroupingColumns& columns);
  // Removes a task view row, and the selection with it.
  void RemoveTaskRow(const std::string& key);
  // Selects the first row when none is, and loads the selected row's steps
  // when the step view is empty; empties both views when the task view is.
  void SettleSelection();
  void RefreshDisplay(bool steps_only);
  void Log(std::string_view text) const;

  QueueTables& tables_;
  QueueViews& views_;
  QueueViewHooks hooks_;
  TaskTree tree_;
  std::string selected_task_;
  std::string selected_step_;
  std::string steps_task_;
};

}  // namespace vx
