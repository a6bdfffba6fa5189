// The two tables of the queue (tasks and steps) with their fixed columns and
// the cell accessors the rest of the server uses. The lists a window shows of
// them are the window's own.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/settings.h"
#include "store/vx_list.h"

namespace vx {

// Selects one of the two tables; no caller passes another value.
enum class ListSelector : std::int16_t {
  kTaskTable = 2,
  kStepTable = 5,
};

// The status group of a task status: "Running", "Ready", "Waiting",
// "Complete" or "Removed", by its first five characters.
std::string NormalizeStatus(std::string_view status);

class QueueTables {
 public:
  // settings: where the columns' marks and widths are kept (section Settings).
  explicit QueueTables(ServerSettings settings);

  // The settings the columns are kept in.
  const ServerSettings& settings() const { return settings_; }

  VxList& TaskTable() { return task_table_; }
  VxList& StepTable() { return step_table_; }
  const VxList& TaskTable() const { return task_table_; }
  const VxList& StepTable() const { return step_table_; }

  // The table a selector names; nullptr for any other value.
  VxList* List(ListSelector sel);
  const VxList* List(ListSelector sel) const;

  // Sets a cell to the text and gives True; False (nothing set) for a selector
  // that names no table. Missing row or column raises not-found (35601), the
  // first column 35600.
  bool SetListValue(ListSelector sel, std::string_view item_key, std::string_view col_key,
                    std::string_view value);
  // Sets a cell to the decimal text of a whole number; as above. A char, a
  // bool or a floating-point value is refused at compile time rather than
  // stored as a code, a 0/1 or a cut-off number.
  template <std::integral Number>
  requires(!std::same_as<Number, char> && !std::same_as<Number, bool>) bool SetListValue(
      ListSelector sel, std::string_view item_key, std::string_view col_key, Number number) {
    return SetListValue(sel, item_key, col_key, std::to_string(number));
  }
  // The cell; "" for a selector that names no table. Missing row or column raises.
  std::string GetListValue(ListSelector sel, std::string_view item_key,
                           std::string_view col_key) const;
  // Sub-item index of a column (column key first). Missing column raises
  // 35601; a selector that names no table raises 5.
  int GetColumnIndex(std::string_view col_key, ListSelector sel) const;
  // True when the table holds that row; False otherwise and for other selectors.
  bool ItemExists(ListSelector sel, std::string_view item_key) const;

  // Creates the columns of both tables, each marked as shown, hidden or
  // never shown (the setting Settings\Show-<key> for the optional ones).
  void DefineColumns();

 private:
  ServerSettings settings_;
  VxList task_table_;
  VxList step_table_;
};

}  // namespace vx
