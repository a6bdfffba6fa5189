#include "store/row_arena.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cstdint>
#include <new>
#include <utility>

namespace vx {
namespace {

// The first chunk of a list; each further one is as large as all before it
// together, up to kHugeChunk, so that a short list maps little.
constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
// The size of a huge page, and of every chunk once a list has grown to it.
constexpr std::size_t kHugeChunk = std::size_t{2} << 20;
// A remainder of a free block smaller than this is given out with the block
// (the row keeps it as room to grow) rather than kept: it would hold only a
// row of a few short texts.
constexpr std::size_t kSmallestRest = 64;

static_assert(kFirstChunk >= RowArena::kLargestBlock, "a chunk holds any arena block");

// bytes in steps of the grain.
std::size_t Rounded(std::size_t bytes) {
  if (bytes > SIZE_MAX - RowArena::kGrain) throw std::bad_alloc();
  return (bytes + RowArena::kGrain - 1) & ~(RowArena::kGrain - 1);
}

// Maps size bytes of fresh memory; on a size-aligned boundary, and asked to
// be backed by huge pages, when size is kHugeChunk.
void* MapChunk(std::size_t size) {
  const bool huge = size == kHugeChunk;
  // An aligned chunk is cut out of a mapping twice its size.
  const std::size_t length = huge ? 2 * size : size;
  void* mapped =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  if (!huge) return mapped;
  const auto first = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (first + size - 1) & ~(std::uintptr_t{size} - 1);
  if (aligned > first) ::munmap(mapped, aligned - first);
  if (const std::uintptr_t rest = first + length - (aligned + size); rest > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + size), rest);
  }
  void* chunk = reinterpret_cast<void*>(aligned);
  // Without huge pages (none free, or none configured) the chunk still works.
  (void)::madvise(chunk, size, MADV_HUGEPAGE);
  return chunk;
}

}  // namespace

RowArena::RowArena(RowArena&& other) noexcept { Adopt(other); }

RowArena& RowArena::operator=(RowArena&& other) noexcept {
  if (this != &other) {
    Release();
    Adopt(other);
  }
  return *this;
}

void RowArena::Adopt(RowArena& other) noexcept {
  chunks_ = std::move(other.chunks_);
  current_ = std::exchange(other.current_, 0);
  heap_blocks_ = std::move(other.heap_blocks_);
  exact_ = std::move(other.exact_);
  non_empty_ = std::move(other.non_empty_);
  tail_ = std::exchange(other.tail_, nullptr);
  end_ = std::exchange(other.end_, nullptr);
  larger_ = std::exchange(other.larger_, nullptr);
  free_bytes_ = std::exchange(other.free_bytes_, 0);
  in_use_ = std::exchange(other.in_use_, 0);
  mapped_ = std::exchange(other.mapped_, 0);
  other.chunks_.clear();
  other.heap_blocks_.clear();
  other.exact_.clear();
  other.non_empty_.clear();
}

RowArena::Piece RowArena::Allocate(std::size_t bytes) {
  // Every block can hold the words of a free one.
  const std::size_t size = std::max(Rounded(bytes), sizeof(FreeBlock));
  if (size > kLargestBlock) {
    heap_blocks_.reserve(heap_blocks_.size() + 1);  // no throw once the block is taken
    void* at = ::operator new(size);
    heap_blocks_.push_back(at);
    in_use_ += size;
    return Piece{at, size};
  }
  Piece piece{};
  for (bool merged = false;; merged = true) {
    if (FreeBlock* block = PopExact(size)) {
      piece = Piece{block, size};
    } else if (FreeBlock* larger = TakeLarger(size)) {
      piece = Split(larger, size);
    } else if (static_cast<std::size_t>(end_ - tail_) >= size) {
      piece = Piece{tail_, size};
      tail_ += size;
    } else if (merged || !MergeFreeBlocks()) {
      NewChunk();
      piece = Piece{tail_, size};
      tail_ += size;
    } else {
      continue;  // the merged blocks may hold it
    }
    break;
  }
  ASAN_UNPOISON_MEMORY_REGION(piece.at, piece.size);
  in_use_ += piece.size;
  return piece;
}

void RowArena::Free(void* at, std::size_t size) {
  in_use_ -= size;
  if (size > kLargestBlock) {
    const auto it = std::find(heap_blocks_.begin(), heap_blocks_.end(), at);
    *it = heap_blocks_.back();
    heap_blocks_.pop_back();
    ::operator delete(at);
    return;
  }
  Push(at, size);
}

void RowArena::Clear() {
  for (void* block : heap_blocks_) ::operator delete(block);
  heap_blocks_.clear();
  for (const Chunk& chunk : chunks_) ASAN_POISON_MEMORY_REGION(chunk.base, chunk.size);
  std::fill(exact_.begin(), exact_.end(), nullptr);
  std::fill(non_empty_.begin(), non_empty_.end(), 0);
  larger_ = nullptr;
  current_ = 0;
  tail_ = nullptr;
  end_ = nullptr;
  free_bytes_ = 0;
  in_use_ = 0;
}

