#include "window/cpu_priority_combo.h"

#include <QSignalBlocker>

namespace vx::window {
namespace {

QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CpuPriorityCombo::CpuPriorityCombo(QWidget* parent) : QComboBox(parent) {
  connect(this, &QComboBox::activated, this,
          [this](int index) { Q_EMIT keyChosen(itemData(index).toString()); });
}

void CpuPriorityCombo::ShowList(const CpuPriorityList& list) {
  const QSignalBlocker quiet(this);
  clear();
  for (const PriorityItem& item : list.items()) addItem(ToQString(item.text), ToQString(item.key));
  // The first item added became current; the list's selection holds.
  setCurrentIndex(list.selected_index());
}

bool CpuPriorityCombo::SelectKey(std::string_view key) {
  const int index = findData(ToQString(key));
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
