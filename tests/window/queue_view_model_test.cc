/*
 * Checks the model behind the queue window: a tree of status, domain and user nodes, and the task
 * and step lists filled from the selected node. Tasks are put into the tables first, then LoadTree
 * or a click brings tree and lists up to date, and the tests read the result from the views. The
 * model reports back through hooks for refreshing the display, updating the commands and logging
 * errors. Row order matters throughout, because a list updated in place and a list built anew can
 * hold the same tasks in different orders.
 */
#include "window/queue_view_model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/queue_tables.h"
#include "store/settings.h"
#include "support/temp_settings_store.h"
#include "window/task_tree.h"

namespace vx {
namespace {

// Each test gets empty tables with their columns defined, and a model whose hooks record their
// calls in the vectors below.
class QueueViewModelTest : public ::testing::Test {
 protected:
  QueueViewModelTest() {
    // The tables' columns have to exist before the views build theirs, and both before the model
    // uses them.
    tables_.DefineColumns();
    views_.BuildColumns();
    hooks_.refresh_display = [this](bool steps_only) {
      refreshes_.push_back(steps_only);
      // As the display refresh does: rows gone from the tables leave the views.
      for (int n = views_.TaskView().RowCount(); n >= 1; --n) {
        // Rows are visited from the last to the first so that removing one does not shift those
        // still to come. The key is copied because the row it comes from may be removed.
        std::string key(views_.TaskView().RowKeyAt(n));
        if (!tables_.TaskTable().HasRow(key)) views_.TaskView().RemoveRow(key);
      }
    };
    // The hook looks up model_ when it is called, not when it is set, so it may be installed
    // before the model exists. It notes which task was selected at that moment.
    hooks_.update_commands = [this] { commands_for_.push_back(model_->SelectedTask()); };
    hooks_.log = [this](std::string_view text) { log_.emplace_back(text); };
    model_ = std::make_unique<QueueViewModel>(tables_, views_, hooks_);
  }

  void AddTask(const std::string& key, const std::string& status, const std::string& domain,
               const std::string& user) {
    VxList& table = tables_.TaskTable();
    table.AddRow(key, "Name of " + key);
    table.SetCell(key, "Status", status);
    table.SetCell(key, "Domain", domain);
    table.SetCell(key, "UserName", user);
  }
  void AddTaskStep(const std::string& key, const std::string& parent) {
    tables_.StepTable().AddRow(key, "Step " + key);
    // The Parent cell is what ties a step to its task; the step's own key plays no part.
    tables_.StepTable().SetCell(key, "Parent", parent);
  }

  // The small queue most tests use, in task table order T1..T6.
  void AddSampleQueue() {
    AddTask("T1", "Ready", "D1", "alice");
    AddTask("T2", "Waiting", "D1", "bob");
    AddTask("T3", "Ready", "D2", "alice");
    AddTask("T4", "Ready", "D1", "alice");
    AddTask("T5", "Running", "D1", "bob");
    AddTask("T6", "Held", "D3", "carol");  // a status in no group
    AddTaskStep("S1", "T1");
    AddTaskStep("S2", "T2");
    AddTaskStep("S3", "T1");
  }

  // Row numbers in the lists start at 1.
  static std::vector<std::string> Keys(const VxList& list) {
    std::vector<std::string> keys;
    for (int n = 1; n <= list.RowCount(); ++n) keys.emplace_back(list.RowKeyAt(n));
    return keys;
  }
  std::vector<std::string> TaskKeys() { return Keys(views_.TaskView()); }
  std::vector<std::string> StepKeys() { return Keys(views_.StepView()); }

  // The tree as indented "text [tag]" lines, "+" marking expanded nodes.
  std::string Outline(const std::string& key = "Jobs", int depth = 0) {
    const TreeNode& node = model_->tree().Node(key);
    std::string text = std::string(2 * depth, ' ') + (node.expanded ? "+" : "-") + node.text +
                       " [" + node.tag + "]\n";
    // Children are printed in tree order, so comparing outlines also checks the order of nodes.
    for (const std::string& child : model_->tree().Children(key)) text += Outline(child, depth + 1);
    return text;
  }

