// One list of the queue: ordered columns and ordered rows of text cells, with
// a hash index from row key to row so that every access by key is O(1).
// The task table, the step table and the two views the window shows are all
// instances of this one type. Each row keeps its key and cells in one block
// (a PackedRow) from the list's own RowArena: the texts the list gives out
// are views into that block, valid until the row is next written or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/key_index.h"
#include "store/packed_row.h"
#include "store/row_arena.h"

namespace vx {

// Orders two sort texts as a sorted list orders its rows: negative when a
// goes before b ascending, 0 when they rank equal, positive otherwise;
// all-digit texts compare as the numbers they write.
int CompareSortTexts(std::string_view a, std::string_view b);

// A column: its key, header caption, visibility mark, alignment and (in the
// views) width in twips.
struct ListColumn {
  std::string key;
  std::string caption;
  std::string mark;  // "1" shown; "" no mark; anything else hidden
  bool right_aligned = false;
  int width = 1440;  // twips; used by the views only
};

class VxList {
 public:
  explicit VxList(std::string name);

  // The list's name, used in not-found errors.
  const std::string& name() const { return name_; }

  // Appends a column (an empty cell in every row); a key the list holds
  // already raises 35602.
  void AddColumn(ListColumn column);
  // Removes every column (and therefore every row).
  void ClearColumns();
  // Number of columns.
  int ColumnCount() const;
  // Column n, 1-based; out of range raises 35600. Its key must not be changed
  // through the writable reference.
  const ListColumn& ColumnAt(int n) const;
  ListColumn& ColumnAt(int n);
  // Key of column n, 1-based.
  const std::string& ColumnKeyAt(int n) const { return ColumnAt(n).key; }
  // Sub-item index (column number - 1) of the column with that key; raises
  // not-found (35601).
  int ColumnIndex(std::string_view key) const;
  // True when the list has a column with that key.
  bool HasColumn(std::string_view key) const;
  // Sets the visibility mark of the column with that key; raises not-found.
  void SetVisibilityMark(std::string_view key, std::string mark);

  // Appends a row with these cells from column 2 on (the rest empty); a key
  // the list holds already raises 35602, more cells than columns 35600.
  // While Sorted is on the row takes its sorted place (stable: after equal
  // rows), by the cells it holds when rows are next read by number.
  void AddRow(std::string_view key, std::string_view text, std::span<const std::string> cells = {});
  // The same with cells that are views, for a caller that holds the texts
  // elsewhere (a load reads them out of the file's bytes).
  void AddRow(std::string_view key, std::string_view text, std::span<const std::string_view> cells);
  // Removes the row with that key; raises not-found.
  void RemoveRow(std::string_view key);
  // Removes every row.
  void ClearRows();
  // Number of rows.
  int RowCount() const;
  // Key of row n, 1-based; out of range raises 35600.
  std::string_view RowKeyAt(int n) const;
  // Every text of row n, 1-based ([0] the key, [c] the cell of column c),
  // for a walk that reads whole rows; out of range raises 35600.
  const PackedRow& RowTextsAt(int n) const;
  // True when the list has a row with that key; never raises.
  bool HasRow(std::string_view key) const;
  // Starts fetching what HasRow or AddRow of that key reads first, for a
  // caller that has other work to do before it asks.
  void PrefetchKey(std::string_view key) const { row_index_.Prefetch(key); }
  // The row text (column 1) of the row with that key; raises not-found.
  std::string_view RowText(std::string_view key) const;

  // The cell in column colKey of row itemKey (the first column gives the row
  // text); raises not-found for either.
  std::string_view Cell(std::string_view item_key, std::string_view col_key) const;
  // Sets that cell; raises not-found, and 35600 for the first column.
  void SetCell(std::string_view item_key, std::string_view col_key, std::string_view value);
  // The cell of row n (1-based) in column c (1 gives the row text); 35600
  // out of range.
  std::string_view CellAt(int n, int c) const;
  // Sets the cell of row n in column c (2..ColumnCount); 35600 out of range.
  void SetCellAt(int n, int c, std::string_view value);
  // Starts fetching the block of row n (1-based) from memory, for walks that
  // read rows far apart; nothing happens out of range.
  void PrefetchRow(int n) const;

