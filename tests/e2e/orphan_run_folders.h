// Run folders that no task of a saved queue owns, looked for beside the run
// folders of its tasks.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/queue_snapshot.h"

namespace vx::e2e {

// The six-digit folders in the task-name folder of each saved task that no
// saved task has as its RF.
inline std::vector<std::string> OrphanRunFolders(const QueueSnapshot& queue) {
  namespace fs = std::filesystem;
  std::set<std::string> owned;
  std::set<std::string> task_folders;
  for (const std::string& key : queue.Keys()) {
    const std::string rf = queue.Cell(key, "RF");
    owned.insert(rf);
    task_folders.insert(fs::path(rf).parent_path().string());
  }
  std::vector<std::string> orphans;
  for (const std::string& folder : task_folders) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && name.size() == 6 &&
          name.find_first_not_of("0123456789") == std::string::npos &&
          !owned.contains(entry.path().string())) {
        orphans.push_back(entry.path().string());
      }
    }
  }
  return orphans;
}

}  // namespace vx::e2e
