/*
 * Exercises a table whose rows are found by key or by position and can be kept sorted by a column.
 * The fixture builds a three-column list; Add fills it, SortBy turns sorting on, and Order reads
 * back the resulting key sequence, which most tests compare. Positions of rows and columns count
 * from 1, but sort keys and ColumnIndex count from 0, where 0 is the row text. Errors are checked
 * by number together with the list name they carry. Sort results are also held against
 * CompareSortTexts and a stable sort.
 */
#include "store/vx_list.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/vx_error.h"

namespace vx {
namespace {

// The same column is number 3 for CellAt and SetCellAt, which count from 1.
constexpr int kPriority = 2;  // sub-item index of "Queue Priority" in the fixture

// A small task table: row text, a status and a priority column.
class VxListTest : public ::testing::Test {
 protected:
  // The first column shows the row text, so a row has two further cells to write. A new fixture is
  // built for each test, so no rows or sort settings carry over.
  void SetUp() override {
    list_.AddColumn({"JobName", "Task Name", "1"});
    list_.AddColumn({"Status", "Task Status", "1"});
    list_.AddColumn({"Queue Priority", "Queue Priority", "1"});
  }

  // Adds a row with that priority.
  void Add(const std::string& key, const std::string& priority) {
    // The row exists with an empty priority until the second call. On a sorted list this covers
    // rows whose sort cell is filled only after they were added.
    list_.AddRow(key, "name-" + key);
    list_.SetCell(key, "Queue Priority", priority);
  }

  // Walks the list in its current order, sorted or not, and copies the keys, so the result stays
  // usable after rows are removed.
  std::vector<std::string> Order() const {
    std::vector<std::string> keys;
    for (int n = 1; n <= list_.RowCount(); ++n) keys.emplace_back(list_.RowKeyAt(n));
    return keys;
  }

  // Order 0 is ascending and 1 descending. Key and direction are set first, so that both are in
  // place when sorting is switched on.
  void SortBy(int sub_item, int order) {
    list_.SetSortKey(sub_item);
    list_.SetSortOrder(order);
    list_.SetSorted(true);
  }

