// A row of texts kept in one block of memory: where each text ends, then
// the bytes of all the texts side by side. A row of many short cells costs
// one allocation instead of one string object (and perhaps a heap text) per
// cell. The texts a row gives out are views into its block: they stay valid
// until the row is next changed or its block given back.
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
    std::uint32_t count;     // texts
    std::uint32_t capacity;  // bytes for texts
    // followed by std::uint32_t ends[count], then the bytes
  };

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
    const std::uint32_t* ends = EndsOf(block);
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(BytesOf(block) + begin, ends[i] - begin);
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
    return sizeof(Block) + block.count * sizeof(std::uint32_t) + block.capacity;
  }
  static std::uint32_t* EndsOf(const Block& block) {
    return reinterpret_cast<std::uint32_t*>(const_cast<Block*>(&block) + 1);
  }
  static char* BytesOf(const Block& block) {
    return reinterpret_cast<char*>(EndsOf(block) + block.count);
  }
  // Takes other's block, leaving other empty.
  void Adopt(PackedRow& other) noexcept;
  // Bytes all texts take.
  std::size_t Used() const { return block_->count == 0 ? 0 : EndsOf(*block_)[block_->count - 1]; }

  Block* block_ = nullptr;
};

template <typename TextAt>
PackedRow::PackedRow(RowArena& arena, std::size_t count, TextAt text_at) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += std::string_view(text_at(i)).size();
  block_ = Allocate(arena, count, total);
  block_->owner = this;
  std::uint32_t* ends = EndsOf(*block_);
  char* out = BytesOf(*block_);
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text = text_at(i);
    text.copy(out + end, text.size());
    end += text.size();
    ends[i] = static_cast<std::uint32_t>(end);
  }
}

}  // namespace vx
