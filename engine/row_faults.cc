/*
 * Logs a fault only when its text differs from the one remembered for its key.
 */
#include "engine/row_faults.h"

#include <iterator>

namespace vx::engine {

void RowFaults::Report(std::string_view heading, std::string_view key, std::string_view fault,
                       ServerLog& log) {
  // Comes before the early return, so that EndTick keeps an unchanged fault.
  this_tick_.emplace(key);
  const auto known = logged_.find(key);
  if (known != logged_.end() && known->second == fault) return;
  log.Log(std::string(heading) + "\r\n\r\nTask (" + std::string(key) + "): " + std::string(fault));
  logged_.insert_or_assign(std::string(key), std::string(fault));
}

void RowFaults::EndTick() {
  // Clearing this_tick_ first would forget every fault.
  std::erase_if(logged_, [this](const auto& entry) { return !this_tick_.contains(entry.first); });
  this_tick_.clear();
}

}  // namespace vx::engine
