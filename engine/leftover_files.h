// The start-up's cleanup of the temporary files an earlier server left when
// it was killed in the middle of a write: looked for only where the server
// writes them (the queue's own folders and the folders of the loaded
// tasks), never by walking every run folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_services.h"
#include "platform/queue_fs.h"
#include "store/queue_tables.h"

namespace vx::engine {

// True when name is one of the server's temporary file names: ".vxtmp-"
// with a pid and a counter, or (in_data) "<file>.tmp.<pid>". pid is set.
bool IsServerTempName(std::string_view name, bool in_data, int* pid);

// Deletes the server's temporary files in $Data, $JobQ and $JobR and in the
// run folder and the folders above it of every task of the loaded tables,
// except those of a process that still runs (another than this one). Logs
// one entry naming what it deleted. The paths deleted, below the queue root.
std::vector<std::string> RemoveLeftoverTempFiles(QueueFs& fs, const QueueTables& tables,
                                                 ServerLog& log);

}  // namespace vx::engine