  // Members are built in the order declared: the tables need the settings, and the views need the
  // tables.
  testing::TempSettingsStore settings_;
  QueueTables tables_{settings_.settings()};
  QueueViews views_{tables_};
  QueueViewHooks hooks_;
  std::unique_ptr<QueueViewModel> model_;
  // One entry per display refresh: true if only the steps were to be refreshed, false for the
  // whole display.
  std::vector<bool> refreshes_;
  std::vector<std::string> commands_for_;
  std::vector<std::string> log_;
};

TEST_F(QueueViewModelTest, EmptyQueueShowsRootAndFourExpandedGroups) {
  model_->LoadTree();
  EXPECT_EQ(Outline(),
            "+Tasks [Jobs]\n"
            "  +Running [Status]\n"
            "  +Ready [Status]\n"
            "  +Waiting [Status]\n"
            "  +Complete [Status]\n");
  // The root is selected without any click, so the first load lists the whole queue.
  EXPECT_TRUE(model_->tree().IsSelected("Jobs"));
  EXPECT_TRUE(TaskKeys().empty());
  EXPECT_TRUE(StepKeys().empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(QueueViewModelTest, GroupsByStatusDomainAndUser) {
  AddSampleQueue();
  // A task without domain and user still gets its two nodes, with empty texts, and so stays
  // reachable in the tree.
  AddTask("T7", "Complete", "", "");
  model_->LoadTree();
  EXPECT_EQ(Outline(),
            "+Tasks [Jobs]\n"
            "  +Running [Status]\n"
            "    -D1 [Domain]\n"
            "      -bob [User]\n"
            "  +Ready [Status]\n"
            "    -D1 [Domain]\n"
            "      -alice [User]\n"
            "    -D2 [Domain]\n"
            "      -alice [User]\n"
            "  +Waiting [Status]\n"
            "    -D1 [Domain]\n"
            "      -bob [User]\n"
            "  +Complete [Status]\n"
            "    - [Domain]\n"
            "      - [User]\n");
  EXPECT_TRUE(model_->HasTreeNode(UserNodeKey("Ready", "D2", "alice")));
  EXPECT_FALSE(model_->HasTreeNode(DomainNodeKey("Ready", "D3")));  // T6 is in no group
}

TEST_F(QueueViewModelTest, TreeOnlyGrowsAndAppendsNewNodes) {
  AddTask("T1", "Waiting", "D1", "alice");
  model_->LoadTree();
  // T1 moves to Ready, but its old nodes below Waiting stay, even though its user has no task left
  // there.
  tables_.TaskTable().SetCell("T1", "Status", "Ready");
  AddTask("T2", "Waiting", "D0", "zed");
  model_->LoadTree();
  // D0 comes after D1 because new nodes are appended, not sorted in.
  EXPECT_EQ(
      model_->tree().Children("Waiting"),
      (std::vector<std::string>{DomainNodeKey("Waiting", "D1"), DomainNodeKey("Waiting", "D0")}));
  EXPECT_TRUE(model_->HasTreeNode(UserNodeKey("Waiting", "D1", "alice")));
  EXPECT_TRUE(model_->HasTreeNode(UserNodeKey("Ready", "D1", "alice")));
}

// Names holding the key separator once made two users share one node.
TEST_F(QueueViewModelTest, NamesWithBackslashesGetTheirOwnNodes) {
  AddTask("T1", "Ready", "A\\B", "C");
  AddTask("T2", "Ready", "A", "B\\C");
  model_->LoadTree();
  EXPECT_EQ(Outline("Ready"),
            "+Ready [Status]\n"
            "  -A\\B [Domain]\n"
            "    -C [User]\n"
            "  -A [Domain]\n"
            "    -B\\C [User]\n");
  // Joined with plain backslashes, both paths would read A\B\C; each node must list its own task
  // alone.
  model_->ClickTreeNode(UserNodeKey("Ready", "A\\B", "C"));
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"T1"});
  model_->ClickTreeNode(UserNodeKey("Ready", "A", "B\\C"));
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"T2"});
}

