// The load's one pass over the folders of the loaded tasks. It does what
// PrepareTaskFolders does for each task, but only what the load needs: every
// domain, account and task-name folder is listed once; a folder is made,
// and its rights set, only when it lacks the server's creation file; a run
// folder's first files are written only when missing and its info file only
// when its content would change. The listing each folder gets serves the
// start-up's cleanup of leftover temporary files as well.
//
// Told which tasks come (Foresee), the pass reads their folders ahead in
// batches, many at once on worker threads (engine/folder_survey.h), and
// decides and writes on the caller's thread in the order of the tasks, as
// it would have without the reads ahead. A batch still being read when the
// caller comes to it is finished with the caller's help: the workers are
// one fewer than the CPUs, so that caller and workers never take turns.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/folder_survey.h"
#include "engine/leftover_files.h"
#include "engine/task_submission.h"

namespace vx::engine {

class LoadFolderPass {
 public:
  // Tasks whose folders are read ahead together: enough to keep every
  // worker busy, few enough that their listings take little memory.
  static constexpr std::size_t kBatchTasks = 2048;

  // ctx must outlive the pass; batch_tasks (at least 1) are read ahead
  // together.
  explicit LoadFolderPass(SubmissionContext& ctx, std::size_t batch_tasks = kBatchTasks);

  // The tasks Prepare will be called for next, in that order: their
  // folders are read ahead. A task prepared out of this order is read
  // when it is prepared.
  void Foresee(std::span<const std::string> task_keys);
  // Prepares the task's folders and first files as PrepareTaskFolders
  // does, with the same log entries; False after a logged error, with the
  // reason in *why. Lists the folders of the task's RF cell for leftovers.
  bool Prepare(std::string_view task_key, std::string* why);
  // Goes past a task whose folders are not prepared (its run folder lies
  // under a former root), so that the tasks after it keep their reads ahead.
  void PassOver(std::string_view task_key);
  // The server's temporary files in the folders listed so far, handed over
  // once: the pass forgets them.
  std::vector<LeftoverFile> TakeLeftovers();
  // Forgets everything: the tables were emptied, or the pass is over.
  void Restart();

 private:
  // What the pass knows of a folder above a run folder.
  struct Folder {
    bool listed = false;  // its leftovers are collected
    bool made = false;    // it holds the creation file
  };

  // A look read ahead into a task's run folder.
  struct LookAhead {
    std::string rel;  // the run folder it was read at
    RunFolderLook look;
  };
  // A batch of foreseen tasks whose folders are read ahead.
  struct Batch {
    std::size_t begin = 0;              // its first task in foreseen_
    std::vector<LookAhead> looks;       // one per task; rel "" when not read
    std::vector<std::size_t> surveyed;  // the places in looks of the run folders read
    std::vector<std::string> folders;   // the folders above them listed with them
    Survey survey;                      // until taken in
  };
  // Drops the foreseen tasks and everything read ahead.
  void ForgetLooksAhead();
  // Starts reading the folders of the batch of foreseen tasks from begin on.
  Batch OrderBatch(std::size_t begin);
  // Waits for the batch's reads and makes it the current batch.
  void TakeIn(Batch batch);
  // The look read ahead for the task, taken out, when it is the next one
  // foreseen and its folders could be read.
  std::optional<LookAhead> TakeLookAhead(std::string_view task_key);
  // Makes sure the folder rel (above a run folder) was made by the server,
  // making it with the rights of mode when it was not.
  void EnsureFolder(const TaskFileGeneral& names, const std::string& rel, std::string_view mode);
  // Lists the folder rel (as read ahead, when it was and could be); false
  // when it cannot be.
  bool ListFolder(const std::string& rel, std::vector<FolderName>* entries);
  // Looks into the run folder rel (as read ahead, when it was and could
  // be listed) and notes its leftovers.
  RunFolderLook LookIntoRun(const std::string& rel, std::optional<LookAhead> ahead);
  // True when the task's Info.vxi as read holds what it would be written
  // with.
  bool InfoFileCurrent(std::string_view task_key, const RunFolderLook& look) const;
  // The folder the task's RF cell names, below the root; nothing when the
  // cell names none there.
  std::optional<std::string> RunFolderOfCell(std::string_view task_key) const;
  // Lists, once per pass, the folders of the task's RF cell below the root
  // that are not listed yet (run_listed: its run folder was).
  void ListForLeftovers(std::string_view task_key, bool run_listed);

  SubmissionContext& ctx_;
  std::size_t batch_tasks_;
  std::unordered_map<std::string, Folder> folders_;  // by path below the root
  std::vector<LeftoverFile> leftovers_;
  // The foreseen tasks; those before next_ were prepared or passed over.
  std::vector<std::string> foreseen_;
  std::size_t next_ = 0;
  // The batch being prepared, and the next one, read meanwhile.
  Batch current_;
  Batch coming_;
  // Listings read ahead of folders above run folders not listed yet, and
  // the folders the coming batch lists.
  std::unordered_map<std::string, std::vector<FolderName>> listed_ahead_;
  std::unordered_set<std::string> folders_coming_;
};

}  // namespace vx::engine
