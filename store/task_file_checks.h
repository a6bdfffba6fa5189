// Checks of task file values that the reader passes on as text but that later
// name paths. Submission applies them before it builds folders or queues the
// task; the repeat rule is checked by ParseRepeatRule.
#pragma once

#include <string_view>

namespace vx {

// True when a client value may become one level of a path (TASKNAME, USER,
// DOMAIN, TASKREPORTFILE): not empty, not "." or "..", and free of "/", "\",
// NUL and every other control character (codes below 32 and 127).
bool IsSafePathLevel(std::string_view name);

}  // namespace vx
