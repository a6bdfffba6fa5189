#include "platform/folder_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace vx {
namespace {

// Who besides the administrators group a mode grants to.
enum class Further { kNone, kUsersGroup, kTaskAccount };

// What a mode grants.
struct ModeGrant {
  char mode = '0';
  Further further = Further::kNone;
  uint32_t file_mask = 0;
  uint32_t folder_mask = 0;
  bool keep_inherited = false;
};

ModeGrant GrantOf(std::string_view text) {
  const char mode = text.size() == 1 && text[0] >= '0' && text[0] <= '8' ? text[0] : '0';
  switch (mode) {
    case '1':
    case '5':
      return {mode, Further::kUsersGroup, kGenericExecute, kGenericRead | kGenericExecute, false};
    case '2':
      return {mode, Further::kTaskAccount, kGenericExecute,
              kGenericRead | kGenericExecute | kDeleteRight, false};
    case '3':
    case '4':
      return {mode, Further::kTaskAccount, kGenericAll, kGenericAll, true};
    case '6':
      // The write right that lets others create files here would also let
      // them overwrite each other's files: they get nothing on files.
      return {mode, Further::kUsersGroup, 0, kGenericWrite, false};
    case '7':
      return {mode, Further::kUsersGroup, kGenericRead | kGenericExecute,
              kGenericRead | kGenericExecute, false};
    case '8':
      return {mode, Further::kUsersGroup, kGenericRead | kDeleteRight,
              kGenericRead | kGenericExecute, false};
    default:
      return {};
  }
}

void AddNote(std::string* notes, const std::string& note) {
  if (note.empty()) return;
  if (!notes->empty()) *notes += "; ";
  *notes += note;
}

FolderModeResult Failed(std::string message) {
  FolderModeResult result;
  result.message = std::move(message);
  return result;
}

// The message for a failed grant to account; result begins with "0".
std::string GrantFailure(const std::string& account, const std::string& result) {
  return "Unable To Set Permissions For \"" + account + "\".\n" + result.substr(1);
}

std::string WriteFailure(const RightsTarget& folder) {
  return "0 Error: Unable to Set New Security Descriptor  to File : " + folder.path;
}

// True when user's primary group is its personal group: the group of the
// user's own name.
bool IsPersonalGroup(const AccountId& user, const AccountDatabase& accounts) {
  int error = 0;
  const std::optional<AccountId> own = accounts.FindGroup(user.name, &error);
  return own && own->id == user.primary_group;
}

// Mode bits for a folder on a file system without access lists.
FolderModeResult ApplyModeBits(const RightsTarget& folder, const ModeGrant& grant,
                               const std::string& further_name,
                               const std::optional<AccountId>& further, std::string notes,
                               const std::string& file_system, const AccountDatabase& accounts) {
  mode_t bits = S_IRWXU;
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  if (further) {
    const mode_t rights = FolderRights(grant.folder_mask);
    if (grant.keep_inherited) {
      owner = further->id;  // full control of the folder: its owner
      group = further->primary_group;
    } else if (further->kind == AccountKind::kOther) {
      bits |= rights << 3 | rights;
    } else if (further->kind == AccountKind::kGroup || IsPersonalGroup(*further, accounts)) {
      group = further->kind == AccountKind::kUser ? further->primary_group : further->id;
      bits |= rights << 3;
    } else {
      // The group bits would also reach every other member of a shared
      // primary group: the account gets nothing rather than them.
      AddNote(&notes, "the primary group of " + further_name + " is not its own; no rights for it");
    }
  }
  if (grant.mode == '6') bits |= S_ISVTX;
  const bool owner_ok = (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) ||
                        ::fchown(folder.fd, owner, group) == 0;
  if (!owner_ok || ::fchmod(folder.fd, bits) != 0) {
    const std::string result = WriteFailure(folder);
    return Failed(further ? GrantFailure(further_name, result)
                          : "Unable To Delete All Previous Permissions.\n" + result.substr(1));
  }
  char octal[16];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(bits));
  AddNote(&notes, "no access lists on " + file_system + ": mode bits " + octal);
  FolderModeResult result;
  result.ok = true;
  result.note = std::move(notes);
  return result;
}