struct ListingCase {
  std::string node;
  std::vector<std::string> tasks;
};

TEST_F(QueueViewModelTest, RebuiltListsHoldTheNodesTasksInWalkOrder) {
  AddSampleQueue();
  model_->LoadTree();
  // Ready holds T1, T3 and T4 in table order, which the reverse walk lists as T4, T3, T1. T6 has a
  // status without a group and shows up under the root only.
  const std::vector<ListingCase> cases = {
      {"Jobs", {"T1", "T2", "T3", "T4", "T5", "T6"}},  // table order, any status
      {"Ready", {"T4", "T3", "T1"}},                   // groups and below: reversed
      {"Running", {"T5"}},
      {"Complete", {}},
      {DomainNodeKey("Ready", "D1"), {"T4", "T1"}},
      {UserNodeKey("Ready", "D1", "alice"), {"T4", "T1"}},
      {UserNodeKey("Waiting", "D1", "bob"), {"T2"}},
  };
  for (const ListingCase& c : cases) {
    model_->ClickTreeNode(c.node);
    // Passing true asks for a list built anew; rows kept from the node before would otherwise keep
    // their places.
    model_->LoadListFromTree(c.node, true);
    EXPECT_EQ(TaskKeys(), c.tasks) << c.node;
    if (c.tasks.empty()) {
      EXPECT_TRUE(StepKeys().empty()) << c.node;
      EXPECT_EQ(model_->SelectedTask(), "") << c.node;
    } else {
      // The first row listed is selected, not the first in the table: under Ready that is T4.
      EXPECT_EQ(model_->SelectedTask(), c.tasks.front()) << c.node;
    }
  }
}

TEST_F(QueueViewModelTest, FirstFillSelectsTheFirstTaskAndListsItsSteps) {
  AddSampleQueue();
  model_->LoadTree();
  model_->LoadListFromTree("Jobs", true);
  EXPECT_EQ(model_->SelectedTask(), "T1");
  // S1 and S3 name T1 as their parent; S2 belongs to T2 and is left out.
  EXPECT_EQ(StepKeys(), (std::vector<std::string>{"S1", "S3"}));
  EXPECT_EQ(views_.StepView().RowText("S3"), "Step S3");
  EXPECT_EQ(model_->SelectedStep(), "S1");
  EXPECT_EQ(model_->StepsTask(), "T1");
  ASSERT_FALSE(refreshes_.empty());
  EXPECT_FALSE(refreshes_.back());  // the whole display after the list fill
}

TEST_F(QueueViewModelTest, RefreshKeepsSelectionAndOrderAsTasksMove) {
  AddSampleQueue();
  AddTask("T8", "Waiting", "D1", "bob");
  model_->LoadTree();
  model_->ShowNode("Waiting");
  // Both rows were already listed under the root, so they keep their places and the other tasks
  // drop out.
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"T2", "T8"}));  // incremental: table order
  model_->ClickTaskRow("T8");

  // T2 leaves the group shown while T9 joins it. T8 keeps its row and selection, and the new task
  // goes to the end.
  tables_.TaskTable().SetCell("T2", "Status", "Ready");
  AddTask("T9", "Waiting", "D1", "bob");
  model_->LoadTree();
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"T8", "T9"}));
  EXPECT_EQ(model_->SelectedTask(), "T8");
  EXPECT_TRUE(model_->HasTreeNode(UserNodeKey("Waiting", "D1", "bob")));

  model_->ShowNode("Ready");
  // None of these tasks was in the list before, so all are added by the reverse walk, including
  // T2, which has just become Ready.
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"T4", "T3", "T2", "T1"}));
}

