/*
 * Checks a list of priority choices, each a key such as P22 with a text such as Normal 2. Fill
 * builds the items and picks the default; after that a choice is made by key or by numeric code,
 * and a value that isn't listed is refused. The tens digit of a code is the class and the units
 * digit the level, which ties keys, codes and texts together.
 */
#include "window/cpu_priority_list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/step_start.h"

namespace vx::window {
namespace {

TEST(CpuPriorityListTest, FillOffersEveryLevelOfTheAllowedClassesInOrder) {
  // Seven levels in each of five classes make 35 items; RealTime adds a sixth class and makes 42.
  struct Case {
    bool allow_realtime;
    std::size_t count;
    PriorityItem last;
  } cases[] = {
      {false, 35, {"P46", "High 6"}},
      {true, 42, {"P56", "RealTime 6"}},
  };
  for (const Case& c : cases) {
    CpuPriorityList list;
    list.Fill(c.allow_realtime);
    // The loop below indexes up to c.count, so a wrong size must end the test here.
    ASSERT_EQ(list.items().size(), c.count) << c.allow_realtime;
    EXPECT_EQ(list.items().front(), (PriorityItem{"P00", "Low 0"}));
    EXPECT_EQ(list.items().back(), c.last);
    // Class by class, level 0 to 6, with the texts the step start uses.
    for (std::size_t i = 0; i < c.count; ++i) {
      // For i = 34, 34 / 7 gives class 4 and 34 % 7 gives level 6, so the code is 46, the last one
      // without RealTime.
      const auto code = static_cast<std::int32_t>(i / 7 * 10 + i % 7);
      EXPECT_EQ(list.items()[i].key, PriorityKey(code));
      EXPECT_EQ(list.items()[i].text, engine::GetPriorityText(code));
    }
  }
}

TEST(CpuPriorityListTest, FillingAgainReplacesTheItemsAndSelectsNormal2) {
  CpuPriorityList list;
  list.Fill(true);
  // P41 is listed with or without RealTime, so ending on P22 proves that Fill resets the choice
  // even when the old one is still on offer.
  list.SelectKey("P41");
  list.Fill(false);
  EXPECT_EQ(list.items().size(), 35u);
  std::set<std::string> keys;
  for (const PriorityItem& item : list.items()) keys.insert(item.key);
  EXPECT_EQ(keys.size(), 35u);
  EXPECT_EQ(list.SelectedKey(), "P22");
  EXPECT_EQ(list.items()[static_cast<std::size_t>(list.selected_index())].text, "Normal 2");
  EXPECT_EQ(list.SelectedCode(), 22);
}

TEST(CpuPriorityListTest, UnfilledListSelectsNothing) {
  CpuPriorityList list;
  // Even the default key is refused before Fill. No selection reads as index -1, an empty key and
  // no code.
  EXPECT_FALSE(list.SelectKey("P22"));
  EXPECT_EQ(list.selected_index(), -1);
  EXPECT_EQ(list.SelectedKey(), "");
  EXPECT_EQ(list.SelectedCode(), std::nullopt);
}

TEST(CpuPriorityListTest, SelectionByKeyOrCodeKeepsTheSelectionWhenNotListed) {
  CpuPriorityList list;
  list.Fill(false);
  EXPECT_TRUE(list.SelectCode(5));
  EXPECT_EQ(list.SelectedKey(), "P05");
  EXPECT_TRUE(list.SelectKey("P36"));
  EXPECT_EQ(list.SelectedCode(), 36);
  // Not offered: RealTime without allow_realtime, levels past 6, codes out of range.
  for (std::int32_t code : {52, 27, 99, 100, -1}) {
    EXPECT_FALSE(list.SelectCode(code)) << code;
    EXPECT_EQ(list.SelectedKey(), "P36") << code;
  }
  // A key must include its P; the bare digits don't match.
  EXPECT_FALSE(list.SelectKey("22"));
  EXPECT_EQ(list.SelectedKey(), "P36");
  // Cleared first, an unlisted value leaves no earlier choice standing in for it.
  list.ClearSelection();
  EXPECT_FALSE(list.SelectCode(52));
  EXPECT_EQ(list.SelectedCode(), std::nullopt);
}

TEST(PriorityKeyTest, PadsTheCodeToTwoDigits) {
  EXPECT_EQ(PriorityKey(0), "P00");
  EXPECT_EQ(PriorityKey(7), "P07");
  EXPECT_EQ(PriorityKey(56), "P56");
  // A code that doesn't fit two digits gives an empty key, not a longer one.
  EXPECT_EQ(PriorityKey(100), "");
  EXPECT_EQ(PriorityKey(-3), "");
}

}  // namespace
}  // namespace vx::window