  // Sort state: Sorted on/off, SortKey (sub-item index, 0 = row text) and
  // SortOrder (0 ascending, 1 descending). Setting any of them while Sorted
  // is on re-orders the rows at once (stable; all-digit cells compare as
  // numbers). A SortKey below 0 or a SortOrder other than 0 or 1 raises 380;
  // a SortKey past the last column sorts by empty texts.
  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  int SortKey() const { return sort_key_; }
  void SetSortKey(int sub_item);
  int SortOrder() const { return sort_order_; }
  void SetSortOrder(int order);

 private:
  // A row's texts: [0] the row key, [1 + k] the text of sub-item k ([1] the
  // row text). The list order holds the PackedRow, which stays where it is;
  // the key index holds its block, which saves a memory access per look-up
  // but has to follow the block when a write moves it.
  using Block = PackedRow::Block;
  struct BlockKeyOf {
    std::string_view operator()(const Block& block) const { return PackedRow::TextOf(block, 0); }
    // The key's length, its bytes and the cell a look-up goes on to read lie
    // in different lines of the block: fetching them at once costs one wait
    // for memory instead of three in a row.
    void Prefetch(const Block& block) const { PrefetchBlock(&block); }
  };
  struct ColumnKeyOf {
    std::string_view operator()(const ListColumn& column) const { return column.key; }
    // Every cell access resolves its column by key: the server's own few
    // dozen column keys need no seeded hash.
    static std::uint64_t Hash(std::string_view key) { return HashOwnKey(key); }
  };

  // AddRow with cells of any type that gives a std::string_view.
  template <typename CellType>
  void AddRowOf(std::string_view key, std::string_view text, std::span<const CellType> cells);
  // Starts fetching the first bytes of a row's block, which hold a task
  // row's key and most of its cells.
  static void PrefetchBlock(const Block* block) {
    const char* at = reinterpret_cast<const char*>(block);
    for (int line = 0; line < kPrefetchLines; ++line) __builtin_prefetch(at + 64 * line);
  }
  static constexpr int kPrefetchLines = 8;

  [[noreturn]] void ThrowNotFound() const;
  [[noreturn]] void ThrowOutOfBounds() const;
  // Texts in a row block: the key and the row text at least.
  std::size_t RowLength() const;
  // The block of the row with that key; raises not-found.
  Block& FindBlock(std::string_view key) const;
  // Sets text i of a row and keeps the index on its block.
  void SetRowText(PackedRow& row, std::size_t i, std::string_view text);
  // Row n (1-based) in list order; raises 35600.
  PackedRow* RowAt(int n) const;
  // 0-based column number of the key; raises not-found.
  std::size_t FindColumn(std::string_view key) const;
  // Index of the sort column's text in a row block; RowLength() or more when
  // the sort column lies past the last column (every text then empty).
  std::size_t SortTextIndex() const;
  // True when sort text a goes before sort text b under the current order.
  bool SortsBefore(std::string_view a, std::string_view b) const;
  // Stable sort of rows [first, last) by the current sort state.
  void SortRows(std::size_t first, std::size_t last) const;
  // Gives rows added while Sorted was on their sorted place.
  void Settle() const;

  std::string name_;
  std::vector<ListColumn> columns_;
  KeyIndex<const ListColumn, ColumnKeyOf> column_index_;  // rebuilt when columns_ moves
  // The memory of the rows' blocks; ClearRows gives it back at once.
  RowArena row_arena_;
  // Every row lives in row_store_ (which never moves its elements); removed
  // rows' places there are reused.
  std::deque<PackedRow> row_store_;
  std::vector<PackedRow*> free_rows_;
  // Rows in list order. Rows from settled_ on were appended while Sorted was
  // on and are merged into place by the next read by number; the lists live
  // on one thread, so the const readers may do that.
  mutable std::vector<PackedRow*> rows_;
  mutable std::size_t settled_ = 0;
  KeyIndex<Block, BlockKeyOf> row_index_;
  bool sorted_ = false;
  int sort_key_ = 0;
  int sort_order_ = 0;
};

}  // namespace vx