TEST_F(QueueViewModelTest, SelectedTaskLeavingTheQueueGivesWayToTheFirst) {
  AddSampleQueue();
  model_->LoadTree();
  model_->ClickTaskRow("T2");
  // The selected row disappears from the table, so its selection cannot be kept and passes to the
  // first row, whose steps replace those of T2.
  tables_.TaskTable().RemoveRow("T2");
  model_->LoadTree();
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"T1", "T3", "T4", "T5", "T6"}));
  EXPECT_EQ(model_->SelectedTask(), "T1");
  EXPECT_EQ(StepKeys(), (std::vector<std::string>{"S1", "S3"}));
}

TEST_F(QueueViewModelTest, ClickLoadsStepsThenCommandStates) {
  AddSampleQueue();
  model_->LoadTree();
  model_->ClickTaskRow("T2");
  EXPECT_EQ(StepKeys(), std::vector<std::string>{"S2"});
  // Exactly one entry, and already for T2: the commands are updated after the selection has
  // changed, and loading the tree did not update them.
  EXPECT_EQ(commands_for_, std::vector<std::string>{"T2"});
  model_->ClickTaskRow("T4");
  EXPECT_TRUE(StepKeys().empty());
  // A task without steps still counts as the one whose steps are shown, which tells an empty step
  // list from no selection.
  EXPECT_EQ(model_->StepsTask(), "T4");
}

// The Task menu's Resume, Hold and Cancel once belonged to the task selected
// before the right-click.
TEST_F(QueueViewModelTest, RightClickSelectsTheRowFully) {
  AddSampleQueue();
  model_->LoadTree();
  EXPECT_TRUE(model_->RightClickTaskRow("T2"));
  EXPECT_EQ(model_->SelectedTask(), "T2");
  EXPECT_EQ(StepKeys(), std::vector<std::string>{"S2"});
  EXPECT_EQ(commands_for_, std::vector<std::string>{"T2"});

  // An empty or unknown key is refused without side effects: selection and command states stay as
  // they were.
  EXPECT_FALSE(model_->RightClickTaskRow(""));
  EXPECT_FALSE(model_->RightClickTaskRow("T99"));
  EXPECT_EQ(model_->SelectedTask(), "T2");
  EXPECT_EQ(commands_for_.size(), 1u);
}

struct SortCase {
  std::string column;
  // The sort key is the column's index, with 0 for the task name; an order of 0 is ascending and 1
  // descending.
  int sort_key;
  int order;
  std::vector<std::string> tasks;
};

TEST_F(QueueViewModelTest, HeaderClicksSortTheTableAndToggle) {
  AddTask("T1", "Ready", "D1", "carol");
  AddTask("T2", "Ready", "D1", "alice");
  AddTask("T3", "Ready", "D1", "bob");
  // The padding makes text order equal number order: 10, 30, 200. Without it, "200" would sort
  // before "30".
  tables_.TaskTable().SetCell("T1", "Queue Priority", "000010");
  tables_.TaskTable().SetCell("T2", "Queue Priority", "000200");
  tables_.TaskTable().SetCell("T3", "Queue Priority", "000030");
  model_->LoadTree();
  const int user = tables_.TaskTable().ColumnIndex("UserName");
  const int priority = tables_.TaskTable().ColumnIndex("Queue Priority");
  // The table starts sorted by the task name (sub-item 0) ascending, so the
  // first click on that header toggles.
  const std::vector<SortCase> cases = {
      {"JobName", 0, 1, {"T3", "T2", "T1"}},
      {"UserName", user, 0, {"T2", "T3", "T1"}},
      {"UserName", user, 1, {"T1", "T3", "T2"}},
      {"UserName", user, 0, {"T2", "T3", "T1"}},
      {"Queue Priority", priority, 0, {"T1", "T3", "T2"}},  // stored, zero-padded texts
  };
  for (const SortCase& c : cases) {
    // Selects a task first, so that the cleared selection and step list below are an effect of the
    // sort.
    model_->ClickTaskRow("T1");
    model_->SortByColumn(c.column);
    EXPECT_TRUE(tables_.TaskTable().Sorted());
    EXPECT_EQ(tables_.TaskTable().SortKey(), c.sort_key) << c.column;
    EXPECT_EQ(tables_.TaskTable().SortOrder(), c.order) << c.column;
    EXPECT_EQ(TaskKeys(), c.tasks) << c.column;
    EXPECT_EQ(model_->SelectedTask(), "") << c.column;
    EXPECT_TRUE(StepKeys().empty()) << c.column;
    EXPECT_EQ(model_->StepsTask(), "") << c.column;
  }
  EXPECT_TRUE(log_.empty());
}

