// Submission's folder and report services over the queue folders and task
// reports modules.
#include "engine/queue_folders.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"

namespace vx::engine {

TaskFolderServices TaskFolderServicesOf(QueueFolders& folders, TaskReports& reports) {
  return {.maker = &folders,
          .run_folders = &folders,
          .reports = &reports,
          .info = &reports,
          .marker = &reports,
          .roots = &folders,
          .view = nullptr};
}

}  // namespace vx::engine