// Sets the sticky bit for "$InQ" and clears the special bits of the other
// modes that start anew; the rwx bits stay as the lists made them.
bool SetSpecialBits(const RightsTarget& folder, const ModeGrant& grant) {
  if (grant.keep_inherited) return true;
  struct stat st {};
  if (::fstat(folder.fd, &st) != 0) return false;
  const mode_t wanted = (st.st_mode & 0777) | (grant.mode == '6' ? S_ISVTX : 0);
  return (st.st_mode & 07777) == wanted || ::fchmod(folder.fd, wanted) == 0;
}

}  // namespace

FolderModeResult ApplyFolderMode(const RightsTarget& folder, std::string_view mode,
                                 const FolderGrantees& who, const AccessListCalls& calls,
                                 const AccountDatabase& accounts) {
  const ModeGrant grant = GrantOf(mode);
  std::string further_name;
  AccountKind further_kind = AccountKind::kGroup;
  if (grant.further == Further::kUsersGroup) {
    further_name = who.users_group;
  } else if (grant.further == Further::kTaskAccount) {
    further_name = TaskAccountName(who.user, who.domain);
    further_kind = AccountKind::kUser;
  }
  // A further account that is the administrators group already has its rights.
  const bool has_further = grant.further != Further::kNone && further_name != who.admin_group;
  std::string notes;

  const AclProbe probe = calls.Probe(folder.fd);
  if (probe.support == AclSupport::kFailed) {
    const std::string result = "0 Error: Unable to Get the File Security Descriptor";
    return Failed(grant.keep_inherited
                      ? GrantFailure(who.admin_group, result)
                      : "Unable To Delete All Previous Permissions.\n" + result.substr(1));
  }
  if (probe.support == AclSupport::kUnsupported) {
    std::optional<AccountId> further;
    if (has_further) {
      AccountSid sid = GetAccountSid(further_name, further_kind, accounts);
      if (!sid.lookup.account) return Failed(GrantFailure(further_name, "0 GetSID:" + sid.text));
      AddNote(&notes, sid.lookup.note);
      further = sid.lookup.account;
    }
    return ApplyModeBits(folder, grant, further_name, further, std::move(notes), probe.file_system,
                         accounts);
  }

  if (!grant.keep_inherited) {
    const std::string result = RebuildAccessLists(folder, std::nullopt, 0, 0, calls);
    if (result[0] != '1') {
      return Failed("Unable To Delete All Previous Permissions.\n" + result.substr(1));
    }
  }
  struct Grant {
    std::string name;
    AccountKind kind;
    uint32_t file_mask, folder_mask;
  };
  std::vector<Grant> grants = {{who.admin_group, AccountKind::kGroup, kGenericAll, kGenericAll}};
  if (has_further)
    grants.push_back({further_name, further_kind, grant.file_mask, grant.folder_mask});
  for (const Grant& each : grants) {
    AccountSid sid = GetAccountSid(each.name, each.kind, accounts);
    if (!sid.lookup.account) return Failed(GrantFailure(each.name, "0 GetSID:" + sid.text));
    AddNote(&notes, sid.lookup.note);
    const std::string result =
        RebuildAccessLists(folder, sid.lookup.account, each.file_mask, each.folder_mask, calls);
    if (result[0] != '1') return Failed(GrantFailure(each.name, result));
  }
  if (!SetSpecialBits(folder, grant)) {
    return Failed(GrantFailure(grants.back().name, WriteFailure(folder)));
  }
  FolderModeResult result;
  result.ok = true;
  result.note = std::move(notes);
  return result;
}

}  // namespace vx
