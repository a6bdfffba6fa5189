// The queue's data folder, where the server log and the queue database live.
// Start-up sets it once the queue root is known; until then it is empty and
// files meant for it land in the process's current directory.
#pragma once

#include <string>

namespace vx {

// The data folder, ending with "/" once set; empty before start-up sets it.
const std::string& DataFolder();
// Sets the data folder (start-up, tests).
void SetDataFolder(std::string folder);

}  // namespace vx
