// A Qt table model over one of the queue's view lists (the task view or the
// step view). It keeps its own copy of the row keys it shows and catches up
// with the list by replaying the list's row removals and inserts one by one,
// so the selection and the scroll position of the table survive a refresh.
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

#include "store/vx_list.h"
#include "window/qt_text.h"

namespace vx::window {

class ListTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Mirrors view, which must outlive the model; shows nothing until Sync.
  explicit ListTableModel(const VxList& view, QObject* parent = nullptr);

  // The list mirrored.
  const VxList& view() const { return view_; }
  // Row keys shown, in display order.
  const std::vector<std::string>& shown() const { return shown_; }
  // Key of the shown row (0-based); "" out of range.
  std::string RowKey(int row) const;
  // Position of the shown row with that key; -1 when not shown.
  int RowOf(std::string_view key) const;
  // Key of the shown column (0-based); "" out of range.
  std::string ColumnKey(int column) const;

  // Catches up with the list: other columns reset the model (true is
  // returned); otherwise the row edits are replayed one at a time and the
  // cells announced changed (false).
  bool Sync();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  // What of a column the model shows; a change of any resets the model.
  struct ShownColumn {
    std::string key;
    std::string caption;
    bool right_aligned = false;
    bool operator==(const ShownColumn&) const = default;
  };
  std::vector<ShownColumn> ListColumns() const;

  const VxList& view_;
  std::vector<ShownColumn> columns_;
  std::vector<std::string> shown_;
};

}  // namespace vx::window
