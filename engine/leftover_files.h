// The start-up's cleanup of the temporary files an earlier server left when
// it was killed in the middle of a write: looked for only where the server
// writes them (the queue's own folders and the folders of the loaded
// tasks), never by walking every run folder. The folders of the loaded tasks
// are listed once by the load, which hands over what it found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_services.h"
#include "platform/queue_fs.h"

namespace vx::engine {

// True when name is one of the server's temporary file names: ".vxtmp-"
// with a pid and a counter, or (in_data) "<file>.tmp.<pid>". pid is set.
bool IsServerTempName(std::string_view name, bool in_data, int* pid);

// A temporary file of a server, found by a folder listing.
struct LeftoverFile {
  std::string folder;  // below the queue root
  std::string name;
  int pid = 0;  // of the server that wrote it
};

// Adds the server's temporary files among entries, the listing of folder
// (below the queue root), to *found.
void CollectLeftoverFiles(std::string_view folder, const std::vector<FolderName>& entries,
                          std::vector<LeftoverFile>* found);

// Deletes the server's temporary files in $Data, $JobQ and $JobR and those
// found in the loaded tasks' folders (the run folder and the folders above
// it), except those of a process that still runs (another than this one).
// Logs one entry naming what it deleted, by folder and name. The paths
// deleted, below the queue root.
std::vector<std::string> RemoveLeftoverTempFiles(QueueFs& fs,
                                                 std::vector<LeftoverFile> found_in_task_folders,
                                                 ServerLog& log);

}  // namespace vx::engine
