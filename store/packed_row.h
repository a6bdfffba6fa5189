// A row of texts kept in one block of memory: where each text ends, then
// the bytes of all the texts side by side. A row of many short cells costs
// one allocation instead of one string object (and perhaps a heap text) per
// cell. The ends take 2 bytes each in a row whose texts fit in 64 KiB, as
// nearly every row's do (a task row's 34 ends would take as much room as
// its texts with 4), and 4 bytes in the rest. The texts a row gives out are views into its block:
// they stay valid until the row is next changed or its block given back.
//
// The block comes from a RowArena, which the row's list owns: every call
// that makes or frees a block names the arena. The row holds its block until
// Free gives it back, or the arena's Clear takes back all blocks at once (so
// a list that empties frees no row one by one); destroying a row that still
// holds a block leaves the block to the arena until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/row_arena.h"

namespace vx {

class PackedRow {
 public:
  // The block a row's texts lie in. It knows the row that owns it, so that
  // an index may hold blocks (one memory access fewer per look-up) and still
  // reach the row; it moves when a write outgrows it.
  struct Block {
    PackedRow* owner;
    std::uint32_t count;          // texts
    std::uint32_t capacity : 31;  // bytes for texts
    std::uint32_t wide : 1;       // ends of 4 bytes; else of 2, the texts at most kNarrowMost bytes
    // followed by the ends (std::uint16_t or std::uint32_t ends[count]), then the bytes
  };
  // The most bytes of texts a block with 2-byte ends holds.
  static constexpr std::size_t kNarrowMost = 0xFFFF;

  // A row of no texts; it holds no block.
  PackedRow() = default;
  // A row of count texts in a block from arena, text i being text_at(i) (any
  // callable that gives a std::string_view for 0..count-1).
  template <typename TextAt>
  PackedRow(RowArena& arena, std::size_t count, TextAt text_at);
  PackedRow(PackedRow&& other) noexcept { Adopt(other); }
  // Takes other's block; this row must hold none (Free it first).
  PackedRow& operator=(PackedRow&& other) noexcept;
  PackedRow(const PackedRow&) = delete;
  PackedRow& operator=(const PackedRow&) = delete;

  // Gives the block back to arena, which it came from; the row is then empty.
  void Free(RowArena& arena);

  // Number of texts.
  std::size_t size() const { return block_ == nullptr ? 0 : block_->count; }
  // Text i (i < size()).
  std::string_view Text(std::size_t i) const { return TextOf(*block_, i); }
  // Replaces text i (i < size()); text may be a view into this row. Moves
  // the row to a larger block from arena when the new text does not fit,
  // and then gives true.
  bool SetText(RowArena& arena, std::size_t i, std::string_view text);
  // Replaces text i of the row whose block this is when the block has room
  // for the new text, and then gives true; else changes nothing. Needs no
  // access to the row itself.
  static bool SetTextInPlace(Block& block, std::size_t i, std::string_view text);
  // Appends count empty texts; the row moves to a new block from arena.
  void AppendEmpty(RowArena& arena, std::size_t count);
  // The row's block; nullptr for a row of no texts.
  const Block* block() const { return block_; }
  Block* block() { return block_; }

  // Text i of the row whose block this is.
  static std::string_view TextOf(const Block& block, std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : EndOf(block, i - 1);
    return std::string_view(BytesOf(block) + begin, EndOf(block, i) - begin);
  }
  // The row whose block this is.
  static PackedRow& OwnerOf(const Block& block) { return *block.owner; }

 private:
  // Allocates a block for count texts and at least capacity bytes (the
  // arena may give a few more, which the block keeps as room); the ends are
  // unset.
  static Block* Allocate(RowArena& arena, std::size_t count, std::size_t capacity);
  // The size of the block as the arena gave it.
  static std::size_t SizeOf(const Block& block) {
    return sizeof(Block) + block.count * EndSize(block.wide) + block.capacity;
  }
  // Bytes one end takes.
  static std::size_t EndSize(bool wide) {
    return wide ? sizeof(std::uint32_t) : sizeof(std::uint16_t);
  }
  // The ends, as End (std::uint16_t or std::uint32_t, as the block's width says).
  template <typename End>
  static End* EndsAs(const Block& block) {
    return reinterpret_cast<End*>(const_cast<Block*>(&block) + 1);
  }
  // Where text i ends.
  static std::size_t EndOf(const Block& block, std::size_t i) {
    return block.wide ? EndsAs<std::uint32_t>(block)[i] : EndsAs<std::uint16_t>(block)[i];
  }
  // Sets the ends from text i on: each is at(j) for text j.
  template <typename EndAt>
  static void SetEnds(Block& block, std::size_t i, EndAt at) {
    if (block.wide) {
      auto* ends = EndsAs<std::uint32_t>(block);
      for (std::size_t j = i; j < block.count; ++j) ends[j] = static_cast<std::uint32_t>(at(j));
    } else {
      auto* ends = EndsAs<std::uint16_t>(block);
      for (std::size_t j = i; j < block.count; ++j) ends[j] = static_cast<std::uint16_t>(at(j));
    }
  }
  static char* BytesOf(const Block& block) {
    return reinterpret_cast<char*>(const_cast<Block*>(&block) + 1) +
           block.count * EndSize(block.wide);
  }
  // Takes other's block, leaving other empty.
  void Adopt(PackedRow& other) noexcept;
  // Bytes all texts take.
  static std::size_t UsedOf(const Block& block) {
    return block.count == 0 ? 0 : EndOf(block, block.count - 1);
  }

  Block* block_ = nullptr;
};

template <typename TextAt>
PackedRow::PackedRow(RowArena& arena, std::size_t count, TextAt text_at) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += std::string_view(text_at(i)).size();
  block_ = Allocate(arena, count, total);
  block_->owner = this;
  char* out = BytesOf(*block_);
  std::size_t end = 0;
  SetEnds(*block_, 0, [&](std::size_t i) {
    const std::string_view text = text_at(i);
    text.copy(out + end, text.size());
    end += text.size();
    return end;
  });
}

}  // namespace vx
