#include "engine/run_folder_roots.h"

#include <set>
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

// True when the task's run has begun: its report, console files and
// diagnostics are in its run folder, wherever that lies.
bool RunHasBegun(const TaskRowReader& task) {
  const StatusGroup group = task.Group();
  return group == StatusGroup::kRunning || group == StatusGroup::kComplete;
}

// The task's own run folder relative to a queue root.
std::string OwnRunFolder(const TaskRowReader& task) {
  return RunFolderPath("", task.Domain(), task.UserName(), task.Name(), task.Id());
}

// The root under which the task's RF cell names the task's own run folder;
// "" when it names none. Only such a cell is taken along to another root;
// anything else is left for the folder check to refuse.
std::string RootOfOwnRunFolder(const TaskRowReader& task) {
  const std::string rf = task.RunFolder();
  const std::string own = OwnRunFolder(task);
  if (!rf.ends_with("/" + own) || rf.size() == own.size() + 1) return "";
  return rf.substr(0, rf.size() - own.size() - 1);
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
  if (RunHasBegun(task)) return false;
  const std::string root = RootOfOwnRunFolder(task);
  if (root.empty() || root == ctx.fs.root_path()) return false;
  task.SetRunFolder(JoinPath(ctx.fs.root_path(), OwnRunFolder(task)));
  return true;
}

std::string FormerRunRoot(const SubmissionContext& ctx, std::string_view task_key) {
  const TaskRowReader task(ctx.tables, task_key);
  if (!RunHasBegun(task)) return "";
  const std::string root = RootOfOwnRunFolder(task);
  return root == ctx.fs.root_path() ? "" : root;
}

std::set<std::string> FormerRunRoots(const SubmissionContext& ctx) {
  std::set<std::string> roots;
  const VxList& tasks = ctx.tables.TaskTable();
  for (int n = 1; n <= tasks.RowCount(); ++n) {
    if (std::string root = FormerRunRoot(ctx, tasks.RowKeyAt(n)); !root.empty()) roots.insert(root);
  }
  return roots;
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
  for (int n = 1; n <= tasks.RowCount(); ++n) keys.emplace_back(tasks.RowKeyAt(n));
  int moved = 0;
  for (const std::string& key : keys) {
    if (!PointAtQueueRoot(ctx, key)) continue;
    ++moved;
    (void)PrepareTaskFoldersOrHold(ctx, key);
  }
  return moved;
}

}  // namespace vx::engine
