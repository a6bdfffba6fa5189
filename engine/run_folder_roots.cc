#include "engine/run_folder_roots.h"

#include <string>
#include <vector>

#include "engine/task_control.h"
#include "platform/path.h"
#include "store/queue_tables.h"

namespace vx::engine {
namespace {

bool InRunningGroup(const QueueTables& tables, std::string_view task_key) {
  return TaskRowReader(tables, task_key).Group() == StatusGroup::kRunning;
}

// Holds a task whose folders cannot be prepared and logs why.
void HoldUnprepared(SubmissionContext& ctx, std::string_view task_key, const std::string& why) {
  TaskRow task(ctx.tables, task_key);
  const std::string status = task.Status();
  std::string held = "is held";
  if (InRunningGroup(ctx.tables, task_key)) {
    held = "cannot use its folders";
  } else if (status.find(kHoldSuffix) == std::string::npos) {
    task.SetStatus(status + std::string(kHoldSuffix));
  }
  ctx.log->Log("Task (" + std::string(task_key) + ") " + held +
               ": its folders cannot be prepared.\n" + why);
}

}  // namespace

bool PointAtQueueRoot(SubmissionContext& ctx, std::string_view task_key) {
  TaskRow task(ctx.tables, task_key);
  const std::string rf = task.RunFolder();
  const std::string own = RunFolderPath("", task.Domain(), task.UserName(), task.Name(), task.Id());
  const std::string here = JoinPath(ctx.fs.root_path(), own);
  // Only a cell that names the task's own folder under some root is taken
  // along; anything else is left for the folder check to refuse.
  if (rf == here || !rf.ends_with("/" + own) || rf.size() == own.size() + 1) return false;
  task.SetRunFolder(here);
  return true;
}

bool PrepareTaskFoldersOrHold(SubmissionContext& ctx, std::string_view task_key) {
  std::string why;
  if (PrepareTaskFolders(ctx, task_key, &why)) return true;
  HoldUnprepared(ctx, task_key, why);
  return false;
}

bool PrepareLoadedTaskOrHold(SubmissionContext& ctx, LoadFolderPass& pass,
                             std::string_view task_key) {
  std::string why;
  if (pass.Prepare(task_key, &why)) return true;
  HoldUnprepared(ctx, task_key, why);
  return false;
}

int MoveTasksToQueueRoot(SubmissionContext& ctx) {
  const VxList& tasks = ctx.tables.TaskTable();
  std::vector<std::string> keys;
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    const std::string key(tasks.RowKeyAt(n));
    if (!InRunningGroup(ctx.tables, key)) keys.push_back(key);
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
