#include "runner/task_files.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vx::runner {
namespace {

std::vector<gid_t> GroupsOf(const std::string& name, gid_t gid) {
  int count = 0;
  ::getgrouplist(name.c_str(), gid, nullptr, &count);  // asks for the size
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 1)));
  count = static_cast<int>(groups.size());
  if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) return {gid};
  groups.resize(static_cast<std::size_t>(count));
  std::sort(groups.begin(), groups.end());
  return groups;
}

FileIdentity IdentityOf(const AccountInfo& account) {
  return FileIdentity{account.uid, account.gid, GroupsOf(account.name, account.gid)};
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
  if (DumpConsoleForTask(state, path) == -1) state.status.status_text = kStatusFileFailed;
}

}  // namespace vx::runner
