/*
 * Keeps one process-wide path, built on first use; references from the getter see later sets.
 */
#include "store/data_folder.h"

#include <utility>

namespace vx {
namespace {

std::string& DataFolderStorage() {
  static std::string folder;
  return folder;
}

}  // namespace

const std::string& DataFolder() { return DataFolderStorage(); }

void SetDataFolder(std::string folder) { DataFolderStorage() = std::move(folder); }

}  // namespace vx
