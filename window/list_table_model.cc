/*
 * Presents a VxList to Qt table views under 0-based rows and columns. The model copies the row
 * keys and column descriptions it shows, and Sync brings these copies up to the list while
 * announcing each step to Qt. Cell texts are not copied: data looks them up by key whenever a view
 * asks for them. After the list changes, Sync must run before the table shows the right rows and
 * columns.
 */
#include "window/list_table_model.h"

#include <algorithm>

#include "window/view_row_edits.h"

namespace vx::window {

ListTableModel::ListTableModel(const VxList& view, QObject* parent)
    : QAbstractTableModel(parent), view_(view) {}

std::string ListTableModel::RowKey(int row) const {
  // An invalid QModelIndex has row -1, so callers can pass its row on and test for an empty key.
  if (row < 0 || row >= static_cast<int>(shown_.size())) return {};
  return shown_[static_cast<std::size_t>(row)];
}

int ListTableModel::RowOf(std::string_view key) const {
  const auto found = std::find(shown_.begin(), shown_.end(), key);
  return found == shown_.end() ? -1 : static_cast<int>(found - shown_.begin());
}

std::string ListTableModel::ColumnKey(int column) const {
  if (column < 0 || column >= static_cast<int>(columns_.size())) return {};
  return columns_[static_cast<std::size_t>(column)].key;
}

std::vector<ListTableModel::ShownColumn> ListTableModel::ListColumns() const {
  std::vector<ShownColumn> columns;
  for (int c = 1; c <= view_.ColumnCount(); ++c) {
    const ListColumn& column = view_.ColumnAt(c);
    columns.push_back({column.key, column.caption, column.right_aligned});
  }
  return columns;
}

bool ListTableModel::Sync() {
  std::vector<ShownColumn> columns = ListColumns();
  // Order counts as well as key, caption and alignment; a width is no part of the comparison, so
  // changing one resets nothing.
  if (columns != columns_) {
    // Other columns change every cell and header: nothing shown can stay.
    beginResetModel();
    columns_ = std::move(columns);
    shown_.clear();
    for (int n = 1; n <= view_.RowCount(); ++n) shown_.emplace_back(view_.RowKeyAt(n));
    endResetModel();
    return true;
  }
  // Each index is applied to shown_ as the earlier edits left it, so the edits must run in the
  // order planned.
  for (const RowEdit& edit : PlanRowEdits(shown_, view_)) {
    const auto at = shown_.begin() + edit.index;
    if (edit.kind == RowEdit::Kind::kRemove) {
      // Qt needs shown_ to change between the begin and end calls. The first and last row are both
      // inclusive, so one row is index to index.
      beginRemoveRows(QModelIndex(), edit.index, edit.index);
      shown_.erase(at);
      endRemoveRows();
    } else {
      beginInsertRows(QModelIndex(), edit.index, edit.index);
      shown_.insert(at, edit.key);
      endInsertRows();
    }
  }
  // Texts may differ without a row edit, so all cells are announced. An empty table has no last
  // cell to name.
  if (!shown_.empty() && !columns_.empty()) {
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), {Qt::DisplayRole});
  }
  return false;
}

int ListTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int ListTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ListTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const ShownColumn& column = columns_[static_cast<std::size_t>(index.column())];
  if (role == Qt::TextAlignmentRole) {
    return QVariant::fromValue(Qt::AlignVCenter |
                               (column.right_aligned ? Qt::AlignRight : Qt::AlignLeft));
  }
  if (role != Qt::DisplayRole) return {};
  // Between a change of the list and the next Sync a shown row or column
  // may be gone from it; it shows empty until then.
  const std::string& key = shown_[static_cast<std::size_t>(index.row())];
  if (!view_.HasRow(key) || !view_.HasColumn(column.key)) return QString();
  return ScreenText(view_.Cell(key, column.key));
}

QVariant ListTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  const ShownColumn& column = columns_[static_cast<std::size_t>(section)];
  if (role == Qt::DisplayRole) return ScreenText(column.caption);
  if (role == Qt::TextAlignmentRole) {
    return QVariant::fromValue(Qt::AlignVCenter |
                               (column.right_aligned ? Qt::AlignRight : Qt::AlignLeft));
  }
  return {};
}

}  // namespace vx::window
