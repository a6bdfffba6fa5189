#include "store/vx_list.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "store/vx_error.h"

namespace vx {
namespace {

// Up to this many rows added while sorted are placed one by one; more are merged.
constexpr std::size_t kFewAddedRows = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t LeadingDigits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  return n;
}

// Compares two runs of digits as the numbers they write.
int CompareDigitRuns(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// A row in a sort, with its sort text and that text's leading number read
// once: most sort columns hold numbers, which then compare as integers.
struct SortEntry {
  // In number when the leading digits write 10^19 or more (no number of 19
  // digits reaches it).
  static constexpr std::uint64_t kTooLong = std::numeric_limits<std::uint64_t>::max();

  const char* text;
  std::uint32_t size;    // a row's texts are below 4 GiB altogether
  std::uint32_t digits;  // leading digits
  std::uint64_t number;  // their value, or kTooLong
  PackedRow* row;

  // The entry of row, whose sort text is text.
  static SortEntry Of(std::string_view text, PackedRow* row) {
    const std::size_t digits = LeadingDigits(text);
    std::size_t zeros = 0;
    while (zeros < digits && text[zeros] == '0') ++zeros;
    std::uint64_t number = kTooLong;
    if (digits - zeros <= 19) {
      number = 0;
      for (std::size_t i = zeros; i < digits; ++i) number = number * 10 + (text[i] - '0');
    }
    return SortEntry{text.data(), static_cast<std::uint32_t>(text.size()),
                     static_cast<std::uint32_t>(digits), number, row};
  }

  std::string_view Text() const { return std::string_view(text, size); }

  // CompareSortTexts of the two entries' texts.
  static int Compare(const SortEntry& a, const SortEntry& b) {
    if (a.digits == 0 || b.digits == 0) return a.Text().compare(b.Text());
    if (a.number == kTooLong || b.number == kTooLong) return CompareSortTexts(a.Text(), b.Text());
    if (a.number != b.number) return a.number < b.number ? -1 : 1;
    return a.Text().substr(a.digits).compare(b.Text().substr(b.digits));
  }
};

}  // namespace

// Texts that are all digits compare as numbers, so a priority aged past
// 999999 stays above it; other texts compare byte by byte. Mixing the two
// rules alone would not be an order ("9" < "10" as numbers, but "10" < "1a"
// < "9" as bytes), so two texts that both start with digits compare their
// leading numbers first and then the rest byte by byte.
int CompareSortTexts(std::string_view a, std::string_view b) {
  std::size_t a_digits = LeadingDigits(a);
  std::size_t b_digits = LeadingDigits(b);
  if (a_digits == 0 || b_digits == 0) return a.compare(b);
  if (int by_number = CompareDigitRuns(a.substr(0, a_digits), b.substr(0, b_digits))) {
    return by_number;
  }
  return a.substr(a_digits).compare(b.substr(b_digits));
}

VxList::VxList(std::string name) : name_(std::move(name)) {}

void VxList::ThrowNotFound() const {
  throw VxError(kErrElementNotFound, name_, "Element not found");
}

void VxList::ThrowOutOfBounds() const {
  throw VxError(kErrIndexOutOfBounds, name_, "Index out of bounds");
}

// ---- Columns ----

void VxList::AddColumn(ListColumn column) {
  if (HasColumn(column.key))
    throw VxError(kErrKeyNotUnique, name_, "Key is not unique in collection");
  const std::size_t old_length = RowLength();
  columns_.push_back(std::move(column));
  column_index_.Clear();
  for (const ListColumn& c : columns_) column_index_.Insert(&c);
  if (RowLength() == old_length) return;
  // Every row moves to a larger block, so the index is rebuilt. Lists get
  // their columns before their rows, so this is rare.
  row_index_.Clear();
  for (PackedRow* row : rows_) {
    row->AppendEmpty(row_arena_, RowLength() - old_length);
    row_index_.Insert(row->block());
  }
}

void VxList::ClearColumns() {
  ClearRows();
  columns_.clear();
  column_index_.Clear();
}

int VxList::ColumnCount() const { return static_cast<int>(columns_.size()); }

const ListColumn& VxList::ColumnAt(int n) const {
  if (n < 1 || n > ColumnCount()) ThrowOutOfBounds();
  return columns_[n - 1];
}

ListColumn& VxList::ColumnAt(int n) {
  if (n < 1 || n > ColumnCount()) ThrowOutOfBounds();
  return columns_[n - 1];
}

std::size_t VxList::FindColumn(std::string_view key) const {
  const ListColumn* column = column_index_.Find(key);
  if (column == nullptr) ThrowNotFound();
  return static_cast<std::size_t>(column - columns_.data());
}

int VxList::ColumnIndex(std::string_view key) const { return static_cast<int>(FindColumn(key)); }

bool VxList::HasColumn(std::string_view key) const { return column_index_.Find(key) != nullptr; }

void VxList::SetVisibilityMark(std::string_view key, std::string mark) {
  columns_[FindColumn(key)].mark = std::move(mark);
}

// ---- Rows ----

std::size_t VxList::RowLength() const { return 1 + std::max<std::size_t>(columns_.size(), 1); }

template <typename CellType>
void VxList::AddRowOf(std::string_view key, std::string_view text,
                      std::span<const CellType> cells) {
  if (HasRow(key)) throw VxError(kErrKeyNotUnique, name_, "Key is not unique in collection");
  if (cells.size() > RowLength() - 2) ThrowOutOfBounds();
  PackedRow row(row_arena_, RowLength(), [&](std::size_t i) -> std::string_view {
    if (i == 0) return key;
    if (i == 1) return text;
    return i - 2 < cells.size() ? std::string_view(cells[i - 2]) : std::string_view();
  });
  const bool reused = !free_rows_.empty();
  PackedRow* place = nullptr;
  try {
    place = reused ? free_rows_.back() : &row_store_.emplace_back();
    *place = std::move(row);
    rows_.push_back(place);
    row_index_.Insert(place->block());
  } catch (const std::bad_alloc&) {  // out of memory while a container grew: add nothing
    row.Free(row_arena_);            // the block is in one of the two
    if (place != nullptr) {
      if (!rows_.empty() && rows_.back() == place) rows_.pop_back();
      place->Free(row_arena_);
      if (!reused) row_store_.pop_back();
    }
    throw;
  }
  if (reused) free_rows_.pop_back();
  if (!sorted_) settled_ = rows_.size();
}

void VxList::AddRow(std::string_view key, std::string_view text,
                    std::span<const std::string> cells) {
  AddRowOf(key, text, cells);
}

void VxList::AddRow(std::string_view key, std::string_view text,
                    std::span<const std::string_view> cells) {
  AddRowOf(key, text, cells);
}

void VxList::RemoveRow(std::string_view key) {
  PackedRow* row = &PackedRow::OwnerOf(FindBlock(key));
  auto it = std::find(rows_.begin(), rows_.end(), row);
  free_rows_.push_back(row);  // first: out of memory here removes nothing
  if (static_cast<std::size_t>(it - rows_.begin()) < settled_) --settled_;
  row_index_.Erase(row->Text(0));  // before the block, which holds the key
  rows_.erase(it);
  row->Free(row_arena_);
}

void VxList::ClearRows() {
  row_index_.Clear();
  rows_.clear();
  free_rows_.clear();
  row_store_.clear();
  row_arena_.Clear();
  settled_ = 0;
}

int VxList::RowCount() const { return static_cast<int>(rows_.size()); }

VxList::Block& VxList::FindBlock(std::string_view key) const {
  Block* block = row_index_.Find(key);
  if (block == nullptr) ThrowNotFound();
  return *block;
}

void VxList::SetRowText(PackedRow& row, std::size_t i, std::string_view text) {
  const auto was = reinterpret_cast<std::uintptr_t>(row.block());
  if (row.SetText(row_arena_, i, text)) row_index_.Replace(row.Text(0), was, row.block());
}

PackedRow* VxList::RowAt(int n) const {
  if (n < 1 || n > RowCount()) ThrowOutOfBounds();
  Settle();
  // Walks go forwards or backwards by number and then read the row by key:
  // start fetching both neighbours' blocks now, and the rows beyond them,
  // whose blocks the next step fetches.
  const std::size_t count = rows_.size();
  const auto at = static_cast<std::size_t>(n);  // the next row's index
  if (at < count) __builtin_prefetch(rows_[at]->block());
  if (at + 1 < count) __builtin_prefetch(rows_[at + 1]);
  if (at >= 2) __builtin_prefetch(rows_[at - 2]->block());
  if (at >= 3) __builtin_prefetch(rows_[at - 3]);
  return rows_[n - 1];
}

void VxList::PrefetchRow(int n) const {
  if (n < 1 || n > RowCount()) return;
  Settle();
  PrefetchBlock(rows_[n - 1]->block());
}

std::string_view VxList::RowKeyAt(int n) const { return RowAt(n)->Text(0); }

const PackedRow& VxList::RowTextsAt(int n) const { return *RowAt(n); }

bool VxList::HasRow(std::string_view key) const { return row_index_.Find(key) != nullptr; }

std::string_view VxList::RowText(std::string_view key) const {
  return PackedRow::TextOf(FindBlock(key), 1);
}

// ---- Cells ----

std::string_view VxList::Cell(std::string_view item_key, std::string_view col_key) const {
  return PackedRow::TextOf(FindBlock(item_key), 1 + FindColumn(col_key));
}

void VxList::SetCell(std::string_view item_key, std::string_view col_key, std::string_view value) {
  Block& block = FindBlock(item_key);
  std::size_t column = FindColumn(col_key);
  if (column == 0) ThrowOutOfBounds();
  // Most writes fit in the block: the row itself is not needed for those.
  if (!PackedRow::SetTextInPlace(block, 1 + column, value)) {
    SetRowText(PackedRow::OwnerOf(block), 1 + column, value);
  }
}

std::string_view VxList::CellAt(int n, int c) const {
  const PackedRow* row = RowAt(n);
  if (c < 1 || c > ColumnCount()) ThrowOutOfBounds();
  return row->Text(c);
}

void VxList::SetCellAt(int n, int c, std::string_view value) {
  PackedRow* row = RowAt(n);
  if (c < 2 || c > ColumnCount()) ThrowOutOfBounds();
  SetRowText(*row, c, value);
}

// ---- Sorting ----

std::size_t VxList::SortTextIndex() const { return 1 + static_cast<std::size_t>(sort_key_); }

bool VxList::SortsBefore(std::string_view a, std::string_view b) const {
  int order = CompareSortTexts(a, b);
  return sort_order_ == 0 ? order < 0 : order > 0;
}

void VxList::SortRows(std::size_t first, std::size_t last) const {
  const std::size_t text = SortTextIndex();
  if (text >= RowLength() || last - first < 2)
    return;  // all texts equal: a stable sort keeps the order
  // Each row's sort text is copied side by side and its leading number read
  // once, so that a comparison touches neither the row blocks (a cache miss
  // on nearly every comparison of a large list) nor the digits again.
  std::size_t total = 0;
  for (std::size_t i = first; i < last; ++i) total += rows_[i]->Text(text).size();
  std::string texts;
  texts.reserve(total);
  std::vector<SortEntry> entries;
  entries.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view cell = rows_[i]->Text(text);
    const std::size_t at = texts.size();
    texts.append(cell);  // within the reserved bytes: earlier texts stay put
    entries.push_back(SortEntry::Of(std::string_view(texts).substr(at), rows_[i]));
  }
  if (sort_order_ == 0) {
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
      return SortEntry::Compare(a, b) < 0;
    });
  } else {
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
      return SortEntry::Compare(a, b) > 0;
    });
  }
  for (std::size_t i = first; i < last; ++i) rows_[i] = entries[i - first].row;
}

