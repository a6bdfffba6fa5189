/*
 * Builds the priority choices and tracks the selected one by index. Fill must run before a
 * selection can succeed, since SelectCode turns its code into a key and SelectKey searches the
 * filled items. SelectedCode reverses that step by reading the digits back out of the key.
 */
#include "window/cpu_priority_list.h"

#include <algorithm>

namespace vx::window {
namespace {

constexpr int kLevels = 7;  // thread levels 0 to 6 of every class

}  // namespace

std::string PriorityKey(std::int32_t code) {
  // The key has room for just two digits: 46 gives '4' and '6', so "P46".
  if (code < 0 || code > 99) return "";
  return {'P', static_cast<char>('0' + code / 10), static_cast<char>('0' + code % 10)};
}

bool IsPriorityKeyWithoutRealtime(std::string_view key) {
  // The length is tested first, so the indexing that follows stays within the key.
  return key.size() == 3 && key[0] == 'P' && key[1] >= '0' && key[1] <= '4' && key[2] >= '0' &&
         key[2] <= '6';
}

void CpuPriorityList::Fill(bool allow_realtime) {
  // Nothing stays selected from before the fill: a key missing after it
  // must leave the list without a selection, not on its first item.
  items_.clear();
  selected_ = -1;
  AddPriorityItems(0, "Low");
  AddPriorityItems(1, "BelowNormal");
  AddPriorityItems(2, "Normal");
  AddPriorityItems(3, "AboveNormal");
  AddPriorityItems(4, "High");
  if (allow_realtime) AddPriorityItems(5, "RealTime");
  // With seven items per class, "P22" sits at index 2 * 7 + 2 = 16.
  SelectKey("P22");
}

void CpuPriorityList::AddPriorityItems(int class_digit, std::string_view class_name) {
  for (int level = 0; level < kLevels; ++level) {
    const char digit = static_cast<char>('0' + level);
    // Class 3 at level 4 gives code 34, hence key "P34" and text "AboveNormal 4".
    items_.push_back(
        PriorityItem{PriorityKey(class_digit * 10 + level), std::string(class_name) + ' ' + digit});
  }
}

bool CpuPriorityList::SelectKey(std::string_view key) {
  auto found = std::find_if(items_.begin(), items_.end(),
                            [key](const PriorityItem& item) { return item.key == key; });
  if (found == items_.end()) return false;
  selected_ = static_cast<int>(found - items_.begin());
  return true;
}

bool CpuPriorityList::SelectCode(std::int32_t code) {
  const std::string key = PriorityKey(code);
  // A code can form a key and still not be listed: 7 gives "P07", but levels end at 6, so the
  // answer is false and the selection stays.
  return !key.empty() && SelectKey(key);
}

std::string CpuPriorityList::SelectedKey() const {
  return selected_ < 0 ? "" : items_[static_cast<std::size_t>(selected_)].key;
}

std::optional<std::int32_t> CpuPriorityList::SelectedCode() const {
  if (selected_ < 0) return std::nullopt;
  const std::string& key = items_[static_cast<std::size_t>(selected_)].key;
  // Items get their keys from PriorityKey with codes 0 to 56, so both digits are present.
  return (key[1] - '0') * 10 + (key[2] - '0');
}

}  // namespace vx::window
