// The trigger file of the run folder, looked for after every answered
// command. The server's next command waits for that look, and the file is
// almost never there, so an absent trigger costs a few stat calls and no
// change of identity.
//
// Every file work in the run folder runs with the task's file identity, so
// that root never follows a path the task controls. The runner itself only
// stats exact names, without following a link, relative to folder
// descriptors that the task's identity opened at an earlier look and that
// still are what the run folder's path names; only "no such file" (ENOENT,
// ENOTDIR) is taken from that stat. Anything else (the trigger there, an
// error such as EACCES on a file system that denies root, a folder replaced
// since) is looked at with the task's identity, as if nothing was kept.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/file_identity.h"
#include "platform/owned_fd.h"
#include "runner/run_state.h"

namespace vx::runner {

// Runs work with the file identity and restores the previous one: false
// when the identity could not be taken and work was not run.
bool RunWithFileIdentity(const FileIdentity& identity, const std::function<void()>& work);

// The runner's stat of name in folder without following a link: 0, or the
// errno of the failure.
int StatNoFollow(int folder, const char* name, struct stat* info);

// What a look works with; tests replace parts of it.
struct TriggerTools {
  // Takes the task's identity for the work; every change of identity of a
  // look goes through it.
  std::function<bool(const FileIdentity&, const std::function<void()>&)> with_identity =
      RunWithFileIdentity;
  // The runner's own stat of a name (never an open).
  std::function<int(int, const char*, struct stat*)> stat_as_runner = StatNoFollow;
};

class TriggerFile {
 public:
  explicit TriggerFile(TriggerTools tools = {});

  // True when the run folder held the trigger file as a regular file (a
  // link counts as none) and it has been deleted; false when it is absent,
  // is no regular file, or cannot be looked at or deleted with the task's
  // identity.
  bool Take(const RunState& state, const char* name);

 private:
  // The run folder's descriptors, from the user folder down, as the task's
  // identity opened them, with the files they were opened for.
  struct OpenedFolders {
    std::string user_path;
    std::string task_name;
    std::string task_id;
    OwnedFd user;
    OwnedFd task;
    OwnedFd run;
    dev_t user_dev = 0;
    ino_t user_ino = 0;
    dev_t task_dev = 0;
    ino_t task_ino = 0;
    dev_t run_dev = 0;
    ino_t run_ino = 0;
  };

  // True only when the runner's stat says the kept run folder, still the
  // one its path names, holds no entry name.
  bool SurelyAbsent(const RunState& state, const char* name) const;
  // Opens the run folder with the task's identity, keeps it, and takes the
  // trigger there as Take says.
  bool TakeAsTask(const RunState& state, const char* name);

  TriggerTools tools_;
  OpenedFolders folders_;
};

}  // namespace vx::runner
