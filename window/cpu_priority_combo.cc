/*
 * Shows a CpuPriorityList in a combo box, storing each key as item data so that choices are found
 * and reported by key, not by row or text.
 */
#include "window/cpu_priority_combo.h"

#include <QSignalBlocker>

#include "window/qt_text.h"

namespace vx::window {
CpuPriorityCombo::CpuPriorityCombo(QWidget* parent) : QComboBox(parent) {
  // activated comes only from the user, also when the current item is picked again, so setting the
  // index in code emits no keyChosen.
  connect(this, &QComboBox::activated, this,
          [this](int index) { Q_EMIT keyChosen(itemData(index).toString()); });
}

void CpuPriorityCombo::ShowList(const CpuPriorityList& list) {
  // Without the blocker, listeners would see index changes from the clearing and refilling.
  const QSignalBlocker quiet(this);
  clear();
  for (const PriorityItem& item : list.items()) addItem(QtText(item.text), QtText(item.key));
  // The first item added became current; the list's selection holds.
  setCurrentIndex(list.selected_index());
}

bool CpuPriorityCombo::SelectKey(std::string_view key) {
  const int index = findData(QtText(key));
  if (index < 0) return false;
  const QSignalBlocker quiet(this);
  setCurrentIndex(index);
  return true;
}

std::string CpuPriorityCombo::SelectedKey() const {
  if (currentIndex() < 0) return {};
  return currentData().toString().toStdString();
}

}  // namespace vx::window
