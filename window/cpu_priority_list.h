// The list every CPU priority choice offers (task properties, the server's
// maximum task priority, a resource class's starting priority): the
// priority codes "P" + class digit + level digit with their display texts,
// and which one is selected, as the combo box that shows it holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::window {

// One choice of the list.
struct PriorityItem {
  std::string key;   // "P", the class digit and the level digit: "P22"
  std::string text;  // the class name, a blank and the level digit: "Normal 2"
  bool operator==(const PriorityItem&) const = default;
};

// The key of a stored priority code (22 gives "P22", 5 gives "P05"); "" for
// a code outside 0 to 99.
std::string PriorityKey(std::int32_t code);

// True when key names an item of the list filled without RealTime: "P",
// a class digit 0 to 4 and a level digit 0 to 6 ("P00" to "P46").
bool IsPriorityKeyWithoutRealtime(std::string_view key);

class CpuPriorityList {
 public:
  // Empties the list, adds the classes Low, BelowNormal, Normal, AboveNormal
  // and High (and RealTime when allow_realtime), and selects "P22".
  void Fill(bool allow_realtime);

  // Selects the item whose key is key; a key not listed keeps the current
  // selection and answers false.
  bool SelectKey(std::string_view key);

  // Selects the item of a stored code (22 for "P22"), as SelectKey.
  bool SelectCode(std::int32_t code);

  // Selects nothing; a caller showing a value that may not be listed clears
  // first, so that no earlier choice stands in for it.
  void ClearSelection() { selected_ = -1; }

  // The items, in list order.
  const std::vector<PriorityItem>& items() const { return items_; }

  // The selected item's index; -1 when nothing is selected.
  int selected_index() const { return selected_; }

  // The selected item's key; "" when nothing is selected.
  std::string SelectedKey() const;

  // The selected item's code (the key's two digits); none when nothing is
  // selected.
  std::optional<std::int32_t> SelectedCode() const;

 private:
  // Adds the seven items of one class (digit 0 to 5), levels 0 to 6.
  void AddPriorityItems(int class_digit, std::string_view class_name);

  std::vector<PriorityItem> items_;
  int selected_ = -1;
};

}  // namespace vx::window
