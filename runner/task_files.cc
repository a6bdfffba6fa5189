#include "runner/task_files.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vx::runner {
namespace {

// The password database's entry for the task account, as the logon names it:
// a domain "$...$" or an empty one means a local user, any other user@domain.
std::optional<AccountInfo> LookUpTaskAccount(const RunState& state) {
  const std::string user = TrimField(state.record.user_name);
  const std::string domain = TrimField(state.record.domain);
  if (user.empty()) return std::nullopt;
  const bool local = domain.empty() || (domain.front() == '$' && domain.back() == '$');
  const std::string name = local ? user : user + "@" + domain;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return std::nullopt;
  AccountInfo account;
  account.name = found->pw_name;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  return account;
}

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
  const std::optional<AccountInfo> account = LookUpTaskAccount(state);
  if (account && account->uid != 0) return IdentityOf(*account);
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
