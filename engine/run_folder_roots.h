// A task's run folder against the queue root the server serves. A task
// saved under another root (the queue folder was moved) that has not begun
// its run is pointed at the same place under this one and gets its folders
// there as a submission makes them; the run history stays where it was. A
// task whose run has begun (running or complete) keeps its run folder under
// the former root: its report, console files and diagnostics are there. A
// task whose folders cannot be prepared is a fault of that task alone: it
// is held and logged with the reason, and every other task goes on.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "engine/load_folder_pass.h"
#include "engine/task_submission.h"

namespace vx::engine {

// Points the task's RF cell at the queue root that ctx.fs is open on when
// it names the task's own run folder under another root and the task's run
// has not begun; true when it did.
bool PointAtQueueRoot(SubmissionContext& ctx, std::string_view task_key);
// The former root under which a task whose run has begun keeps its own run
// folder: nothing is prepared for it, its files are read and written
// there. "" for any other task.
std::string FormerRunRoot(const SubmissionContext& ctx, std::string_view task_key);
// The FormerRunRoot of every task, each once.
std::set<std::string> FormerRunRoots(const SubmissionContext& ctx);

// Prepares the task's folders; when that fails, holds the task (a task of
// the running group is left as it is: its run is ended elsewhere) and logs
// "Task (<key>) is held: ..." with the reason. False when it failed.
bool PrepareTaskFoldersOrHold(SubmissionContext& ctx, std::string_view task_key);
// PrepareTaskFoldersOrHold for a task just loaded, prepared by the load's
// pass over the folders.
bool PrepareLoadedTaskOrHold(SubmissionContext& ctx, LoadFolderPass& pass,
                             std::string_view task_key);

// After the queue root changed (Set Queue Folder): every task whose run has
// not begun pointed at the new root and prepared there, or held. A running
// or completed task keeps its run folder. Gives the number of tasks pointed
// at the new root.
int MoveTasksToQueueRoot(SubmissionContext& ctx);

}  // namespace vx::engine