void VxList::Settle() const {
  if (settled_ == rows_.size()) return;
  SortRows(settled_, rows_.size());
  const std::size_t text = SortTextIndex();
  if (settled_ > 0 && text < RowLength()) {
    // Each added row goes after the settled rows it equals, as inserting it
    // at once would have put it.
    auto before = [&](const PackedRow* a, const PackedRow* b) {
      return SortsBefore(a->Text(text), b->Text(text));
    };
    if (rows_.size() - settled_ <= kFewAddedRows) {
      // A submission adds a handful of rows to a long list: a binary search
      // each reads far fewer rows than a merge.
      for (std::size_t added = settled_; added < rows_.size(); ++added) {
        std::size_t low = 0;
        std::size_t high = added;
        while (low < high) {
          const std::size_t mid = low + (high - low) / 2;
          if (before(rows_[added], rows_[mid]))
            high = mid;
          else
            low = mid + 1;
        }
        std::rotate(rows_.begin() + static_cast<std::ptrdiff_t>(low),
                    rows_.begin() + static_cast<std::ptrdiff_t>(added),
                    rows_.begin() + static_cast<std::ptrdiff_t>(added) + 1);
      }
    } else {
      auto middle = rows_.begin() + static_cast<std::ptrdiff_t>(settled_);
      std::vector<PackedRow*> merged;
      merged.reserve(rows_.size());
      auto settled = rows_.begin();
      auto added = middle;
      while (settled != middle && added != rows_.end()) {
        merged.push_back(before(*added, *settled) ? *added++ : *settled++);
      }
      merged.insert(merged.end(), settled, middle);
      merged.insert(merged.end(), added, rows_.end());
      rows_ = std::move(merged);
    }
  }
  settled_ = rows_.size();
}

void VxList::SetSorted(bool sorted) {
  Settle();
  sorted_ = sorted;
  if (sorted_) SortRows(0, rows_.size());
}

void VxList::SetSortKey(int sub_item) {
  if (sub_item < 0) throw VxError(kErrInvalidPropertyValue, name_, "Invalid property value");
  Settle();
  sort_key_ = sub_item;
  if (sorted_) SortRows(0, rows_.size());
}

void VxList::SetSortOrder(int order) {
  if (order != 0 && order != 1) {
    throw VxError(kErrInvalidPropertyValue, name_, "Invalid property value");
  }
  Settle();
  sort_order_ = order;
  if (sorted_) SortRows(0, rows_.size());
}

}  // namespace vx
