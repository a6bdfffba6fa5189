/*
 * Groups the task table into a tree of status, domain and user, and keeps the task and step lists
 * in line with what is selected. LoadTree adds the nodes and then lists the selected one;
 * LoadListFromTree brings the matching rows into the task view, and SettleSelection makes sure a
 * listed task is selected and its steps are loaded. Selections are held as row keys, not numbers,
 * and are checked against the views when read. Errors met while loading are logged here and do not
 * reach the caller.
 */
#include "window/queue_view_model.h"

#include <utility>

#include "store/server_log.h"
#include "store/vx_error.h"

namespace vx {
namespace {

std::string WithDescription(std::string_view head, const VxError& error) {
  std::string text(head);
  text += '\n';
  text += error.description();
  return text;
}

}  // namespace

// ColumnIndex counts from 0 and CellAt from 1, hence the + 1: the first column has index 0 and is
// read as cell 1. The numbers are looked up once per walk rather than for each row.
QueueViewModel::GroupingColumns::GroupingColumns(const VxList& table)
    : status(table.ColumnIndex("Status") + 1),
      domain(table.ColumnIndex("Domain") + 1),
      user(table.ColumnIndex("UserName") + 1) {}

QueueViewModel::QueueViewModel(QueueTables& tables, QueueViews& views, QueueViewHooks hooks)
    : tables_(tables), views_(views), hooks_(std::move(hooks)) {}

void QueueViewModel::Log(std::string_view text) const {
  if (hooks_.log) hooks_.log(text);
}

void QueueViewModel::RefreshDisplay(bool steps_only) {
  if (hooks_.refresh_display) hooks_.refresh_display(steps_only);
}

// Adds only what is missing, so a repeated LoadTree keeps the existing nodes. The root is selected
// only when it is first added, which leaves a later choice of the operator alone.
void QueueViewModel::EnsureFixedNodes() {
  if (!tree_.Has(kRootNodeKey)) {
    tree_.Add({std::string(kRootNodeKey), std::string(kRootNodeText), std::string(kTagRoot),
               std::string(kRootNodeKey), "", true});
    // The first tree lists every task.
    tree_.Select(kRootNodeKey);
  }
  for (std::string_view group : kStatusGroups) {
    if (tree_.Has(group)) continue;
    tree_.Add({std::string(group), std::string(group), std::string(kTagStatus), std::string(group),
               std::string(kRootNodeKey), true});
  }
}

// Both keys are built from the group as well, so a user with tasks in two status groups gets a
// domain node and a user node under each. Tasks whose status normalizes to Removed get none.
void QueueViewModel::AddNodesForRow(int row, const GroupingColumns& columns) {
  const VxList& table = tables_.TaskTable();
  std::string group = NormalizeStatus(table.CellAt(row, columns.status));
  if (group == "Removed") return;
  const std::string domain(table.CellAt(row, columns.domain));
  const std::string user(table.CellAt(row, columns.user));
  std::string domain_key = DomainNodeKey(group, domain);
  if (!tree_.Has(domain_key)) {
    // The key of a status node is its text, so group serves as the parent key here.
    tree_.Add({domain_key, domain, std::string(kTagDomain), "Domain", group, false});
  }
  std::string user_key = UserNodeKey(group, domain, user);
  if (!tree_.Has(user_key)) {
    tree_.Add({user_key, user, std::string(kTagUser), "User", domain_key, false});
  }
}

// Nodes are added but not taken away, so one whose tasks are gone stays in the tree. After an
// error the nodes added so far remain and the listing is skipped.
void QueueViewModel::LoadTree() {
  const VxList& table = tables_.TaskTable();
  try {
    EnsureFixedNodes();
    const GroupingColumns columns(table);
    for (int row = 1; row <= table.RowCount(); ++row) AddNodesForRow(row, columns);
  } catch (const VxError& error) {
    Log(WithDescription("Error occurred while loading tree!", error));
    return;
  }
  RefreshQueueView();
}

// A node holds only its own text, so the rest is read from its parents: a user node takes the
// domain from its parent and the status group from the parent of that.
bool QueueViewModel::Matches(const TreeNode& node, int row, const GroupingColumns& columns) const {
  const VxList& table = tables_.TaskTable();
  // Called last in the tests below, so rows of another domain or user are ruled out without
  // normalizing their status.
  auto group = [&] { return NormalizeStatus(table.CellAt(row, columns.status)); };
  if (node.tag == kTagRoot) return true;
  if (node.tag == kTagStatus) return group() == node.text;
  if (node.tag == kTagDomain) {
    return table.CellAt(row, columns.domain) == node.text &&
           group() == tree_.Node(node.parent).text;
  }
  if (node.tag == kTagUser) {
    const TreeNode& domain = tree_.Node(node.parent);
    return table.CellAt(row, columns.user) == node.text &&
           table.CellAt(row, columns.domain) == domain.text &&
           group() == tree_.Node(domain.parent).text;
  }
  return false;
}

// With clear the task rows all go first and are added again in the order of the walk. Without it,
// rows that still match stay where they are and only the differences are applied.
void QueueViewModel::LoadListFromTree(std::string_view node_key, bool clear) {
  VxList& view = views_.TaskView();
  const VxList& table = tables_.TaskTable();
  try {
    // A row of a task gone from the table goes here rather than in the
    // display refresh, so that the selection settles in this same call.
    for (int n = view.RowCount(); n >= 1; --n) {
      // Counting down keeps the numbers of the rows still to be visited valid when one is removed.
      std::string key(view.RowKeyAt(n));  // a copy: the row goes with its key
      // The placeholder belongs to SortByColumn, which removes it itself.
      if (key == kSortingRowKey) continue;
      if (clear || !table.HasRow(key)) RemoveTaskRow(key);
    }
    const TreeNode& node = tree_.Node(node_key);
    const GroupingColumns columns(table);
    bool walked = node.tag == kTagRoot || node.tag == kTagStatus || node.tag == kTagDomain ||
                  node.tag == kTagUser;
    if (walked) {
      // The root lists the table in its order; the nodes under it in reverse.
      bool forward = node.tag == kTagRoot;
      int count = table.RowCount();
      for (int i = 1; i <= count; ++i) {
        // With 3 rows, i = 1, 2, 3 reads rows 1, 2, 3 forward and 3, 2, 1 in reverse.
        int row = forward ? i : count + 1 - i;
        const std::string key(table.RowKeyAt(row));
        if (Matches(node, row, columns)) {
          AddToList1(key);
        } else if (view.HasRow(key)) {
          // The task is still in the table but has left this node, for instance through a change
          // of status.
          RemoveTaskRow(key);
        }
      }
    }
  } catch (const VxError& error) {
    Log(WithDescription("Some Information From Tree Were Not Loaded!", error));
    return;
  }
  SettleSelection();
  RefreshDisplay(false);
}

void QueueViewModel::RemoveTaskRow(const std::string& key) {
  // A removed row takes its selection along; listed again, it comes back
  // unselected.
  if (key == selected_task_) selected_task_.clear();
  views_.TaskView().RemoveRow(key);
}

// An empty list clears everything that depends on it. Otherwise the first row is taken when the
// selected task is no longer listed, and the steps are loaded again when none are shown. A listed
// task with steps on screen is left as it is, together with its selected step.
void QueueViewModel::SettleSelection() {
  VxList& view = views_.TaskView();
  if (view.RowCount() == 0) {
    views_.StepView().ClearRows();
    selected_task_.clear();
    selected_step_.clear();
    steps_task_.clear();
    return;
  }
  if (SelectedTask().empty()) {
    selected_task_ = view.RowKeyAt(1);
    LoadSteps(selected_task_);
  } else if (views_.StepView().RowCount() == 0) {
    LoadSteps(selected_task_);
  }
}

// Errors are caught for each row, so a task that cannot be added is logged and the walk in
// LoadListFromTree goes on.
void QueueViewModel::AddToList1(std::string_view task_key) {
  VxList& view = views_.TaskView();
  try {
    if (!view.HasRow(task_key)) {
      view.AddRow(std::string(task_key), tables_.TaskTable().RowText(task_key));
    }
  } catch (const VxError& error) {
    Log(WithDescription("Error occurred while adding task to list (" + std::string(task_key) + ")",
                        error));
  }
}

// Steps are found by comparing their Parent cell with the task key over the whole step table, and
// the first one found is selected. The old step selection is dropped before the rows, so it cannot
// outlive them.
void QueueViewModel::LoadSteps(std::string_view task_key) {
  VxList& steps = views_.StepView();
  const VxList& table = tables_.StepTable();
  try {
    steps_task_ = std::string(task_key);
    selected_step_.clear();
    steps.ClearRows();
    const int parent = table.ColumnIndex("Parent") + 1;
    for (int row = 1; row <= table.RowCount(); ++row) {
      if (table.CellAt(row, parent) == task_key) AddStep(table.RowKeyAt(row));
    }
    if (steps.RowCount() > 0) selected_step_ = steps.RowKeyAt(1);
  } catch (const VxError& error) {
    Log(WithDescription("Error occurred while loading steps (" + std::string(task_key) + ")",
                        error));
    return;
  }
  RefreshDisplay(true);
}

void QueueViewModel::AddStep(std::string_view step_key) {
  views_.StepView().AddRow(std::string(step_key), tables_.StepTable().RowText(step_key));
}

void QueueViewModel::RefreshQueueView() {
  // Before the first LoadTree there is no node to list.
  if (tree_.SelectedKey().empty()) return;
  // Not clearing keeps the rows in place, so a refresh does not reorder the list.
  LoadListFromTree(tree_.SelectedKey(), false);
}

void QueueViewModel::ClickTreeNode(std::string_view key) {
  try {
    tree_.Select(key);
  } catch (const VxError&) {
    // A node the tree lacks selects nothing; the listing below logs it.
  }
  LoadListFromTree(key, false);
}

// A key that is not listed changes nothing. The commands are updated last, when the new selection
// and its steps are already in place.
void QueueViewModel::ClickTaskRow(std::string_view task_key) {
  if (!views_.TaskView().HasRow(task_key)) return;
  selected_task_ = std::string(task_key);
  LoadSteps(task_key);
  if (hooks_.update_commands) hooks_.update_commands();
}

bool QueueViewModel::RightClickTaskRow(std::string_view row_key) {
  if (row_key.empty() || !views_.TaskView().HasRow(row_key)) return false;
  // The menu's Resume, Hold and Cancel must belong to the row under the
  // pointer, not to the row selected before.
  ClickTaskRow(row_key);
  return true;
}

void QueueViewModel::SortByColumn(std::string_view column_key) {
  VxList& view = views_.TaskView();
  VxList& table = tables_.TaskTable();
  // Each step goes on when the one before it failed.
  try {
    // Clearing the list drops the selected task, and SettleSelection would then pick a real one.
    // The placeholder survives the clearing and is picked instead, so a sort ends with no task
    // selected.
    view.AddRow(std::string(kSortingRowKey), "");
  } catch (const VxError&) {
  }
  try {
    int clicked = table.ColumnIndex(column_key);
    // SortKey counts from 0 and ColumnKeyAt from 1: sort key 2 is checked as column 3. The
    // comparison with ColumnCount comes first to keep that number in range.
    bool same = table.SortKey() < table.ColumnCount() &&
                table.ColumnKeyAt(table.SortKey() + 1) == column_key;
    if (same) {
      // The same column clicked again switches the order between 0 and 1; another column starts at
      // 0.
      table.SetSortOrder(table.SortOrder() == 0 ? 1 : 0);
    } else {
      table.SetSortKey(clicked);
      table.SetSortOrder(0);
    }
  } catch (const VxError&) {
  }
  table.SetSorted(true);
  // The list has to be cleared here, since rows already in it would keep their old places.
  LoadListFromTree(tree_.SelectedKey(), true);
  if (view.HasRow(kSortingRowKey)) view.RemoveRow(kSortingRowKey);
  // The placeholder was the selected row and the task of the (empty) steps.
  if (selected_task_ == kSortingRowKey) selected_task_.clear();
  if (steps_task_ == kSortingRowKey) steps_task_.clear();
  if (hooks_.update_commands) hooks_.update_commands();
}

// The stored key can outlast its row, so it counts only while the view still has it.
std::string QueueViewModel::SelectedTask() const {
  return views_.TaskView().HasRow(selected_task_) ? selected_task_ : std::string();
}

std::string QueueViewModel::SelectedStep() const {
  return views_.StepView().HasRow(selected_step_) ? selected_step_ : std::string();
}

}  // namespace vx