  VxList list_{"TaskTable"};
};

using Keys = std::vector<std::string>;

// Runs op and gives the number of the VxError it raised (0 when none), after
// checking that the error names the list.
int RaisedNumber(const std::function<void()>& op) {
  try {
    op();
  } catch (const VxError& e) {
    // A wrong source is recorded as a failure, but the number is still returned for the caller's
    // own check.
    EXPECT_EQ(e.source(), "TaskTable");
    return e.number();
  }
  return 0;
}

TEST_F(VxListTest, CellsByKeyAndByNumberAreTheSameCells) {
  list_.AddRow("000001-A", "A");
  list_.AddRow("000002-B", "B");
  EXPECT_EQ(list_.Cell("000002-B", "Status"), "");

  list_.SetCell("000002-B", "Status", "Ready");
  EXPECT_EQ(list_.Cell("000002-B", "Status"), "Ready");
  // Row 2, column 2 is the Status cell written by key just above, since column 1 is the row text.
  EXPECT_EQ(list_.CellAt(2, 2), "Ready");

  list_.SetCellAt(1, 3, "000005");
  EXPECT_EQ(list_.Cell("000001-A", "Queue Priority"), "000005");
  EXPECT_EQ(list_.Cell("000001-A", "JobName"), "A");
  EXPECT_EQ(list_.CellAt(1, 1), "A");
  EXPECT_EQ(list_.RowText("000002-B"), "B");
  // The index is one less than the column number, so index 2 and ColumnKeyAt(3) name the same
  // column.
  EXPECT_EQ(list_.ColumnIndex("Queue Priority"), 2);
  EXPECT_EQ(list_.ColumnKeyAt(3), "Queue Priority");
}

// Cells given with a row fill the columns after the first, and missing ones stay empty. With three
// columns only two cells fit, so three raise an index error. The final order shows that neither
// the oversized row nor the duplicate was added.
TEST_F(VxListTest, ARowAddedWithItsCellsHoldsThemAndTooManyAddNothing) {
  const std::vector<std::string> cells = {"Ready", "000007"};
  list_.AddRow("k", "t", cells);
  EXPECT_EQ(list_.Cell("k", "Status"), "Ready");
  EXPECT_EQ(list_.Cell("k", "Queue Priority"), "000007");
  list_.AddRow("few", "t", std::vector<std::string>{"Waiting"});
  EXPECT_EQ(list_.Cell("few", "Queue Priority"), "");
  const std::vector<std::string> too_many = {"a", "b", "c"};
  EXPECT_EQ(RaisedNumber([&] { list_.AddRow("many", "t", too_many); }), kErrIndexOutOfBounds);
  EXPECT_EQ(RaisedNumber([&] { list_.AddRow("k", "t", cells); }), kErrKeyNotUnique);
  EXPECT_EQ(Order(), Keys({"k", "few"}));
}

// Writes that outgrow a row move its texts: the row must stay found by its
// key, in its place in the list, and in the sort.
TEST_F(VxListTest, RowsThatGrowStayFoundInPlaceAndSorted) {
  for (int i = 1; i <= 40; ++i) Add("t" + std::to_string(i), std::to_string(100 - i));
  // Every third row from t1 on gets a status of 101 to 140 characters and its own number as
  // priority, which puts these rows ahead of the others, whose priorities are 60 or more.
  for (int i = 1; i <= 40; i += 3) {
    const std::string key = "t" + std::to_string(i);
    list_.SetCell(key, "Status", std::string(100 + i, 's'));
    list_.SetCell(key, "Queue Priority", std::to_string(i));
  }
  // Removes t2, t6 and so on up to t38. The next loop brings back every second one of them, such
  // as t2 and t10, with a new priority and no status.
  for (int i = 2; i <= 40; i += 4) list_.RemoveRow("t" + std::to_string(i));
  for (int i = 2; i <= 40; i += 8) Add("t" + std::to_string(i), "500");  // reuses freed places
  SortBy(kPriority, 0);
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) {
    const std::string key = "t" + std::to_string(i);
    ASSERT_EQ(list_.HasRow(key), i % 4 != 2 || i % 8 == 2) << key;
    if (!list_.HasRow(key)) continue;
    expected.push_back(key);
    EXPECT_EQ(list_.RowText(key), "name-" + key);
    // t10 shows why both conditions are needed: it was grown, then removed and added again, so its
    // status must be empty and not the old long text.
    const bool grown = i % 3 == 1 && i % 4 != 2;  // and not removed and added again
    EXPECT_EQ(list_.Cell(key, "Status"), grown ? std::string(100 + i, 's') : "");
  }
  // The keys are collected by row number, which suits the tie rule: only the re-added rows share a
  // priority, 500, and they came back in number order.
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const std::string& a, const std::string& b) {
                     return std::stoi(std::string(list_.Cell(a, "Queue Priority"))) <
                            std::stoi(std::string(list_.Cell(b, "Queue Priority")));
                   });
  EXPECT_EQ(Order(), expected);
}

