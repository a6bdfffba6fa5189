#include "store/row_arena.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/packed_row.h"

namespace vx {
namespace {

// A block given out, filled with a byte of its own: a block that another
// overlaps, or that the arena wrote into while it was given out, no longer
// holds only that byte.
struct Held {
  RowArena::Piece piece;
  unsigned char fill;
};

bool HoldsOnly(const Held& held) {
  const std::string expected(held.piece.size, static_cast<char>(held.fill));
  return std::memcmp(held.piece.at, expected.data(), expected.size()) == 0;
}

// Long runs of allocations and frees with a bounded number of blocks held:
// every block stays apart from the others, and the arena maps little more
// than the most it ever gave out, however the sizes asked for change.
TEST(RowArenaTest, KeepsBlocksApartAndReusesFreedMemory) {
  struct Case {
    const char* name;
    std::function<std::size_t(int step, std::mt19937& random)> size;
  };
  const std::vector<Case> cases = {
      {"one size", [](int, std::mt19937&) { return std::size_t{248}; }},
      {"task and step rows", [](int, std::mt19937& r) { return r() % 2 ? 511u : 248u; }},
      {"any size", [](int, std::mt19937& r) { return 1 + r() % 3000; }},
      // Rows of sizes never asked for again: only splitting reuses them.
      {"sizes that drift upward",
       [](int step, std::mt19937& r) { return 100 + step / 40 + r() % 8; }},
      {"some beyond the largest block",
       [](int, std::mt19937& r) {
         return r() % 50 == 0 ? RowArena::kLargestBlock + 1 : 1 + r() % 600;
       }},
  };
  constexpr int kSteps = 40000;
  constexpr std::size_t kMostHeld = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowArena arena;
    std::mt19937 random(21);
    std::vector<Held> held;
    std::size_t held_bytes = 0;
    std::size_t most_held_bytes = 0;
    for (int step = 0; step < kSteps; ++step) {
      if (held.size() < kMostHeld && (held.size() < kMostHeld / 2 || random() % 2 == 0)) {
        const std::size_t asked = c.size(step, random);
        const RowArena::Piece piece = arena.Allocate(asked);
        ASSERT_GE(piece.size, asked);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(piece.at) % RowArena::kGrain, 0u);
        const auto fill = static_cast<unsigned char>(step);
        std::memset(piece.at, fill, piece.size);
        held.push_back(Held{piece, fill});
        held_bytes += piece.size;
        most_held_bytes = std::max(most_held_bytes, held_bytes);
      } else {
        const std::size_t at = random() % held.size();
        ASSERT_TRUE(HoldsOnly(held[at])) << "step " << step;
        arena.Free(held[at].piece.at, held[at].piece.size);
        held_bytes -= held[at].piece.size;
        held[at] = held.back();
        held.pop_back();
      }
      ASSERT_EQ(arena.BytesInUse(), held_bytes);
    }
    for (const Held& h : held) ASSERT_TRUE(HoldsOnly(h));
    // Without reuse the arena would map the total of all blocks, many times
    // the most held at once.
    EXPECT_LE(arena.BytesMapped(), most_held_bytes + most_held_bytes / 2 + (std::size_t{4} << 20));
  }
}

// Clear takes back every block, and the same blocks asked for again fit in
// the chunks it kept.
TEST(RowArenaTest, ClearTakesBackEveryBlockAndKeepsTheChunksForTheNext) {
  RowArena arena;
  std::size_t mapped_at_first = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<Held> held;
    struct Blocks {
      std::size_t size;
      int count;
    };
    for (const Blocks blocks : {Blocks{24, 300}, Blocks{3000, 300},
                                Blocks{RowArena::kLargestBlock + 8, 20}, Blocks{4 << 20, 2}}) {
      for (int i = 0; i < blocks.count; ++i) {
        const RowArena::Piece piece = arena.Allocate(blocks.size);
        std::memset(piece.at, i, piece.size);
        held.push_back(Held{piece, static_cast<unsigned char>(i)});
      }
    }
    for (const Held& h : held) ASSERT_TRUE(HoldsOnly(h));
    if (round == 0) mapped_at_first = arena.BytesMapped();
    EXPECT_EQ(arena.BytesMapped(), mapped_at_first) << "round " << round;
    arena.Clear();
    EXPECT_EQ(arena.BytesInUse(), 0u);
  }
  // A moved arena takes its blocks along; the one left behind is empty.
  const RowArena::Piece piece = arena.Allocate(100);
  RowArena moved = std::move(arena);
  EXPECT_EQ(moved.BytesInUse(), piece.size);
  EXPECT_EQ(arena.BytesInUse(), 0u);
  moved.Free(piece.at, piece.size);
}

// Rows made, grown and given back again and again, as a server adds tasks,
// writes their cells and removes them: once the first round has mapped what
// a round needs, the rounds after it map nothing more.
TEST(RowArenaTest, RowsThatGrowAndGoLeaveTheirMemoryToTheNext) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t grown_text;  // the length text 2 of every row grows to
  };
  for (const Case c :
       {Case{"rows that keep their size", 2000, 0}, Case{"rows that grow a little", 2000, 40},
        Case{"rows that grow past the exact lists", 300, 5000}}) {
    SCOPED_TRACE(c.name);
    RowArena arena;
    std::size_t mapped_after_first = 0;
    for (int round = 0; round < 20; ++round) {
      std::vector<PackedRow> rows;
      rows.reserve(c.rows);
      const std::string key = std::string("Task-") + static_cast<char>('a' + round);
      for (std::size_t i = 0; i < c.rows; ++i) {
        rows.emplace_back(arena, 20, [&](std::size_t t) {
          return t == 0 ? std::string_view(key) : std::string_view("Waiting");
        });
      }
      const std::string grown(c.grown_text, 'g');
      for (PackedRow& row : rows) {
        if (c.grown_text > 0) row.SetText(arena, 2, grown);
        ASSERT_EQ(row.Text(0), key);
        ASSERT_EQ(row.Text(2), c.grown_text > 0 ? std::string_view(grown) : "Waiting");
        ASSERT_EQ(row.Text(19), "Waiting");
      }
      for (PackedRow& row : rows) row.Free(arena);
      EXPECT_EQ(arena.BytesInUse(), 0u);
      if (round == 0) mapped_after_first = arena.BytesMapped();
      EXPECT_EQ(arena.BytesMapped(), mapped_after_first) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vx
