/*
 * Checks how the enabled flags of the commands follow from the list selection, the selected task's
 * status text and whether the queue is started. The table-driven cases pass a letter-coded
 * starting state through UpdateTaskCommandStates and compare the task letters that come out, while
 * separate tests cover the queue flags and the link from flag to toolbar button. The fixture at
 * the end fills tables and views to check how ReadTaskSelection gathers the row count and status
 * for a selected row.
 */
#include "window/command_states.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "window/command_catalog.h"
#include "support/temp_settings_store.h"

namespace vx::window {
namespace {

// The enabled task commands as letters: R resume, H hold, C cancel,
// P properties, < previous, > next.
std::string Enabled(const CommandStates& s) {
  std::string letters;
  if (s.resume) letters += 'R';
  if (s.hold) letters += 'H';
  if (s.cancel) letters += 'C';
  if (s.properties) letters += 'P';
  if (s.previous) letters += '<';
  if (s.next) letters += '>';
  return letters;
}

// Reverses Enabled and accepts the letters in any order. Refresh and the two queue flags keep
// their CommandStates defaults, so a test that depends on them sets them itself.
CommandStates From(const std::string& letters) {
  CommandStates s;
  s.resume = letters.find('R') != std::string::npos;
  s.hold = letters.find('H') != std::string::npos;
  s.cancel = letters.find('C') != std::string::npos;
  s.properties = letters.find('P') != std::string::npos;
  s.previous = letters.find('<') != std::string::npos;
  s.next = letters.find('>') != std::string::npos;
  return s;
}

// The after letters are compared as a string, so they must be in the order Enabled appends them:
// R, H, C, P, <, >. The before letters may come in any order.
struct McCase {
  const char* name;
  int rows;
  std::optional<int> selected;
  std::optional<std::string> status;  // none: unreadable
  std::string before;
  std::string after;
};

// A case prints as its name: the test's listed name carries it, and a
// byte dump of the case would carry the addresses of one run.
void PrintTo(const McCase& c, std::ostream* out) { *out << c.name; }

class McTest : public ::testing::TestWithParam<McCase> {};

TEST_P(McTest, StatesFollowSelectionAndStatus) {
  const McCase& c = GetParam();
  CommandStates before = From(c.before);
  // Refresh starts off so that the update has to turn it on. The queue flags start as the reverse
  // of their defaults, so an update that reset them to the defaults would fail.
  before.refresh = false;
  before.start_queue = false;
  before.stop_queue = true;
  const CommandStates after = UpdateTaskCommandStates(before, {c.rows, c.selected, c.status});
  EXPECT_EQ(Enabled(after), c.after);
  EXPECT_TRUE(after.refresh);
  // The queue commands belong to QSS.
  EXPECT_FALSE(after.start_queue);
  EXPECT_TRUE(after.stop_queue);
}

const std::string kAll = "RHCP<>";

// Starting from kAll shows that flags are cleared, starting from "" that they are set. Row 1 of 3
// has neighbours on both sides, so it gets < and >; row 0 of 1 gets neither. A status with "-
// Hold" gives R and takes away H and C, while a Complete one removes all three. An unreadable
// status keeps R and H as they were, but P and the arrows still follow the row: "HC" on row 0 of 2
// becomes "HCP>". With "RC" on row 1, the kept R forces C off, leaving "RP<".
INSTANTIATE_TEST_SUITE_P(
    Table, McTest,
    ::testing::Values(McCase{"EmptyList", 0, std::nullopt, std::nullopt, kAll, ""},
                      McCase{"RowsButNoSelection", 3, std::nullopt, "Ready", kAll, ""},
                      McCase{"SelectionBeyondTheRows", 3, 3, "Ready", kAll, ""},
                      McCase{"ReadyMiddleRow", 3, 1, "Ready", "", "HCP<>"},
                      McCase{"RunningFirstRow", 3, 0, "Running", "", "HCP>"},
                      McCase{"RunningHoldOnlyRow", 1, 0, "Running - Hold", kAll, "RP"},
                      McCase{"WaitingHoldMiddleRow", 3, 1, "Waiting - Hold", "", "RP<>"},
                      McCase{"CancellingLastRow", 3, 2, "Running - Cancelling", kAll, "HCP<"},
                      McCase{"CompleteCancelled", 2, 0, "Complete - Cancelled", kAll, "P>"},
                      McCase{"CompletePlain", 2, 1, "Complete", kAll, "P<"},
                      McCase{"HoldMarkIsCaseSensitive", 1, 0, "Waiting - HOLD", "", "HCP"},
                      McCase{"UnreadableStatusKeepsStates", 2, 0, std::nullopt, "HC", "HCP>"},
                      McCase{"UnreadableStatusHeldStillBlocksCancel", 2, 1, std::nullopt, "RC",
                             "RP<"}),
    [](const ::testing::TestParamInfo<McCase>& info) { return std::string(info.param.name); });

TEST(QueueCommandStatesTest, StartAndStopFollowTheQueue) {
  // Before any update the defaults describe a queue that can be started but not stopped.
  const CommandStates loaded;
  EXPECT_TRUE(loaded.start_queue);
  EXPECT_FALSE(loaded.stop_queue);

  // The R is there to show that a queue update leaves the task flags alone.
  const CommandStates started = UpdateQueueCommandStates(From("R"), true);
  EXPECT_FALSE(started.start_queue);
  EXPECT_TRUE(started.stop_queue);
  EXPECT_EQ(Enabled(started), "R");
  const CommandStates stopped = UpdateQueueCommandStates(started, false);
  EXPECT_TRUE(stopped.start_queue);
  EXPECT_FALSE(stopped.stop_queue);
}

// Each toolbar button copies exactly one state.
TEST(QueueCommandStatesTest, EachToolbarButtonCopiesItsOwnState) {
  struct Field {
    // A pointer to member lets one loop switch on each flag in turn.
    bool CommandStates::*member;
    const char* key;
  };
  const Field fields[] = {
      {&CommandStates::resume, "Run"},       {&CommandStates::hold, "Pause"},
      {&CommandStates::cancel, "Stop"},      {&CommandStates::previous, "Previous"},
      {&CommandStates::next, "Next"},        {&CommandStates::properties, "Prop"},
      {&CommandStates::refresh, "Refresh"},  {&CommandStates::start_queue, "StartQ"},
      {&CommandStates::stop_queue, "StopQ"},
  };
  for (const Field& field : fields) {
    CommandStates states = From("");
    // From("") clears just the six task flags. These three are cleared by hand, since start_queue
    // defaults to true and would enable a second button.
    states.refresh = states.start_queue = states.stop_queue = false;
    states.*field.member = true;
    std::string enabled;
    for (const ToolbarButton& button : ToolbarButtons()) {
      if (IsEnabled(states, button.command)) enabled += std::string(button.key) + " ";
    }
    // Collecting over the whole toolbar catches a button that reads the wrong flag as well as two
    // that share one. With cancel set, the result must be exactly "Stop ".
    EXPECT_EQ(enabled, std::string(field.key) + " ");
  }
}

class TaskSelectionTest : public ::testing::Test {
 protected:
  TaskSelectionTest() {
    tables_.TaskTable().AddColumn({"JobName", "Task Name", "1"});
    tables_.TaskTable().AddColumn({"Status", "Task Status", "1"});
    // The view gets no Status column, so the status read in the tests below has to come from the
    // task table.
    views_.TaskView().AddColumn({"JobName", "Task Name", "1"});
    // Table and view hold the same keys in the same order, so row 0 is a and row 1 is b.
    for (const char* key : {"a", "b"}) {
      tables_.TaskTable().AddRow(key, key);
      views_.TaskView().AddRow(key, key);
    }
    tables_.TaskTable().SetCell("b", "Status", "Running - Hold");
  }
  // Members are constructed in declaration order, and each of the next two is built from the one
  // before it, so this order must stay.
  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables_{settings_store_.settings()};
  QueueViews views_{tables_};
};

TEST_F(TaskSelectionTest, ReadsTheSelectedTasksStatusFromTheTaskTable) {
  const TaskSelection selection = ReadTaskSelection(tables_, views_, 1);
  EXPECT_EQ(selection.row_count, 2);
  EXPECT_EQ(selection.status, "Running - Hold");
  EXPECT_EQ(SelectedTaskKey(views_, 1), "b");
}

TEST_F(TaskSelectionTest, ATaskGoneFromTheTableHasNoStatus) {
  // Row 0 still counts as selected, but its key no longer finds a table row. The status comes back
  // as nullopt, which the update cases above treat as unreadable.
  tables_.TaskTable().RemoveRow("a");
  const TaskSelection selection = ReadTaskSelection(tables_, views_, 0);
  EXPECT_TRUE(selection.HasSelection());
  EXPECT_FALSE(selection.status);
}

TEST_F(TaskSelectionTest, NoKeyWithoutASelectedRowInTheView) {
  EXPECT_FALSE(SelectedTaskKey(views_, std::nullopt));
  // With two rows the valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_FALSE(SelectedTaskKey(views_, 2));
  EXPECT_FALSE(SelectedTaskKey(views_, -1));
  EXPECT_FALSE(ReadTaskSelection(tables_, views_, 2).status);
}

}  // namespace
}  // namespace vx::window
