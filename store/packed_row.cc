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
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max() - 64;
  if (count > kMax / sizeof(std::uint32_t) || capacity > kMax) {
    throw std::length_error("PackedRow: row too long");
  }
  const std::size_t head = sizeof(Block) + count * sizeof(std::uint32_t);
  const RowArena::Piece piece = arena.Allocate(head + capacity);
  return new (piece.at) Block{nullptr, static_cast<std::uint32_t>(count),
                              static_cast<std::uint32_t>(piece.size - head)};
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
  std::uint32_t* ends = EndsOf(block);
  char* bytes = BytesOf(block);
  const std::size_t begin = i == 0 ? 0 : ends[i - 1];
  const std::size_t end = ends[i];
  if (text.size() == end - begin) {
    // The usual write: a status or a fixed-width number of the same length.
    if (!text.empty()) std::memmove(bytes + begin, text.data(), text.size());
    return true;
  }
  const std::size_t used = ends[block.count - 1];
  if (used - (end - begin) + text.size() > block.capacity) return false;
  // The new text may lie among the bytes that are about to move.
  const std::string copy = LiesIn(text, bytes, used) ? std::string(text) : std::string();
  if (!copy.empty()) text = copy;
  std::memmove(bytes + begin + text.size(), bytes + end, used - end);
  text.copy(bytes + begin, text.size());
  for (std::size_t j = i; j < block.count; ++j) {
    ends[j] = static_cast<std::uint32_t>(ends[j] - (end - begin) + text.size());
  }
  return true;
}

bool PackedRow::SetText(RowArena& arena, std::size_t i, std::string_view text) {
  if (SetTextInPlace(*block_, i, text)) return false;
  const std::uint32_t* ends = EndsOf(*block_);
  const char* bytes = BytesOf(*block_);
  const std::size_t begin = i == 0 ? 0 : ends[i - 1];
  const std::size_t end = ends[i];
  const std::size_t used = Used();
  const std::size_t new_used = used - (end - begin) + text.size();
  // A row that grows is likely to grow again: leave it room for that.
  PackedRow grown;
  grown.block_ = Allocate(arena, block_->count, new_used + new_used / 4);
  std::uint32_t* new_ends = EndsOf(*grown.block_);
  for (std::size_t j = 0; j < block_->count; ++j) {
    new_ends[j] =
        j < i ? ends[j] : static_cast<std::uint32_t>(ends[j] - (end - begin) + text.size());
  }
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
