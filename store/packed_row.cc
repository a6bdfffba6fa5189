#include "store/packed_row.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace vx {
namespace {

// True when text lies in the bytes [begin, begin + size).
bool LiesIn(std::string_view text, const char* begin, std::size_t size) {
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  return at >= first && at < first + size;
}

}  // namespace

PackedRow::Block* PackedRow::Allocate(RowArena& arena, std::size_t count, std::size_t capacity) {
  // Room for the few bytes the arena may add to a block.
  constexpr std::size_t kMax = (std::size_t{1} << 31) - 1 - 128;
  if (count > kMax / sizeof(std::uint32_t) || capacity > kMax) {
    throw std::length_error("PackedRow: row too long");
  }
  const bool wide = capacity > kNarrowMost;
  const std::size_t head = sizeof(Block) + count * EndSize(wide);
  const RowArena::Piece piece = arena.Allocate(head + capacity);
  return new (piece.at) Block{nullptr, static_cast<std::uint32_t>(count),
                              static_cast<std::uint32_t>(piece.size - head), wide};
}

void PackedRow::Adopt(PackedRow& other) noexcept {
  block_ = other.block_;
  other.block_ = nullptr;
  if (block_ != nullptr) block_->owner = this;
}

void PackedRow::Free(RowArena& arena) {
  if (block_ == nullptr) return;
  arena.Free(block_, SizeOf(*block_));
  block_ = nullptr;
}

PackedRow& PackedRow::operator=(PackedRow&& other) noexcept {
  if (this != &other) Adopt(other);
  return *this;
}

bool PackedRow::SetTextInPlace(Block& block, std::size_t i, std::string_view text) {
  char* bytes = BytesOf(block);
  const std::size_t begin = i == 0 ? 0 : EndOf(block, i - 1);
  const std::size_t end = EndOf(block, i);
  if (text.size() == end - begin) {
    // The usual write: a status or a fixed-width number of the same length.
    if (!text.empty()) std::memmove(bytes + begin, text.data(), text.size());
    return true;
  }
  const std::size_t used = UsedOf(block);
  const std::size_t new_used = used - (end - begin) + text.size();
  if (new_used > block.capacity || (!block.wide && new_used > kNarrowMost)) return false;
  // The new text may lie among the bytes that are about to move.
  const std::string copy = LiesIn(text, bytes, used) ? std::string(text) : std::string();
  if (!copy.empty()) text = copy;
  std::memmove(bytes + begin + text.size(), bytes + end, used - end);
  text.copy(bytes + begin, text.size());
  SetEnds(block, i, [&](std::size_t j) { return EndOf(block, j) - (end - begin) + text.size(); });
  return true;
}

bool PackedRow::SetText(RowArena& arena, std::size_t i, std::string_view text) {
  if (SetTextInPlace(*block_, i, text)) return false;
  const Block& old = *block_;
  const char* bytes = BytesOf(old);
  const std::size_t begin = i == 0 ? 0 : EndOf(old, i - 1);
  const std::size_t end = EndOf(old, i);
  const std::size_t used = UsedOf(old);
  const std::size_t new_used = used - (end - begin) + text.size();
  // A row that grows is likely to grow again: leave it room for that.
  PackedRow grown;
  grown.block_ = Allocate(arena, old.count, new_used + new_used / 4);
  SetEnds(*grown.block_, 0, [&](std::size_t j) {
    return j < i ? EndOf(old, j) : EndOf(old, j) - (end - begin) + text.size();
  });
  char* out = BytesOf(*grown.block_);
  std::memcpy(out, bytes, begin);
  text.copy(out + begin, text.size());  // from the old block, if there, which is still here
  std::memcpy(out + begin + text.size(), bytes + end, used - end);
  Free(arena);
  *this = std::move(grown);
  return true;
}

void PackedRow::AppendEmpty(RowArena& arena, std::size_t count) {
  const std::size_t old_count = size();
  PackedRow longer(arena, old_count + count,
                   [&](std::size_t i) { return i < old_count ? Text(i) : std::string_view(); });
  Free(arena);
  *this = std::move(longer);
}

}  // namespace vx
