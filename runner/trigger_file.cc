#include "runner/trigger_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "runner/runner_hooks.h"
#include "runner/task_files.h"

namespace vx::runner {
namespace {

bool SameFile(const struct stat& info, dev_t dev, ino_t ino) {
  return info.st_dev == dev && info.st_ino == ino;
}

}  // namespace

bool RunWithFileIdentity(const FileIdentity& identity, const std::function<void()>& work) {
  ScopedFileIdentity as_task(identity.uid, identity.gid, identity.groups);
  if (!as_task.ok()) return false;
  work();
  return true;
}

int StatNoFollow(int folder, const char* name, struct stat* info) {
  return ::fstatat(folder, name, info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

TriggerFile::TriggerFile(TriggerTools tools) : tools_(std::move(tools)) {}

bool TriggerFile::Take(const RunState& state, const char* name) {
  if (SurelyAbsent(state, name)) return false;
  return TakeAsTask(state, name);
}

bool TriggerFile::SurelyAbsent(const RunState& state, const char* name) const {
  const OpenedFolders& kept = folders_;
  if (!kept.run || kept.user_path != TrimField(state.record.user_folder) ||
      kept.task_name != TrimField(state.record.task_name) ||
      kept.task_id != TrimField(state.record.task_id)) {
    return false;
  }
  // The kept descriptors hold their folders alive, so equal device and inode
  // numbers mean the path still leads to the very folders kept: the look
  // with the task's identity would open the same run folder. The user folder
  // is the server's path, followed as the task's open follows it; below it
  // each name is stat'ed without following a link, as the task's open takes
  // none.
  struct stat info {};
  if (::stat(kept.user_path.c_str(), &info) != 0 || !SameFile(info, kept.user_dev, kept.user_ino) ||
      tools_.stat_as_runner(kept.user.get(), kept.task_name.c_str(), &info) != 0 ||
      !SameFile(info, kept.task_dev, kept.task_ino) ||
      tools_.stat_as_runner(kept.task.get(), kept.task_id.c_str(), &info) != 0 ||
      !SameFile(info, kept.run_dev, kept.run_ino)) {
    return false;
  }
  const int error = tools_.stat_as_runner(kept.run.get(), name, &info);
  return error == ENOENT || error == ENOTDIR;
}

bool TriggerFile::TakeAsTask(const RunState& state, const char* name) {
  folders_ = OpenedFolders{};
  if (RunFolderPath(state).empty()) return false;
  OpenedFolders opened;
  opened.user_path = TrimField(state.record.user_folder);
  opened.task_name = TrimField(state.record.task_name);
  opened.task_id = TrimField(state.record.task_id);
  bool taken = false;
  // One identity for the whole look: the folder's open, the stat and the
  // delete. The opens are those of every other file work in the run folder.
  tools_.with_identity(TaskFileIdentity(state), [&] {
    opened.user.reset(::open(opened.user_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened.user) return;
    opened.task.reset(::openat(opened.user.get(), opened.task_name.c_str(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.task) return;
    opened.run.reset(::openat(opened.task.get(), opened.task_id.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.run) return;
    struct stat info {};
    taken = ::fstatat(opened.run.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && ::unlinkat(opened.run.get(), name, 0) == 0;
    struct stat user {};
    struct stat task {};
    struct stat run {};
    if (::fstat(opened.user.get(), &user) != 0 || ::fstat(opened.task.get(), &task) != 0 ||
        ::fstat(opened.run.get(), &run) != 0) {
      return;
    }
    opened.user_dev = user.st_dev;
    opened.user_ino = user.st_ino;
    opened.task_dev = task.st_dev;
    opened.task_ino = task.st_ino;
    opened.run_dev = run.st_dev;
    opened.run_ino = run.st_ino;
    folders_ = std::move(opened);
  });
  return taken;
}

}  // namespace vx::runner