TEST_F(QueueViewModelTest, SortUnderGroupNodeKeepsTheReverseWalk) {
  AddTask("T1", "Ready", "D1", "carol");
  AddTask("T2", "Ready", "D1", "alice");
  model_->LoadTree();
  model_->ShowNode("Ready");
  model_->SortByColumn("UserName");
  // Sorting by user puts alice's T2 before carol's T1 in the table; the list under a group is then
  // built in reverse.
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"T1", "T2"}));  // table: T2, T1
  // The row with this key must not be left in the view once the sort has ended.
  EXPECT_FALSE(views_.TaskView().HasRow(kSortingRowKey));
}

TEST_F(QueueViewModelTest, MissingNodeIsLoggedAndLeavesTheLists) {
  AddSampleQueue();
  model_->LoadTree();
  // Loading the tree has already refreshed the display, so the count is taken here and must not
  // grow afterwards.
  std::size_t refreshes = refreshes_.size();
  model_->LoadListFromTree("Nowhere", false);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("Some Information From Tree Were Not Loaded!\n", 0), 0u) << log_[0];
  // The error comes before any change to the lists: all six tasks remain.
  EXPECT_EQ(TaskKeys().size(), 6u);
  EXPECT_EQ(refreshes_.size(), refreshes);
}

TEST_F(QueueViewModelTest, TableWithoutColumnsIsLoggedByLoadTree) {
  // Without columns the table cannot give the cells the tree is built from; LoadTree has to log
  // this rather than let the error out.
  tables_.TaskTable().ClearColumns();
  model_->LoadTree();
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("Error occurred while loading tree!\n", 0), 0u) << log_[0];
}

TEST_F(QueueViewModelTest, RowAndStepErrorsAreLoggedWithTheirKey) {
  AddSampleQueue();
  model_->LoadTree();
  // T99 is not in the task table, and the step table loses its columns next, so two separate
  // errors are logged, each naming the key it was working on.
  model_->AddToList1("T99");
  tables_.StepTable().ClearColumns();
  model_->LoadSteps("T1");
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].rfind("Error occurred while adding task to list (T99)\n", 0), 0u) << log_[0];
  EXPECT_EQ(log_[1].rfind("Error occurred while loading steps (T1)\n", 0), 0u) << log_[1];
  EXPECT_FALSE(views_.TaskView().HasRow("T99"));
}

TEST_F(QueueViewModelTest, PasswordNeverReachesTheTaskView) {
  ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionSettings, "Show-Password", "1", 0),
            kStatusOk);
  // The constructor built the columns before the setting was stored, so both steps are repeated to
  // let it take effect.
  tables_.DefineColumns();
  views_.BuildColumns();
  AddSampleQueue();
  tables_.TaskTable().SetCell("T1", "Password", "secret");
  model_->LoadTree();
  EXPECT_FALSE(views_.TaskView().HasColumn("Password"));
  // Looks through every cell of the first row, which is T1, in case the password turned up under
  // another column.
  for (int c = 1; c <= views_.TaskView().ColumnCount(); ++c) {
    EXPECT_NE(views_.TaskView().CellAt(1, c), "secret");
  }
}

}  // namespace
}  // namespace vx
