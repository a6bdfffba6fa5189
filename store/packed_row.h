// A row of texts kept in one block of memory: where each text ends, then
// the bytes of all the texts side by side. A row of many short cells costs
// one allocation instead of one string object (and perhaps a heap text) per
// cell. The texts a row gives out are views into its block: they stay valid
// until the row is next changed or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vx {

class PackedRow {
 public:
  // A row of no texts; it holds no block.
  PackedRow() = default;
  // A row of count texts, text i being text_at(i) (any callable that gives
  // a std::string_view for 0..count-1).
  template <typename TextAt>
  PackedRow(std::size_t count, TextAt text_at);
  ~PackedRow() { Release(); }
  PackedRow(PackedRow&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  PackedRow& operator=(PackedRow&& other) noexcept;
  PackedRow(const PackedRow&) = delete;
  PackedRow& operator=(const PackedRow&) = delete;

  // Number of texts.
  std::size_t size() const { return block_ == nullptr ? 0 : header().count; }
  // Text i (i < size()).
  std::string_view Text(std::size_t i) const {
    const std::uint32_t* ends = Ends();
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(Bytes() + begin, ends[i] - begin);
  }
  // Replaces text i (i < size()); text may be a view into this row. Moves
  // the row to a larger block when the new text does not fit.
  void SetText(std::size_t i, std::string_view text);
  // Appends count empty texts.
  void AppendEmpty(std::size_t count);
  // The row's block, for prefetching; nullptr for a row of no texts.
  const void* block() const { return block_; }

 private:
  struct Header {
    std::uint32_t count;     // texts
    std::uint32_t capacity;  // bytes for texts
  };

  // Allocates a block for count texts and capacity bytes; the ends are unset.
  static char* Allocate(std::size_t count, std::size_t capacity);
  // Frees the block.
  void Release();
  const Header& header() const { return *reinterpret_cast<const Header*>(block_); }
  std::uint32_t* Ends() const { return reinterpret_cast<std::uint32_t*>(block_ + sizeof(Header)); }
  char* Bytes() const { return block_ + sizeof(Header) + header().count * sizeof(std::uint32_t); }
  // Bytes all texts take.
  std::size_t Used() const { return header().count == 0 ? 0 : Ends()[header().count - 1]; }

  char* block_ = nullptr;
};

template <typename TextAt>
PackedRow::PackedRow(std::size_t count, TextAt text_at) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += std::string_view(text_at(i)).size();
  block_ = Allocate(count, total);
  std::uint32_t* ends = Ends();
  char* out = Bytes();
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text = text_at(i);
    text.copy(out + end, text.size());
    end += text.size();
    ends[i] = static_cast<std::uint32_t>(end);
  }
}

}  // namespace vx
