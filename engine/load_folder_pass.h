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
// it would have without the reads ahead.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/folder_survey.h"
#include "engine/leftover_files.h"
#include "engine/task_submission.h"

namespace vx::engine {

class LoadFolderPass {
 public:
  // ctx must outlive the pass.
  explicit LoadFolderPass(SubmissionContext& ctx);

  // The tasks Prepare will be called for next, in that order: their
  // folders are read ahead. A task prepared out of this order is read
  // when it is prepared.
  void Foresee(std::span<const std::string> task_keys);
  // Prepares the task's folders and first files as PrepareTaskFolders
  // does, with the same log entries; False after a logged error, with the
  // reason in *why. Lists the folders of the task's RF cell for leftovers.
  bool Prepare(std::string_view task_key, std::string* why);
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

  // Reads ahead the folders of the next batch of foreseen tasks.
  void SurveyNextBatch();
  // A look read ahead into a task's run folder.
  struct LookAhead {
    std::string rel;  // the run folder it was read at
    RunFolderLook look;
  };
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
  // Lists, once per pass, the folders of the task's RF cell below the root
  // that are not listed yet (run_listed: its run folder was).
  void ListForLeftovers(std::string_view task_key, bool run_listed);

  SubmissionContext& ctx_;
  std::unordered_map<std::string, Folder> folders_;  // by path below the root
  std::vector<LeftoverFile> leftovers_;
  // The foreseen tasks; those before next_ were prepared or passed over.
  std::vector<std::string> foreseen_;
  std::size_t next_ = 0;
  // The batch read ahead, for foreseen_ from batch_begin_ on ("" for a
  // task whose names were refused), and the listings of folders above them
  // that were not listed before.
  std::size_t batch_begin_ = 0;
  std::vector<LookAhead> batch_;
  std::unordered_map<std::string, std::vector<FolderName>> listed_ahead_;
};

}  // namespace vx::engine
