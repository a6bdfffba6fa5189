// The faults of single tasks that a tick met. Each is logged once while it
// stays as it is, so that a damaged task neither floods the log nor, being
// passed over, holds up the tasks after it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "engine/engine_services.h"

namespace vx::engine {

class RowFaults {
 public:
  // Logs heading, CR LF CR LF, "Task (" key "): " and fault, unless this
  // fault of the task is the one last logged; either way the task counts as
  // faulted in the current tick.
  void Report(std::string_view heading, std::string_view key, std::string_view fault,
              ServerLog& log);
  // Ends a tick: the tasks that did not fault in it are forgotten, so that a
  // fault coming back is logged again.
  void EndTick();
  // True when no fault is remembered.
  bool empty() const { return logged_.empty(); }

 private:
  std::map<std::string, std::string, std::less<>> logged_;
  std::set<std::string, std::less<>> this_tick_;
};

}  // namespace vx::engine
