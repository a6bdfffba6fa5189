// The memory of one list's row blocks. A list holds many small blocks that
// are made together (a load makes hundreds of thousands in a row) and live
// long. Taking each from the heap costs a search of its bins, 8 to 23 bytes
// of header and rounding, and in fresh memory a page fault every 4 KiB. The
// arena cuts blocks one after another out of chunks of memory it maps
// itself, in steps of 8 bytes; once the list has grown past 2 MiB the
// chunks are 2 MiB each, on a 2 MiB boundary, and the kernel is asked to
// back them with huge pages: one fault per 2 MiB, and no more resident
// memory than small pages would take, as the blocks fill each chunk whole.
//
// Reuse. A block given back (a removed row, or the old block of a row that
// grew) goes onto a free list of its size. A new block comes, in this
// order, from the free list of its own size; from the smallest larger free
// block, whose remainder goes back onto a free list when it can hold a
// block of its own (else the block is given whole, and the row has room to
// grow); from the unused rest of the current chunk; once more from the free
// lists after free blocks that lie side by side have been joined; and only
// then from a new chunk. So the arena maps more memory only when none of
// the memory it holds can take the block: a server that adds and removes
// tasks for months keeps reusing the memory of the tasks it removed, even
// as the sizes of its rows change. Joining sorts the free blocks, so it is
// left until nothing else can take a block.
//
// Blocks larger than kLargestBlock come from the heap and go back to it.
// Clear takes back every block at once but keeps the chunks for the blocks
// to come: a list that is emptied is filled again (a reload, a view
// refreshed), and memory that is already there costs nothing to fault in.
// The destructor gives the chunks back to the system.
// An arena belongs to one thread, as its list does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx {

class RowArena {
 public:
  // A block the arena gave out: where it lies, and its size in bytes, which
  // is at least the size asked for and a multiple of kGrain.
  struct Piece {
    void* at;
    std::size_t size;
  };

  // Every block is aligned to, and sized in, steps of this many bytes.
  static constexpr std::size_t kGrain = 8;
  // Blocks above this size come from the heap.
  static constexpr std::size_t kLargestBlock = std::size_t{64} << 10;

  RowArena() = default;
  ~RowArena() { Release(); }
  RowArena(RowArena&& other) noexcept;
  RowArena& operator=(RowArena&& other) noexcept;
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;

  // A block of at least bytes bytes; raises std::bad_alloc.
  Piece Allocate(std::size_t bytes);
  // Takes back a block that Allocate gave, with the size it gave.
  void Free(void* at, std::size_t size);
  // Takes back every block at once; the chunks stay for the blocks to come.
  void Clear();

  // Bytes of the blocks given out and not taken back.
  std::size_t BytesInUse() const { return in_use_; }
  // Bytes of the chunks mapped (heap blocks not counted).
  std::size_t BytesMapped() const { return mapped_; }

 private:
  // A block on a free list; it lies in the block's own first bytes.
  struct FreeBlock {
    FreeBlock* next;
    std::size_t size;
  };
  struct Chunk {
    void* base;
    std::size_t size;
  };

  // Blocks up to this size have a free list of their own size each; larger
  // ones share one list, searched for the first that fits.
  static constexpr std::size_t kExactLimit = std::size_t{2} << 10;
  static constexpr std::size_t kExactLists = kExactLimit / kGrain + 1;

  // Puts a block onto the free list of its size.
  void Push(void* at, std::size_t size);
  // Takes the first block off the free list of exactly size bytes, or nullptr.
  FreeBlock* PopExact(std::size_t size);
  // Takes a free block larger than size bytes: from the smallest list of
  // one size that holds one, else the first on the shared list that fits;
  // nullptr when none fits.
  FreeBlock* TakeLarger(std::size_t size);
  // Gives out size bytes of block, and puts its remainder back when that
  // can hold a block of its own.
  Piece Split(FreeBlock* block, std::size_t size);
  // Joins free blocks that lie side by side, and gives a free block that
  // ends where the unused rest of the current chunk begins back to that
  // rest; true when any were joined.
  bool MergeFreeBlocks();
  // Makes the next chunk current, mapping it when Clear kept none (a chunk
  // holds any arena block); what was left of the current one goes onto a
  // free list.
  void NewChunk();
  // Takes back every block and unmaps the chunks.
  void Release();
  // Moves other's memory here, leaving other empty.
  void Adopt(RowArena& other) noexcept;

  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;  // chunks_[current_ - 1] holds the tail; 0 before the first
  char* tail_ = nullptr;     // the unused rest of the current chunk
  char* end_ = nullptr;
  std::vector<FreeBlock*> exact_;         // [size / kGrain]; empty until a block is freed
  std::vector<std::uint64_t> non_empty_;  // a bit per exact list that holds blocks
  FreeBlock* larger_ = nullptr;           // free blocks above kExactLimit
  std::vector<void*> heap_blocks_;        // blocks above kLargestBlock
  std::size_t free_bytes_ = 0;            // on the free lists
  std::size_t in_use_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace vx
