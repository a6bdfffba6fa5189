// The names of the queue folder's four subfolders, apart from the queue
// folder operations so that the server state can build its paths without
// them.
#pragma once

#include <string_view>

namespace vx::engine {

// Where clients drop task and request files.
inline constexpr std::string_view kInputFolderName = "$InQ";
// The queue's own files: QPath and the calendar of non-working days.
inline constexpr std::string_view kJobQueueFolderName = "$JobQ";
// The answers to request files.
inline constexpr std::string_view kAnswerFolderName = "$JobR";
// The queue database, the server log and the resource classes.
inline constexpr std::string_view kDataFolderName = "$Data";

}  // namespace vx::engine
