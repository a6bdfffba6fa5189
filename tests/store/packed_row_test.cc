#include "store/packed_row.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vx {
namespace {

PackedRow RowOf(RowArena& arena, const std::vector<std::string>& texts) {
  return PackedRow(arena, texts.size(), [&](std::size_t i) { return std::string_view(texts[i]); });
}

std::vector<std::string> TextsOf(const PackedRow& row) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < row.size(); ++i) texts.emplace_back(row.Text(i));
  return texts;
}

TEST(PackedRowTest, GivesBackTheTextsItWasMadeOf) {
  const std::vector<std::string> texts = {
      "000042-Nightly", "", "Waiting", std::string("a\0b", 3), std::string(300, 'x'), ""};
  RowArena arena;
  EXPECT_EQ(TextsOf(RowOf(arena, texts)), texts);
  EXPECT_EQ(PackedRow().size(), 0u);
}

// Writes of every length, in place and into a larger block, against a
// plain vector of strings that takes the same writes.
TEST(PackedRowTest, WritesKeepEveryOtherTextAsItWas) {
  std::vector<std::string> model = {"key", "name", "", "Waiting", "000000"};
  RowArena arena;
  PackedRow row = RowOf(arena, model);
  std::mt19937 random(5);
  for (int write = 0; write < 2000; ++write) {
    const std::size_t i = random() % model.size();
    const std::string text(random() % (write % 7 == 0 ? 200 : 12),
                           static_cast<char>('a' + write % 26));
    model[i] = text;
    row.SetText(arena, i, text);
    ASSERT_EQ(TextsOf(row), model) << "after write " << write;
  }
}

// Rows whose texts come up to, reach and pass the most that 2-byte ends
// can mark, written across that line in both directions.
TEST(PackedRowTest, RowsAcrossTheWidthOfTheirEndsKeepTheirTexts) {
  constexpr std::size_t kMost = PackedRow::kNarrowMost;
  struct Case {
    std::size_t total;      // bytes of the row's texts at first
    std::ptrdiff_t change;  // to the length of text 1, then back
  };
  for (const Case c : {Case{kMost - 1, 1}, Case{kMost - 1, 2}, Case{kMost, 1}, Case{kMost, -1},
                       Case{kMost + 1, -1}, Case{kMost + 1, -2}, Case{kMost - 40, 60}}) {
    RowArena arena;
    std::vector<std::string> model = {"key", std::string(c.total - 3 - 4, 'a'), "tail"};
    PackedRow row = RowOf(arena, model);
    for (const std::ptrdiff_t change : {c.change, -c.change}) {
      model[1].resize(
          static_cast<std::size_t>(static_cast<std::ptrdiff_t>(model[1].size()) + change), 'b');
      row.SetText(arena, 1, model[1]);
      ASSERT_EQ(TextsOf(row), model) << c.total << " " << change;
    }
  }
}

// A text taken from the row itself (the engine copies one cell into
// another), whether the write fits in place or moves the row.
TEST(PackedRowTest, TakesATextThatLiesInItself) {
  struct Case {
    std::size_t from;
    std::size_t to;
  };
  for (const Case c : {Case{0, 2}, Case{2, 0}, Case{1, 1}, Case{3, 1}, Case{1, 3}}) {
    std::vector<std::string> model = {"first", "a longer second text", "", "x"};
    RowArena arena;
    PackedRow row = RowOf(arena, model);
    model[c.to] = model[c.from];
    row.SetText(arena, c.to, row.Text(c.from));
    EXPECT_EQ(TextsOf(row), model) << c.from << " -> " << c.to;
    // Once more, now that the row may have room to spare.
    model[c.from] = model[c.to] + "-grown-" + model[c.to];
    row.SetText(arena, c.from,
                std::string(row.Text(c.to)) + "-grown-" + std::string(row.Text(c.to)));
    model[c.to] = model[c.from].substr(3);
    row.SetText(arena, c.to, row.Text(c.from).substr(3));
    EXPECT_EQ(TextsOf(row), model) << c.from << " -> " << c.to;
  }
}

TEST(PackedRowTest, AppendsEmptyTextsAndMovesWhole) {
  RowArena arena;
  PackedRow row = RowOf(arena, {"key", "name"});
  row.AppendEmpty(arena, 2);
  row.SetText(arena, 3, "last");
  EXPECT_EQ(TextsOf(row), (std::vector<std::string>{"key", "name", "", "last"}));
  PackedRow moved = std::move(row);
  EXPECT_EQ(row.size(), 0u);
  EXPECT_EQ(TextsOf(moved), (std::vector<std::string>{"key", "name", "", "last"}));
  row = std::move(moved);
  EXPECT_EQ(TextsOf(row), (std::vector<std::string>{"key", "name", "", "last"}));
}

}  // namespace
}  // namespace vx
