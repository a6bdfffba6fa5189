/*
 * Checks the two in-memory tables of the queue: their fixed columns, the access to cells by list,
 * row key and column key, the grouping of status texts and the sorting of the task table. A test
 * calls DefineColumns before it uses columns, then adds rows to a table and reads or writes their
 * cells through the selector-based methods of QueueTables. Errors come in two forms, and the tests
 * keep them apart: a missing row or column raises a VxError, while a selector without a list
 * mostly gives an empty or false result.
 */
#include "store/queue_tables.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/settings.h"
#include "store/vx_error.h"
#include "support/temp_settings_store.h"

namespace vx {
namespace {

constexpr auto kTaskTable = ListSelector::kTaskTable;
constexpr auto kStepTable = ListSelector::kStepTable;

// Queue tables over a private settings store.
class QueueTablesTest : public ::testing::Test {
 protected:
  // "key|caption|mark|R" for each column of a list.
  static std::vector<std::string> Layout(const VxList& list) {
    std::vector<std::string> rows;
    // Columns and rows are numbered from 1 when read from the list, while GetColumnIndex and the
    // sort key count from 0.
    for (int n = 1; n <= list.ColumnCount(); ++n) {
      const ListColumn& c = list.ColumnAt(n);
      // The last bar is written for columns that are not right-aligned too, so each text has the
      // same four parts and a lost alignment shows up as a difference.
      rows.push_back(c.key + "|" + c.caption + "|" + c.mark + (c.right_aligned ? "|R" : "|"));
    }
    return rows;
  }