// The texts a row gives out stay valid while other rows are added, written,
// grown and removed: their blocks come from the same memory, and none may
// take the row's place.
TEST_F(VxListTest, ARowsTextsStayValidWhileOtherRowsChange) {
  struct Case {
    const char* name;
    std::function<void(VxList&, int n)> change;  // changes row n, never "kept"
  };
  const std::vector<Case> cases = {
      {"others grow",
       [](VxList& l, int n) {
         l.SetCell("r" + std::to_string(n), "Status", std::string(90, 'x'));
       }},
      {"others shrink",
       [](VxList& l, int n) { l.SetCell("r" + std::to_string(n), "Queue Priority", ""); }},
      {"others go", [](VxList& l, int n) { l.RemoveRow("r" + std::to_string(n)); }},
      {"others go and come back",
       [](VxList& l, int n) {
         l.RemoveRow("r" + std::to_string(n));
         // Names of 0 to 49 characters ask for blocks of varied sizes, so freed memory is taken up
         // again in different ways.
         l.AddRow("r" + std::to_string(n), std::string(n % 50, 'n'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_.ClearRows();
    for (int n = 0; n < 400; ++n) Add("r" + std::to_string(n), "000100");
    Add("kept", "000042");
    list_.SetCell("kept", "Status", "Waiting");
    // These views are taken before the other rows change and read afterwards without a new lookup.
    // If the row's text were moved or overwritten, they would show it. The key comes from the last
    // position because "kept" was added last to an unsorted list.
    const std::string_view key = list_.RowKeyAt(list_.RowCount());
    const std::string_view name = list_.RowText("kept");
    const std::string_view status = list_.Cell("kept", "Status");
    for (int n = 0; n < 400; ++n) c.change(list_, n);
    EXPECT_EQ(key, "kept");
    EXPECT_EQ(name, "name-kept");
    EXPECT_EQ(status, "Waiting");
    // A fresh lookup confirms that the row can also still be found, not only that the old views
    // hold.
    EXPECT_EQ(list_.Cell("kept", "Queue Priority"), "000042");
  }
}

// Adding a column to a filled list must widen the existing rows without disturbing their texts.
// The new cell is then written and a row removed, to show that the widened rows remain fully
// usable.
TEST_F(VxListTest, ColumnAddedLaterGivesEveryRowAnEmptyCell) {
  for (const char* key : {"a", "b", "c"}) {
    list_.AddRow(key, std::string("text-") + key);
    list_.SetCell(key, "Status", std::string("status-") + key);
  }
  list_.AddColumn({"Class", "Class", "1"});
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_EQ(list_.RowText(key), std::string("text-") + key);
    EXPECT_EQ(list_.Cell(key, "Status"), std::string("status-") + key);
    EXPECT_EQ(list_.Cell(key, "Class"), "");
  }
  list_.SetCell("b", "Class", "B");
  EXPECT_EQ(list_.CellAt(2, 4), "B");
  list_.RemoveRow("a");
  EXPECT_EQ(Order(), Keys({"b", "c"}));
}

// Keys are case-sensitive: "status" and "K" are missing although "Status" and "k" exist. A failed
// write must leave the row and its cells as they were, which the checks after the loop confirm.
TEST_F(VxListTest, MissingKeysRaiseElementNotFoundAndChangeNothing) {
  list_.AddRow("k", "t");
  list_.SetCell("k", "Status", "Waiting");
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"Cell, row", [&] { list_.Cell("x", "Status"); }},
      {"Cell, column", [&] { list_.Cell("k", "status"); }},
      {"SetCell, row", [&] { list_.SetCell("x", "Status", "Ready"); }},
      {"SetCell, column", [&] { list_.SetCell("k", "Nope", "Ready"); }},
      {"RowText", [&] { list_.RowText("K"); }},
      {"RemoveRow", [&] { list_.RemoveRow("x"); }},
      {"ColumnIndex", [&] { list_.ColumnIndex("Nope"); }},
      {"SetVisibilityMark", [&] { list_.SetVisibilityMark("Nope", "0"); }},
  };
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RaisedNumber(op), kErrElementNotFound);
  }
  // The loop above has already shown that this call raises, so only the description is read here.
  try {
    list_.Cell("x", "Status");
  } catch (const VxError& e) {
    EXPECT_EQ(e.description(), "Element not found");
  }
  EXPECT_FALSE(list_.HasRow("x"));
  EXPECT_EQ(Order(), Keys({"k"}));
  EXPECT_EQ(list_.Cell("k", "Status"), "Waiting");
}