void RowArena::Release() {
  Clear();
  for (const Chunk& chunk : chunks_) {
    ASAN_UNPOISON_MEMORY_REGION(chunk.base, chunk.size);
    ::munmap(chunk.base, chunk.size);
  }
  chunks_.clear();
  exact_.clear();
  non_empty_.clear();
  mapped_ = 0;
}

void RowArena::Push(void* at, std::size_t size) {
  ASAN_UNPOISON_MEMORY_REGION(at, sizeof(FreeBlock));
  auto* block = new (at) FreeBlock{nullptr, size};
  free_bytes_ += size;
  if (size <= kExactLimit) {
    const std::size_t list = size / kGrain;
    block->next = exact_[list];
    exact_[list] = block;
    non_empty_[list / 64] |= std::uint64_t{1} << (list % 64);
  } else {
    block->next = larger_;
    larger_ = block;
  }
  // Only the list's own words stay readable: a view into a freed row fails
  // under the address sanitizer.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(at) + sizeof(FreeBlock), size - sizeof(FreeBlock));
}

RowArena::FreeBlock* RowArena::PopExact(std::size_t size) {
  if (size > kExactLimit || free_bytes_ == 0) return nullptr;
  const std::size_t list = size / kGrain;
  FreeBlock* block = exact_[list];
  if (block == nullptr) return nullptr;
  exact_[list] = block->next;
  if (block->next == nullptr) non_empty_[list / 64] &= ~(std::uint64_t{1} << (list % 64));
  free_bytes_ -= size;
  return block;
}

RowArena::FreeBlock* RowArena::TakeLarger(std::size_t size) {
  if (free_bytes_ < size) return nullptr;
  if (size < kExactLimit) {
    const std::size_t first = size / kGrain + 1;
    for (std::size_t word = first / 64; word < non_empty_.size(); ++word) {
      std::uint64_t bits = non_empty_[word];
      if (word == first / 64) bits &= ~std::uint64_t{0} << (first % 64);
      if (bits != 0) return PopExact((word * 64 + std::countr_zero(bits)) * kGrain);
    }
  }
  for (FreeBlock** link = &larger_; *link != nullptr; link = &(*link)->next) {
    if ((*link)->size >= size) {
      free_bytes_ -= (*link)->size;
      return std::exchange(*link, (*link)->next);
    }
  }
  return nullptr;
}

bool RowArena::MergeFreeBlocks() {
  std::vector<FreeBlock*> blocks;
  blocks.reserve(free_bytes_ / sizeof(FreeBlock));  // at most; fewer are taken
  for (FreeBlock*& list : exact_) {
    for (FreeBlock* block = std::exchange(list, nullptr); block != nullptr; block = block->next) {
      blocks.push_back(block);
    }
  }
  for (FreeBlock* block = std::exchange(larger_, nullptr); block != nullptr; block = block->next) {
    blocks.push_back(block);
  }
  std::fill(non_empty_.begin(), non_empty_.end(), 0);
  free_bytes_ = 0;
  std::sort(blocks.begin(), blocks.end(), std::less<>());
  bool merged = false;
  for (std::size_t i = 0; i < blocks.size();) {
    char* const at = reinterpret_cast<char*>(blocks[i]);
    std::size_t size = blocks[i]->size;
    for (++i; i < blocks.size() && at + size == reinterpret_cast<char*>(blocks[i]); ++i) {
      size += blocks[i]->size;
      merged = true;
    }
    if (at + size == tail_) {
      tail_ = at;
      ASAN_POISON_MEMORY_REGION(tail_, static_cast<std::size_t>(end_ - tail_));
      merged = true;
    } else {
      Push(at, size);
    }
  }
  return merged;
}

RowArena::Piece RowArena::Split(FreeBlock* block, std::size_t size) {
  const std::size_t whole = block->size;
  if (whole - size < kSmallestRest) return Piece{block, whole};
  Push(reinterpret_cast<char*>(block) + size, whole - size);
  return Piece{block, size};
}

void RowArena::NewChunk() {
  if (current_ == chunks_.size()) {
    const std::size_t chunk_size = std::clamp(mapped_, kFirstChunk, kHugeChunk);
    chunks_.reserve(chunks_.size() + 1);  // no throw once the chunk is mapped
    if (exact_.empty()) {
      exact_.assign(kExactLists, nullptr);
      non_empty_.assign((kExactLists + 63) / 64, 0);
    }
    void* base = MapChunk(chunk_size);
    ASAN_POISON_MEMORY_REGION(base, chunk_size);
    chunks_.push_back(Chunk{base, chunk_size});
    mapped_ += chunk_size;
  }
  // What the last chunk has left is too small for this block, not for others.
  if (const auto rest = static_cast<std::size_t>(end_ - tail_); rest >= sizeof(FreeBlock)) {
    Push(tail_, rest);
  }
  const Chunk& chunk = chunks_[current_++];
  tail_ = static_cast<char*>(chunk.base);
  end_ = tail_ + chunk.size;
}

}  // namespace vx
