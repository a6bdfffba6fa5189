// The CPU priority list as a combo box: the items of a CpuPriorityList with
// their keys, and no current item until one is chosen by key, so that an
// untouched box never stands for a priority nobody picked.
#pragma once

#include <QComboBox>
#include <string>
#include <string_view>

#include "window/cpu_priority_list.h"

namespace vx::window {

class CpuPriorityCombo final : public QComboBox {
  Q_OBJECT

 public:
  explicit CpuPriorityCombo(QWidget* parent = nullptr);

  // Replaces the items by the list's and shows its selection (none when it
  // has none).
  void ShowList(const CpuPriorityList& list);
  // Makes the item keyed key current; a key not listed keeps the current
  // item and answers false.
  bool SelectKey(std::string_view key);
  // The current item's key; "" when none is current.
  std::string SelectedKey() const;

 Q_SIGNALS:
  // The operator chose the item keyed key.
  void keyChosen(const QString& key);
};

}  // namespace vx::window