// The first column can be read but not written through the cell setters. Naming it by key gives
// the same index error as naming it by number, not an element-not-found error, because the key
// itself exists.
TEST_F(VxListTest, NumbersOutOfRangeRaiseIndexOutOfBounds) {
  list_.AddRow("k", "t");
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"RowKeyAt 0", [&] { list_.RowKeyAt(0); }},
      {"RowKeyAt past end", [&] { list_.RowKeyAt(2); }},
      {"CellAt column 0", [&] { list_.CellAt(1, 0); }},
      {"CellAt past last column", [&] { list_.CellAt(1, 4); }},
      {"SetCellAt first column", [&] { list_.SetCellAt(1, 1, "x"); }},
      {"SetCellAt row 2", [&] { list_.SetCellAt(2, 2, "x"); }},
      {"ColumnAt 0", [&] { list_.ColumnAt(0); }},
      {"SetCell first column", [&] { list_.SetCell("k", "JobName", "x"); }},
  };
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RaisedNumber(op), kErrIndexOutOfBounds);
  }
  EXPECT_EQ(list_.RowText("k"), "t");
}

// The first row or column with a key wins. For a column the key alone decides: "Status" is refused
// although its title is different.
TEST_F(VxListTest, DuplicateKeysRaiseAndAddNothing) {
  list_.AddRow("k", "first");
  EXPECT_EQ(RaisedNumber([&] { list_.AddRow("k", "second"); }), kErrKeyNotUnique);
  EXPECT_EQ(list_.RowCount(), 1);
  EXPECT_EQ(list_.RowText("k"), "first");
  EXPECT_EQ(RaisedNumber([&] { list_.AddColumn({"Status", "Again", "1"}); }), kErrKeyNotUnique);
  EXPECT_EQ(list_.ColumnCount(), 3);
}

// Removing a row shifts the positions behind it, so the lookup by key must follow. A key added
// again goes to the end and not to its old place. Clearing the columns also clears the rows.
TEST_F(VxListTest, RemovedAndClearedRowsLeaveTheIndexConsistent) {
  for (const char* key : {"a", "b", "c", "d"}) Add(key, "000001");
  list_.SetCell("c", "Status", "c-status");
  list_.RemoveRow("b");
  EXPECT_EQ(Order(), Keys({"a", "c", "d"}));
  EXPECT_FALSE(list_.HasRow("b"));
  EXPECT_EQ(list_.Cell("c", "Status"), "c-status");
  list_.AddRow("b", "again");  // the key is free again
  EXPECT_EQ(Order(), Keys({"a", "c", "d", "b"}));

  list_.ClearRows();
  EXPECT_EQ(list_.RowCount(), 0);
  EXPECT_FALSE(list_.HasRow("a"));
  list_.AddRow("a", "new");
  EXPECT_EQ(list_.RowText("a"), "new");

  list_.ClearColumns();
  EXPECT_EQ(list_.ColumnCount(), 0);
  EXPECT_EQ(list_.RowCount(), 0);
}

// Removing row n renumbers only the rows after it, and a backwards walk has already passed those.
// A forward walk would skip the row that moves into the gap.
TEST_F(VxListTest, BackwardsWalkMayRemoveTheRowItStandsOn) {
  for (int i = 1; i <= 10; ++i) Add("t" + std::to_string(i), i % 2 == 0 ? "remove" : "keep");
  for (int n = list_.RowCount(); n >= 1; --n) {
    // The key is copied because the row is removed through it; a view would refer to text of the
    // row being removed.
    const std::string key(list_.RowKeyAt(n));
    if (list_.Cell(key, "Queue Priority") == "remove") list_.RemoveRow(key);
  }
  EXPECT_EQ(Order(), Keys({"t1", "t3", "t5", "t7", "t9"}));
  for (const std::string& key : Order()) EXPECT_EQ(list_.Cell(key, "Queue Priority"), "keep");
}

// Byte order would put "999999" after "1000000". Comparing values puts 1000000 first in descending
// order and ignores the leading zeros.
TEST_F(VxListTest, AllDigitCellsSortAsNumbers) {
  Add("p100", "000100");
  Add("p99", "000099");
  Add("p1000000", "1000000");
  Add("p200", "000200");
  Add("p999999", "999999");
  Add("p0", "0");
  SortBy(kPriority, 1);
  EXPECT_EQ(Order(), Keys({"p1000000", "p999999", "p200", "p100", "p99", "p0"}));
  list_.SetSortOrder(0);
  EXPECT_EQ(Order(), Keys({"p0", "p99", "p100", "p200", "p999999", "p1000000"}));
}

