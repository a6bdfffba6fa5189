#include "runner/task_files.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/beneath.h"
#include "platform/fd_write.h"
#include "platform/owned_fd.h"
#include "platform/path.h"
#include "runner/runner_hooks.h"

namespace vx::runner {
namespace {

// A root runner whose task has no account it may use (the logon failed, or
// the run ended before it) writes the console file itself: as nobody it
// could not write into a run folder that only the task's account may write.
bool RunnerWritesConsoleFile(const RunState& state) {
  return ::geteuid() == 0 && state.logon_state != LogonState::kAuthenticated;
}

// The console text into the record's own console file, Step<n>.txt of the
// run folder, as the runner itself. The run folder is reached beneath the
// user folder without following any link. The text goes into a new file of
// the runner's in that folder, which then takes the console file's name
// over: whatever held the name (an earlier run's file, a link, a second name
// of another file) loses it, and nothing is ever written through it. 1 or -1.
int WriteConsoleFileAsRunner(RunState& state, const std::string& path) {
  const std::string name = "Step" + std::to_string(state.record.step_no) + ".txt";
  const std::string run_folder = RunFolderPath(state);
  if (run_folder.empty() || path != run_folder + name) return -1;
  const OwnedFd user_folder(
      ::open(TrimField(state.record.user_folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!user_folder) return -1;
  const OwnedFd folder(
      OpenBeneath(user_folder.get(),
                  JoinPath(TrimField(state.record.task_name), TrimField(state.record.task_id)),
                  O_PATH | O_DIRECTORY));
  if (!folder) return -1;
  state.console.Drain();
  // A temporary name as the server gives its own: one a runner that died
  // here left is removed by the server's next start.
  const std::string temp = ".vxtmp-" + std::to_string(::getpid()) + "-0";
  // Whatever holds the name now is not this process's: no runner with this
  // pid runs any more.
  (void)::unlinkat(folder.get(), temp.c_str(), 0);
  const OwnedFd file(::openat(folder.get(), temp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return -1;
  if (WriteAllToFd(file.get(), state.console.ConsoleText(0)) != 0 ||
      ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
    (void)::unlinkat(folder.get(), temp.c_str(), 0);
    return -1;
  }
  return 1;
}

FileIdentity IdentityOf(const AccountInfo& account) {
  return FileIdentity{account.uid, account.gid, account.groups};
}

}  // namespace

FileIdentity TaskFileIdentity(const RunState& state) {
  if (::geteuid() != 0) return CurrentFileIdentity();
  if (state.logon_state == LogonState::kAuthenticated) return IdentityOf(state.logon.account());
  // Without a logon the task has shown no right to its account: its files
  // are written as the user who owns nothing.
  return FileIdentity{kNobodyUid, kNogroupGid, {}};
}

int DumpConsoleForTask(RunState& state, const std::string& path) {
  FileIdentity identity = TaskFileIdentity(state);
  state.console.Drain();
  ScopedFileIdentity as_task(identity.uid, identity.gid, std::move(identity.groups));
  if (!as_task.ok()) return -1;
  return state.console.DumpConsoleText(0, path);
}

void SaveConsoleOutput(RunState& state) {
  const std::string path = TrimField(state.record.output_file);
  if (path.empty()) return;
  const int written = RunnerWritesConsoleFile(state) ? WriteConsoleFileAsRunner(state, path)
                                                     : DumpConsoleForTask(state, path);
  if (written == -1) state.status.status_text = kStatusFileFailed;
}

}  // namespace vx::runner
