// Submission's folder and report operations over the queue folders and task
// reports modules.
#include "engine/queue_folders.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"

namespace vx::engine {

void BindQueueFolders(TaskFolderOps& ops, QueueFolders& folders) {
  ops.create_task_folder = [&folders](std::string_view user, std::string_view domain,
                                      std::string_view path, std::string_view mode) {
    return folders.CreateTaskFolder(user, domain, path, mode);
  };
  ops.prune_run_folders = [&folders](std::string_view task_key) {
    return folders.PruneRunFolders(task_key);
  };
  ops.root_of = [&folders](std::string_view path, std::string* rel) {
    return folders.RootOf(path, rel);
  };
}

void BindTaskReports(TaskFolderOps& ops, TaskReports& reports) {
  ops.write_task_report = [&reports](std::string_view task_key, std::string_view event) {
    return reports.WriteTaskReport(task_key, event, false, "", -1, -1);
  };
  ops.write_task_info_file = [&reports](std::string_view task_key) {
    return reports.WriteTaskInfoFile(task_key);
  };
  ops.write_active_marker = [&reports](std::string_view task_key) {
    return reports.WriteActiveMarker(task_key);
  };
}

}  // namespace vx::engine