// Descending order is not the ascending order reversed: b stays before d in both. "5" and "000005"
// count as equal, so c keeps its place between a and e.
TEST_F(VxListTest, EqualCellsKeepInsertionOrderInBothDirections) {
  Add("a", "000005");
  Add("b", "000007");
  Add("c", "5");  // the same number as a
  Add("d", "000007");
  Add("e", "000005");
  SortBy(kPriority, 1);
  EXPECT_EQ(Order(), Keys({"b", "d", "a", "c", "e"}));
  list_.SetSortOrder(0);
  EXPECT_EQ(Order(), Keys({"a", "c", "e", "b", "d"}));
}

// Leading numbers are compared first and the remaining text decides a tie: "1a" is below "9"
// because 1 < 9, and "12ab" is above "12". Swapping the arguments must flip the sign, or a sort
// built on the comparison could not be consistent.
TEST(CompareSortTextsTest, RanksTextsAsTheSortsDoInBothDirections) {
  struct Case {
    const char* a;
    const char* b;
    int sign;  // of CompareSortTexts(a, b)
  } const cases[] = {
      {"000100", "99", 1}, {"5", "000005", 0}, {"1000000", "999999", 1}, {"1a", "9", -1},
      {"10", "1a", 1},     {"12ab", "12", 1},  {"abc", "000010", 1},     {"B", "a", -1},
      {"", "0", -1},       {"", "", 0},
  };
  // Reduces the result to -1, 0 or 1, since only its sign matters and not its size.
  const auto sign = [](int n) { return (n > 0) - (n < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(CompareSortTexts(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(CompareSortTexts(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
  }
}

// The byte 0xC4 must be compared as unsigned; as a signed char it would be negative and come
// first. Each key is "k" plus the text, so the expected order reads directly as the order of the
// texts.
TEST_F(VxListTest, OtherTextsSortByBytesAndMixedTextsConsistently) {
  // Bytes: "B" before "a", "" first, bytes above 127 last. Texts that start
  // with digits compare their leading numbers first, so "1a" < "9" < "10".
  for (const char* text : {"a", "10", "B", "\xC4", "9", "", "1a", "Step 0002"}) {
    list_.AddRow(std::string("k") + text, text);
  }
  SortBy(0, 0);
  EXPECT_EQ(Order(), Keys({"k", "k1a", "k9", "k10", "kB", "kStep 0002", "ka", "k\xC4"}));
}

TEST_F(VxListTest, SortsAgreeWithCompareSortTextsAtEveryNumberLength) {
  // Numbers below and above 2^64, with leading zeros and trailing text, mixed
  // with plain texts; the sort must rank them exactly as CompareSortTexts.
  const std::vector<std::string> texts = {"18446744073709551615",
                                          "18446744073709551616",
                                          "0018446744073709551616",
                                          "9999999999999999999",
                                          "10000000000000000000",
                                          "000010000000000000000000",
                                          "99999999999999999999x",
                                          "99999999999999999999",
                                          "7",
                                          "0007a",
                                          "7a",
                                          "",
                                          "x7",
                                          "000",
                                          "18446744073709551616b"};
  for (int order : {0, 1}) {
    SCOPED_TRACE(order);
    list_.ClearRows();
    // The second pass would otherwise begin on a list still sorted from the first. Sorting is
    // switched off so that the rows go in by insertion order, as in the expected list.
    list_.SetSorted(false);
    Keys expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string key = "k" + std::to_string(i);
      Add(key, texts[i]);
      expected.push_back(key);
    }
    std::stable_sort(
        expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
          const int by_text =
              CompareSortTexts(list_.Cell(a, "Queue Priority"), list_.Cell(b, "Queue Priority"));
          // Descending flips the comparison instead of reversing a finished ascending order, so
          // texts that compare equal keep their insertion order in both passes.
          return order == 0 ? by_text < 0 : by_text > 0;
        });
    SortBy(kPriority, order);
    EXPECT_EQ(Order(), expected);
  }
}

// Each new row goes behind those of equal priority: d follows c at 100, e follows b at 200, and f
// leads with 1000000.
TEST_F(VxListTest, RowsAddedWhileSortedTakeTheirPlaceAfterEqualRows) {
  Add("a", "000100");
  Add("b", "000200");
  Add("c", "000100");
  SortBy(kPriority, 1);
  ASSERT_EQ(Order(), Keys({"b", "a", "c"}));
  Add("d", "000100");
  Add("e", "000200");
  Add("f", "1000000");
  EXPECT_EQ(Order(), Keys({"f", "b", "e", "a", "c", "d"}));

  // By row text, which a row has from the start.
  list_.SetSortKey(0);
  list_.SetSortOrder(0);
  // The text equals that of row c, so x must land directly after c and before d.
  list_.AddRow("x", "name-c");
  EXPECT_EQ(Order(), Keys({"a", "b", "c", "x", "d", "e", "f"}));
}

// The result must not depend on how many rows are added to the sorted list. The old rows hold 0,
// 10 or 20 and the new ones 0, 5, 10 or 15, so new rows meet ties as well as gaps: the row
// numbered 10 gets priority 10 and belongs behind rows 1, 4 and 7.
TEST_F(VxListTest, FewOrManyRowsAddedWhileSortedEndAsAStableSortWould) {
  for (int added : {3, 40}) {
    SCOPED_TRACE(added);
    list_.ClearRows();
    list_.SetSorted(false);
    std::vector<std::pair<int, std::string>> expected;  // priority, key
    auto add = [&](int i, int priority) {
      const std::string key = "r" + std::to_string(i);
      Add(key, std::to_string(priority));
      expected.emplace_back(priority, key);
    };
    for (int i = 0; i < 10; ++i) add(i, i % 3 * 10);
    SortBy(kPriority, 1);
    for (int i = 10; i < 10 + added; ++i) add(i, (i * 7) % 4 * 5);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Keys keys;
    for (const auto& [priority, key] : expected) keys.push_back(key);
    EXPECT_EQ(Order(), keys);
  }
}

// Writing to the sort cell of a row already in place does not move it, and neither does reading
// the order. Setting the sort key again, even to the same column, sorts anew and brings b with 9
// ahead of a with 3.
TEST_F(VxListTest, ACellChangedInPlaceMovesOnlyAtTheNextSort) {
  Add("a", "000003");
  Add("b", "000002");
  SortBy(kPriority, 1);
  list_.SetCell("b", "Queue Priority", "000009");
  EXPECT_EQ(Order(), Keys({"a", "b"}));
  list_.SetSortKey(kPriority);
  EXPECT_EQ(Order(), Keys({"b", "a"}));
}

// Switching sorting off does not restore the insertion order: a and b stay as the sort left them.
// A row added afterwards goes to the end, even though its value is the lowest.
TEST_F(VxListTest, UnsortedListKeepsInsertionOrder) {
  Add("b", "2");
  Add("a", "1");
  SortBy(kPriority, 0);
  list_.SetSorted(false);
  Add("0", "0");
  EXPECT_EQ(Order(), Keys({"a", "b", "0"}));
}

// Refused values leave the old settings in place. A sort key beyond the three columns is accepted,
// unlike a negative one, but changes no order.
TEST_F(VxListTest, InvalidSortStateRaises380AndASortKeyPastTheColumnsKeepsOrder) {
  EXPECT_EQ(RaisedNumber([&] { list_.SetSortOrder(2); }), kErrInvalidPropertyValue);
  EXPECT_EQ(RaisedNumber([&] { list_.SetSortKey(-1); }), kErrInvalidPropertyValue);
  EXPECT_EQ(list_.SortOrder(), 0);
  EXPECT_EQ(list_.SortKey(), 0);
  Add("b", "2");
  Add("a", "1");
  SortBy(7, 0);
  EXPECT_EQ(Order(), Keys({"b", "a"}));
}

}  // namespace
}  // namespace vx