  // Declared before tables_, which is built from it. Members are created in this order and
  // destroyed in reverse, so the settings exist for as long as the tables do.
  testing::TempSettingsStore settings_;
  QueueTables tables_{settings_.settings()};
};

TEST_F(QueueTablesTest, TablesHaveTheFixedColumnsInOrder) {
  tables_.DefineColumns();
  // The order counts as much as the names, because the records in the queue files hold their
  // values in column order. Moving, adding or dropping a column here changes what an existing file
  // must look like.
  const std::vector<std::string> task = {"JobName|Task Name|1|",
                                         "ID|ID Number|1|",
                                         "Status|Task Status|1|",
                                         "Class|Class|1|",
                                         "UserName|User Name|1|",
                                         "Password|Password||",
                                         "Domain|Domain|1|",
                                         "Server|Computer|1|",
                                         "JobReport|Task Report File||",
                                         "Dependency|Dependent Task|1|",
                                         "Queue Priority|Queue Priority|1|",
                                         "CPU|CPU Priority|1|",
                                         "SchTime|Scheduled Time|1|",
                                         "Repeat|Task Repeat||",
                                         "AllR|Repetition|1|",
                                         "CurRepeat|Next Run Time|1|",
                                         "SubTime|Submit Time|1|",
                                         "JobIndex|Task Index||",
                                         "CurStep|Current Step|1|",
                                         "AllSteps|All Steps|1|",
                                         "JobRC|Task RC|1|",
                                         "MaxRC|Max RC|1|",
                                         "NIzv|NIzv||",
                                         "RepCnt|RepCnt||",
                                         "RF|Root Folder||",
                                         "MaxRunTime|Max Running Time|1|",
                                         "PeakMem|Peak Mem Usage|1|R",
                                         "IO|I/O Count|1|R",
                                         "TCPU|CPU Time|1|R",
                                         "Units|System Units|1|R",
                                         "RepCancel|RepCancel||",
                                         "Start|Start||",
                                         "End|End||"};
  // Captions are compared exactly, including the blank at the end of the one for SSMem.
  const std::vector<std::string> step = {"Steps|Steps|1|",
                                         "StepStatus|Step Status|1|",
                                         "Execute|Execute|1|",
                                         "StepRC|Step RC|1|",
                                         "SPeakMem|Peak Mem Usage|1|R",
                                         "SSMem|Mem Usage In System Units ||",
                                         "SIO|I/O Count|1|R",
                                         "STCPU|CPU Time|1|R",
                                         "SUnits|System Units|1|R",
                                         "MinRC|Min RC|1|",
                                         "MaxRC|Max RC|1|",
                                         "Command|Command||",
                                         "FileRC|FileRC||",
                                         "WorkDir|Working Directory||",
                                         "Environ|Environment||",
                                         "BuffHeight|Buffer Height||",
                                         "BuffWidth|Buffer Widht||",
                                         "Parent|Parent||"};
  EXPECT_EQ(Layout(tables_.TaskTable()), task);
  EXPECT_EQ(Layout(tables_.StepTable()), step);
}

TEST_F(QueueTablesTest, ColumnIndexTakesTheColumnKeyFirst) {
  tables_.DefineColumns();
  // The index counts from 0: Queue Priority is the 11th task column and gives 10, Parent is the
  // last of 18 step columns and gives 17.
  EXPECT_EQ(tables_.GetColumnIndex("Queue Priority", kTaskTable), 10);
  EXPECT_EQ(tables_.GetColumnIndex("Parent", kStepTable), 17);
  EXPECT_EQ(tables_.GetColumnIndex("JobName", kTaskTable), 0);
  try {
    // Parent is a column of the step table alone, so this shows that the search stays within the
    // list that was asked for. The error's source carries the name of that list.
    tables_.GetColumnIndex("Parent", kTaskTable);
    // Reached just when the call above did not throw; without it, a missing error would let the
    // test pass.
    ADD_FAILURE() << "no error";
  } catch (const VxError& e) {
    EXPECT_EQ(e.number(), kErrElementNotFound);
    EXPECT_EQ(e.source(), "TaskTable");
  }
}

// Whether SetListValue takes a value of type T.
template <typename T>
concept SetListValueTakes = requires(QueueTables& tables, T value) {
  // The call is never run. The compiler checks whether it would be valid for a value of type T, so
  // a refused type makes the concept false instead of breaking the build.
  tables.SetListValue(kTaskTable, "key", "RepCnt", value);
};
static_assert(SetListValueTakes<int> && SetListValueTakes<std::uint64_t>);
static_assert(SetListValueTakes<const char*> && SetListValueTakes<std::string>);
// A number that is not whole, a character or a truth value is no cell text.
static_assert(!SetListValueTakes<double> && !SetListValueTakes<float>);
// C++ counts char and bool among the integral types and would also convert double to a whole
// number by itself. An overload for whole numbers therefore has to shut these types out
// explicitly, and these lines stop the build if it no longer does.
static_assert(!SetListValueTakes<char> && !SetListValueTakes<bool>);

TEST_F(QueueTablesTest, WholeNumbersOfEveryWidthAreStoredAsDecimalText) {
  tables_.DefineColumns();
  tables_.TaskTable().AddRow("k", "Nightly");
  // The parameter is auto so that each number reaches SetListValue in its own type; a fixed
  // parameter type would convert it first and hide the width under test.
  const auto stored = [&](auto number) {
    tables_.SetListValue(kTaskTable, "k", "RepCnt", number);
    return tables_.GetListValue(kTaskTable, "k", "RepCnt");
  };
  EXPECT_EQ(stored(std::int16_t{-9}), "-9");
  // An 8-bit number is commonly a character type, so this makes sure that it is written as the
  // digits 200 and not as one byte.
  EXPECT_EQ(stored(std::uint8_t{200}), "200");
  EXPECT_EQ(stored(std::int32_t{2147483647}), "2147483647");
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
  // the signed type before the minus sign is applied.
  EXPECT_EQ(stored(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  // The largest unsigned value would turn into -1 if it passed through a signed 64-bit number on
  // its way to text.
  EXPECT_EQ(stored(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST_F(QueueTablesTest, CellAccessorsByKey) {
  tables_.DefineColumns();
  tables_.TaskTable().AddRow("000042-Nightly", "Nightly");
  EXPECT_TRUE(tables_.SetListValue(kTaskTable, "000042-Nightly", "Status", "Ready"));
  EXPECT_EQ(tables_.GetListValue(kTaskTable, "000042-Nightly", "Status"), "Ready");
  EXPECT_TRUE(tables_.SetListValue(kTaskTable, "000042-Nightly", "RepCnt", std::int64_t{0}));
  EXPECT_EQ(tables_.GetListValue(kTaskTable, "000042-Nightly", "RepCnt"), "0");
  tables_.SetListValue(kTaskTable, "000042-Nightly", "NIzv", std::int64_t{-1});
  EXPECT_EQ(tables_.GetListValue(kTaskTable, "000042-Nightly", "NIzv"), "-1");
  EXPECT_TRUE(tables_.ItemExists(kTaskTable, "000042-Nightly"));

  // A missing row raises from the accessors, ItemExists says False.
  EXPECT_FALSE(tables_.ItemExists(kTaskTable, "000043-Other"));
  // Reading from a missing row raises an error rather than returning an empty text, so callers
  // that are unsure of a key ask ItemExists first.
  EXPECT_THROW(tables_.GetListValue(kTaskTable, "000043-Other", "Status"), VxError);
  try {
    tables_.SetListValue(kTaskTable, "000043-Other", "Status", "Ready");
    ADD_FAILURE() << "no error";
  } catch (const VxError& e) {
    EXPECT_EQ(e.number(), kErrElementNotFound);
  }
  // The two tables have separate keys: the row just found in the task table is unknown to the step
  // table.
  EXPECT_FALSE(tables_.ItemExists(kStepTable, "000042-Nightly"));
}

TEST_F(QueueTablesTest, ASelectorThatNamesNoListIsTolerated) {
  tables_.DefineColumns();
  tables_.TaskTable().AddRow("k", "t");
  // The value 3 matches neither table. The cast is needed because a scoped enumeration takes no
  // plain number.
  const auto other = static_cast<ListSelector>(3);
  EXPECT_EQ(tables_.List(other), nullptr);
  EXPECT_FALSE(tables_.ItemExists(other, "k"));
  // The row and the column both exist in the task table, so the empty text and the false below
  // come from the selector and not from a missing key.
  EXPECT_EQ(tables_.GetListValue(other, "k", "Status"), "");
  EXPECT_FALSE(tables_.SetListValue(other, "k", "Status", "Ready"));
  // The refused write did not end up in the task table by mistake.
  EXPECT_EQ(tables_.GetListValue(kTaskTable, "k", "Status"), "");
  try {
    // Unlike the cell accessors, the column lookup raises here. The number is that of an invalid
    // argument, which tells a wrong selector from an unknown column.
    tables_.GetColumnIndex("Status", other);
    ADD_FAILURE() << "no error";
  } catch (const VxError& e) {
    EXPECT_EQ(e.number(), kErrInvalidArgument);
  }
}

TEST(NormalizeStatusTest, GroupsByTheFirstFiveBytes) {
  // "Complete - Cancelled" is cut to "Compl" and falls under Complete, so whatever follows the
  // first word does not matter. The match is case-sensitive and needs the full five bytes:
  // "running", "Runn" and the empty text match no group and end as Removed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Running", "Running"},
      {"Running - Cancelling", "Running"},
      {"Running - Hold", "Running"},
      {"Ready", "Ready"},
      {"Waiting", "Waiting"},
      {"Waiting - Hold", "Waiting"},
      {"Complete - Unfinished", "Complete"},
      {"Complete - Cancelled", "Complete"},
      {"running", "Removed"},
      {"", "Removed"},
      {"Runn", "Removed"},
      {"Removed", "Removed"},
  };
  for (const auto& [status, group] : cases) EXPECT_EQ(NormalizeStatus(status), group) << status;
}

TEST_F(QueueTablesTest, TaskTableIsSortedFromTheStartAndPrioritiesSortAsNumbers) {
  VxList& table = tables_.TaskTable();
  // The sort state is already there before DefineColumns is called: column 0, which is the task
  // name, with order 0 for ascending. The step table stays unsorted.
  EXPECT_TRUE(table.Sorted());
  EXPECT_EQ(table.SortKey(), 0);
  EXPECT_EQ(table.SortOrder(), 0);
  EXPECT_FALSE(tables_.StepTable().Sorted());

  tables_.DefineColumns();
  const std::vector<std::pair<std::string, std::string>> rows = {{"000001-Delta", "000100"},
                                                                 {"000002-Alpha", "000099"},
                                                                 {"000003-Echo", "1000000"},
                                                                 {"000004-Bravo", "000200"},
                                                                 {"000005-Charlie", "000100"}};
  for (const auto& [key, priority] : rows) {
    // A key is six digits and a hyphen, 7 characters, followed by the name: "000001-Delta" gives
    // "Delta". The priority is set once the row exists, as writing to a missing row would raise an
    // error.
    table.AddRow(key, key.substr(7));
    tables_.SetListValue(kTaskTable, key, "Queue Priority", priority);
  }
  EXPECT_EQ(table.RowKeyAt(1), "000002-Alpha");  // by task name
  EXPECT_EQ(table.RowKeyAt(5), "000003-Echo");

  // Changing the key and then the order rearranges the rows already in the table; nothing is added
  // again.
  table.SetSortKey(tables_.GetColumnIndex("Queue Priority", kTaskTable));
  table.SetSortOrder(1);
  std::vector<std::string> order;
  for (int n = 1; n <= table.RowCount(); ++n) order.emplace_back(table.RowKeyAt(n));
  // Descending by priority gives 1000000, 200, 100, 100 and 99. Charlie and Delta tie at 100, and
  // Charlie comes first although Delta was added before it.
  EXPECT_EQ(order, (std::vector<std::string>{"000003-Echo", "000004-Bravo", "000005-Charlie",
                                             "000001-Delta", "000002-Alpha"}));
}

}  // namespace
}  // namespace vx
