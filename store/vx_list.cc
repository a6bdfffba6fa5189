#include "store/vx_list.h"

#include <algorithm>
#include <iterator>
#include <new>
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
  if (HasColumn(column.key)) throw VxError(kErrKeyNotUnique, name_, "Key is not unique in collection");
  const std::size_t old_length = RowLength();
  columns_.push_back(std::move(column));
  column_index_.Clear();
  for (const ListColumn& c : columns_) column_index_.Insert(&c);
  if (RowLength() == old_length || rows_.empty()) return;
  // Every row block grows by one empty cell; the blocks move, so the row
  // index is rebuilt. Lists get their columns before their rows, so this
  // is rare.
  std::vector<RowBlock> grown(rows_.size());
  for (RowBlock& block : grown) block.reset(new std::string[RowLength()]);
  row_index_.Clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    std::move(rows_[i].get(), rows_[i].get() + old_length, grown[i].get());
    row_index_.Insert(grown[i].get());
  }
  rows_ = std::move(grown);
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

void VxList::AddRow(std::string key, std::string text) {
  if (HasRow(key)) throw VxError(kErrKeyNotUnique, name_, "Key is not unique in collection");
  RowBlock row(new std::string[RowLength()]);
  row[0] = std::move(key);
  row[1] = std::move(text);
  rows_.push_back(std::move(row));
  try {
    row_index_.Insert(rows_.back().get());
  } catch (const std::bad_alloc&) {  // out of memory while the index grew: add nothing
    rows_.pop_back();
    throw;
  }
  if (!sorted_) settled_ = rows_.size();
}

void VxList::RemoveRow(std::string_view key) {
  std::string* row = FindRow(key);
  auto it = std::find_if(rows_.begin(), rows_.end(),
                         [row](const RowBlock& r) { return r.get() == row; });
  if (static_cast<std::size_t>(it - rows_.begin()) < settled_) --settled_;
  row_index_.Erase(row[0]);  // before the block, which holds the key
  rows_.erase(it);
}

void VxList::ClearRows() {
  row_index_.Clear();
  rows_.clear();
  settled_ = 0;
}

int VxList::RowCount() const { return static_cast<int>(rows_.size()); }

std::string* VxList::FindRow(std::string_view key) const {
  std::string* row = row_index_.Find(key);
  if (row == nullptr) ThrowNotFound();
  return row;
}

std::string* VxList::RowAt(int n) const {
  if (n < 1 || n > RowCount()) ThrowOutOfBounds();
  Settle();
  // Walks go forwards or backwards by number and then read the row by key:
  // start fetching both neighbours' blocks now.
  if (static_cast<std::size_t>(n) < rows_.size()) __builtin_prefetch(rows_[n].get());
  if (n >= 2) __builtin_prefetch(rows_[n - 2].get());
  return rows_[n - 1].get();
}

const std::string& VxList::RowKeyAt(int n) const { return RowAt(n)[0]; }

bool VxList::HasRow(std::string_view key) const { return row_index_.Find(key) != nullptr; }

const std::string& VxList::RowText(std::string_view key) const { return FindRow(key)[1]; }

// ---- Cells ----

const std::string& VxList::Cell(std::string_view item_key, std::string_view col_key) const {
  const std::string* row = FindRow(item_key);
  return row[1 + FindColumn(col_key)];
}

void VxList::SetCell(std::string_view item_key, std::string_view col_key, std::string value) {
  std::string* row = FindRow(item_key);
  std::size_t column = FindColumn(col_key);
  if (column == 0) ThrowOutOfBounds();
  row[1 + column] = std::move(value);
}

const std::string& VxList::CellAt(int n, int c) const {
  const std::string* row = RowAt(n);
  if (c < 1 || c > ColumnCount()) ThrowOutOfBounds();
  return row[c];
}

void VxList::SetCellAt(int n, int c, std::string value) {
  std::string* row = RowAt(n);
  if (c < 2 || c > ColumnCount()) ThrowOutOfBounds();
  row[c] = std::move(value);
}

// ---- Sorting ----

std::size_t VxList::SortTextIndex() const { return 1 + static_cast<std::size_t>(sort_key_); }

bool VxList::SortsBefore(std::string_view a, std::string_view b) const {
  int order = CompareSortTexts(a, b);
  return sort_order_ == 0 ? order < 0 : order > 0;
}

void VxList::SortRows(std::size_t first, std::size_t last) const {
  const std::size_t text = SortTextIndex();
  if (text >= RowLength() || last - first < 2) return;  // all texts equal: a stable sort keeps the order
  // The sort texts are copied side by side first: comparing them inside the
  // row blocks would miss the cache on nearly every comparison of a large list.
  std::size_t total = 0;
  for (std::size_t i = first; i < last; ++i) total += rows_[i][text].size();
  std::string texts;
  texts.reserve(total);
  struct Keyed {
    std::string_view text;
    RowBlock row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    const std::string& cell = rows_[i][text];
    keyed.push_back({std::string_view(texts.data() + texts.size(), cell.size()), std::move(rows_[i])});
    texts.append(cell);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [this](const Keyed& a, const Keyed& b) { return SortsBefore(a.text, b.text); });
  for (std::size_t i = first; i < last; ++i) rows_[i] = std::move(keyed[i - first].row);
}

void VxList::Settle() const {
  if (settled_ == rows_.size()) return;
  SortRows(settled_, rows_.size());
  const std::size_t text = SortTextIndex();
  if (settled_ > 0 && text < RowLength()) {
    // Each added row goes after the settled rows it equals, as inserting it
    // at once would have put it.
    auto before = [&](const RowBlock& a, const RowBlock& b) { return SortsBefore(a[text], b[text]); };
    if (rows_.size() - settled_ <= kFewAddedRows) {
      // A submission adds a handful of rows to a long list: a binary search
      // each reads far fewer rows than a merge.
      for (std::size_t added = settled_; added < rows_.size(); ++added) {
        std::size_t low = 0;
        std::size_t high = added;
        while (low < high) {
          const std::size_t mid = low + (high - low) / 2;
          if (before(rows_[added], rows_[mid])) high = mid;
          else low = mid + 1;
        }
        std::rotate(rows_.begin() + static_cast<std::ptrdiff_t>(low),
                    rows_.begin() + static_cast<std::ptrdiff_t>(added),
                    rows_.begin() + static_cast<std::ptrdiff_t>(added) + 1);
      }
    } else {
      auto middle = rows_.begin() + static_cast<std::ptrdiff_t>(settled_);
      std::vector<RowBlock> merged;
      merged.reserve(rows_.size());
      auto settled = rows_.begin();
      auto added = middle;
      while (settled != middle && added != rows_.end()) {
        merged.push_back(std::move(before(*added, *settled) ? *added++ : *settled++));
      }
      std::move(settled, middle, std::back_inserter(merged));
      std::move(added, rows_.end(), std::back_inserter(merged));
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
