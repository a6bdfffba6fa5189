#include "engine/run_folder_roots.h"

#include <string>
#include <vector>

#include "engine/task_control.h"
#include "platform/path.h"
#include "store/queue_tables.h"

namespace vx::engine {
namespace {

bool InRunningGroup(const VxList& tasks, std::string_view task_key) {
  return NormalizeStatus(tasks.Cell(task_key, "Status")) == kStatusRunning;
}

}  // namespace

bool PointAtQueueRoot(SubmissionContext& ctx, std::string_view task_key) {
  VxList& tasks = ctx.tables.TaskTable();
  const std::string_view rf = tasks.Cell(task_key, "RF");
  const std::string own = RunFolderPath("", tasks.Cell(task_key, "Domain"),
                                        tasks.Cell(task_key, "UserName"), tasks.RowText(task_key),
                                        tasks.Cell(task_key, "ID"));
  const std::string here = JoinPath(ctx.fs.root_path(), own);
  // Only a cell that names the task's own folder under some root is taken
  // along; anything else is left for the folder check to refuse.
  if (rf == here || !rf.ends_with("/" + own) || rf.size() == own.size() + 1) return false;
  tasks.SetCell(task_key, "RF", here);
  return true;
}

bool PrepareTaskFoldersOrHold(SubmissionContext& ctx, std::string_view task_key) {
  std::string why;
  if (PrepareTaskFolders(ctx, task_key, &why)) return true;
  VxList& tasks = ctx.tables.TaskTable();
  const std::string status(tasks.Cell(task_key, "Status"));
  std::string held = "is held";
  if (InRunningGroup(tasks, task_key)) {
    held = "cannot use its folders";
  } else if (status.find(kHoldSuffix) == std::string::npos) {
    tasks.SetCell(task_key, "Status", status + std::string(kHoldSuffix));
  }
  ctx.log("Task (" + std::string(task_key) + ") " + held +
          ": its folders cannot be prepared.\n" + why);
  return false;
}

int MoveTasksToQueueRoot(SubmissionContext& ctx) {
  const VxList& tasks = ctx.tables.TaskTable();
  std::vector<std::string> keys;
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    const std::string_view key = tasks.RowKeyAt(n);
    if (!InRunningGroup(tasks, key)) keys.emplace_back(key);
  }
  int moved = 0;
  for (const std::string& key : keys) {
    if (!PointAtQueueRoot(ctx, key)) continue;
    ++moved;
    (void)PrepareTaskFoldersOrHold(ctx, key);
  }
  return moved;
}

}  // namespace vx::engine
