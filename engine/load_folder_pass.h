// The load's one pass over the folders of the loaded tasks. It does what
// PrepareTaskFolders does for each task, but only what the load needs: the
// queue root and every domain, account and task-name folder are opened once
// and every task below them is reached through them; a folder is made, and
// its rights set, only when it lacks the server's creation file; a run
// folder's first files are written only when missing and its info file only
// when its content would change. The listing each folder gets serves the
// start-up's cleanup of leftover temporary files as well.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/leftover_files.h"
#include "engine/task_submission.h"
#include "platform/open_folder_cache.h"

namespace vx::engine {

class LoadFolderPass {
 public:
  // ctx must outlive the pass.
  explicit LoadFolderPass(SubmissionContext& ctx);

  // Prepares the task's folders and first files as PrepareTaskFolders
  // does, with the same log entries; False after a logged error, with the
  // reason in *why. Lists the folders of the task's RF cell for leftovers.
  bool Prepare(std::string_view task_key, std::string* why);
  // The server's temporary files in the folders listed so far, handed over
  // once: the pass forgets them.
  std::vector<LeftoverFile> TakeLeftovers();
  // Forgets everything and closes the folders: the tables were emptied, or
  // the pass is over.
  void Restart();

 private:
  // What the pass knows of a folder above a run folder.
  struct Folder {
    bool listed = false;  // its leftovers are collected
    bool made = false;    // it holds the creation file
  };

  // Makes sure the folder rel (above a run folder) was made by the server,
  // making it with the rights of mode when it was not.
  void EnsureFolder(const TaskFileGeneral& names, const std::string& rel, std::string_view mode);
  // Lists the folder rel through its open parent; false when it cannot be.
  bool ListFolder(const std::string& rel, std::vector<FolderName>* entries);
  // Opens and lists the run folder rel into *fd and *entries.
  bool ListRunFolder(const std::string& rel, OwnedFd* fd, std::vector<FolderName>* entries);
  // True when the task's Info.vxi in the open run folder holds what it would
  // be written with.
  bool InfoFileCurrent(std::string_view task_key, int run_fd, const std::string& run_rel) const;
  // Lists, once per pass, the folders of the task's RF cell below the root
  // that are not listed yet (run_listed: its run folder was).
  void ListForLeftovers(std::string_view task_key, bool run_listed);

  SubmissionContext& ctx_;
  OpenFolderCache open_;
  std::unordered_map<std::string, Folder> folders_;  // by path below the root
  std::vector<LeftoverFile> leftovers_;
};

}  // namespace vx::engine
