/*
 * Derives the served queue's folders from its root: "/srv/q" becomes "/srv/q/", with the input and
 * data folders below it, and the log follows the data folder.
 */
#include "engine/server_state.h"

#include <utility>

#include "engine/queue_subfolders.h"
#include "platform/path.h"

namespace vx::engine {

void SetQueueRoot(ServerState& state, std::string root) {
  if (!root.empty()) root = WithTrailingSeparator(root);
  QueuePaths& paths = state.paths;
  paths.input_folder = root.empty() ? "" : root + std::string(kInputFolderName) + "/";
  paths.data_folder = root.empty() ? "" : root + std::string(kDataFolderName) + "/";
  state.log.Repoint(paths.data_folder);
  // Moved last, since both folder paths are built from root.
  paths.root = std::move(root);
}

}  // namespace vx::engine
