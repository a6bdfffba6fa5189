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

char* PackedRow::Allocate(std::size_t count, std::size_t capacity) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (count > kMax / sizeof(std::uint32_t) || capacity > kMax) {
    throw std::length_error("PackedRow: row too long");
  }
  char* block = static_cast<char*>(
      ::operator new(sizeof(Header) + count * sizeof(std::uint32_t) + capacity));
  Header header{static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(capacity)};
  std::memcpy(block, &header, sizeof header);
  return block;
}

void PackedRow::Release() {
  ::operator delete(block_);
  block_ = nullptr;
}

PackedRow& PackedRow::operator=(PackedRow&& other) noexcept {
  if (this != &other) {
    Release();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void PackedRow::SetText(std::size_t i, std::string_view text) {
  const std::size_t used = Used();
  const std::uint32_t* ends = Ends();
  const std::size_t begin = i == 0 ? 0 : ends[i - 1];
  const std::size_t end = ends[i];
  const std::size_t new_used = used - (end - begin) + text.size();
  if (new_used > header().capacity) {
    // A row that grows is likely to grow again: leave it room for that.
    PackedRow grown;
    grown.block_ = Allocate(header().count, new_used + new_used / 4);
    std::memcpy(grown.Ends(), ends, header().count * sizeof(std::uint32_t));
    char* out = grown.Bytes();
    std::memcpy(out, Bytes(), begin);
    text.copy(out + begin, text.size());  // from the old block, if there, which is still here
    std::memcpy(out + begin + text.size(), Bytes() + end, used - end);
    *this = std::move(grown);
  } else {
    // The new text may lie among the bytes that are about to move.
    const std::string copy = LiesIn(text, Bytes(), used) ? std::string(text) : std::string();
    if (!copy.empty()) text = copy;
    std::memmove(Bytes() + begin + text.size(), Bytes() + end, used - end);
    text.copy(Bytes() + begin, text.size());
  }
  std::uint32_t* new_ends = Ends();
  for (std::size_t j = i; j < header().count; ++j) {
    new_ends[j] = static_cast<std::uint32_t>(new_ends[j] - (end - begin) + text.size());
  }
}

void PackedRow::AppendEmpty(std::size_t count) {
  const std::size_t old_count = size();
  *this = PackedRow(old_count + count, [&](std::size_t i) {
    return i < old_count ? Text(i) : std::string_view();
  });
}

}  // namespace vx
