/*
 * Changes who may use an open file or folder by rewriting its POSIX access and default lists
 * through libacl. SetFilePermissions probes the file system first, then either falls back to plain
 * mode bits or looks the account up and passes it to RebuildAccessLists. That function edits both
 * lists in memory, completes their masks and only then writes them, the default list before the
 * access list. List reads and writes go through AccessListCalls, so a test can make a single one
 * fail. The helpers report errno values, which the outer functions turn into texts starting with
 * "0".
 */
#include "platform/access_lists.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vx {
namespace {

// The weights of one octal mode digit, so r-x is 4 + 1 = 5.
constexpr unsigned kRead = 4, kWrite = 2, kExecute = 1;

// File systems by statfs magic number.
struct FileSystemType {
  unsigned long magic;
  const char* name;
  bool network;  // rights there are the server's business, as for Windows network paths
};
// A type missing here is not refused: Probe asks it for a list as it does a local one, and its
// name becomes the magic number in hex.
constexpr FileSystemType kFileSystems[] = {
    {0xEF53, "ext4", false},      {0x01021994, "tmpfs", false},   {0x58465342, "xfs", false},
    {0x9123683E, "btrfs", false}, {0x794C7630, "overlay", false}, {0x2FC12FC1, "zfs", false},
    {0x65735546, "fuse", false},  {0x4D44, "vfat", false},        {0x2011BAB0, "exfat", false},
    {0x5346544E, "ntfs", false},  {0x6969, "nfs", true},          {0xFF534D42, "cifs", true},
    {0xFE534D42, "smb2", true},   {0x517B, "smb", true},
};

const FileSystemType* FindFileSystem(unsigned long magic) {
  for (const FileSystemType& type : kFileSystems) {
    if (type.magic == magic) return &type;
  }
  return nullptr;
}

// acl_get_fd and acl_set_fd handle only the access list, so default lists need a path. This one
// leads to the object already open, whatever its name is by now.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Sets the rwx bits of an entry; 0 or errno.
int SetRights(acl_entry_t entry, unsigned rights) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return errno;
  // Clearing first makes rights replace the entry's old ones instead of adding to them: rwx given
  // 4 ends as r--.
  acl_clear_perms(set);
  if ((rights & kRead) != 0) acl_add_perm(set, ACL_READ);
  if ((rights & kWrite) != 0) acl_add_perm(set, ACL_WRITE);
  if ((rights & kExecute) != 0) acl_add_perm(set, ACL_EXECUTE);
  return acl_set_permset(entry, set) == 0 ? 0 : errno;
}

// Matches named entries only, never the owner's or owning group's own entry, even when the id is
// the same. Any kind but kUser is compared as a group, so kOther must be kept out by the caller.
// An entry that cannot be read does not match.
bool IsEntryOf(acl_entry_t entry, const AccountId& account) {
  acl_tag_t tag;
  if (acl_get_tag_type(entry, &tag) != 0) return false;
  if (tag != (account.kind == AccountKind::kUser ? ACL_USER : ACL_GROUP)) return false;
  void* qualifier = acl_get_qualifier(entry);
  if (qualifier == nullptr) return false;
  // uid_t and gid_t are both 32-bit ids.
  const bool same = *static_cast<uid_t*>(qualifier) == account.id;
  // libacl hands out the qualifier as a separate allocation, so it is compared before being freed
  // here.
  acl_free(qualifier);
  return same;
}

// Removes every named entry of account. The other entry is never removed:
// every list has one, and GrantEntry replaces its rights.
void DropEntriesOf(acl_t acl, const AccountId& account) {
  if (account.kind == AccountKind::kOther) return;
  // An entry cannot be deleted while walking on from it: start over each time.
  for (bool removed = true; removed;) {
    // The loop ends when a pass finds nothing or a deletion fails, so a failing deletion cannot
    // repeat forever. Two matching entries take three passes.
    removed = false;
    acl_entry_t entry;
    for (int rc = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); rc == 1;
         rc = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
      if (IsEntryOf(entry, account)) {
        removed = acl_delete_entry(acl, entry) == 0;
        break;
      }
    }
  }
}

// Gives account rights in *acl: a new user or group entry, or the other
// entry's rights. 0 or errno.
int GrantEntry(acl_t* acl, const AccountId& account, unsigned rights) {
  acl_entry_t entry;
  // A list may hold only one other entry, so an existing one is overwritten; one is created only
  // when the list has none.
  if (account.kind == AccountKind::kOther) {
    for (int rc = acl_get_entry(*acl, ACL_FIRST_ENTRY, &entry); rc == 1;
         rc = acl_get_entry(*acl, ACL_NEXT_ENTRY, &entry)) {
      acl_tag_t tag;
      if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_OTHER) return SetRights(entry, rights);
    }
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, ACL_OTHER) != 0) return errno;
    return SetRights(entry, rights);
  }
  const uid_t id = account.id;
  // Adding an entry may move the list, hence the acl_t pointer. There is no look for an existing
  // entry of the account: DropEntriesOf has to run first, as acl_valid refuses two entries for the
  // same id.
  if (acl_create_entry(acl, &entry) != 0 ||
      acl_set_tag_type(entry, account.kind == AccountKind::kUser ? ACL_USER : ACL_GROUP) != 0 ||
      acl_set_qualifier(entry, &id) != 0) {
    return errno;
  }
  return SetRights(entry, rights);
}

// Gives the list the mask its named entries need, or none when it has no
// named entries (a needless mask would keep a plain list from being stored
// as mode bits alone); false when the list cannot be made whole.
bool Complete(OwnedAcl& acl) {
  bool named = false;
  acl_entry_t mask = nullptr;
  acl_entry_t entry;
  for (int rc = acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry); rc == 1;
       rc = acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return false;
    named = named || tag == ACL_USER || tag == ACL_GROUP;
    if (tag == ACL_MASK) mask = entry;
  }
  if (named) {
    // The mask becomes the union of the owning group's and all named entries' rights, so it cuts
    // none of them: r-- for the group and -wx for a named user give rwx.
    if (acl_calc_mask(acl.address()) != 0) return false;
  } else if (mask != nullptr && acl_delete_entry(acl.get(), mask) != 0) {
    return false;
  }
  // Checks that the owner, group and other entries are present once each and that no named id
  // occurs twice. An empty list fails this.
  return acl_valid(acl.get()) == 0;
}

// A string_view can hold a NUL, at which the later c_str() would end and open a shorter name. "."
// passes here, as it is valid for folders.
bool IsSingleName(std::string_view name) {
  return !name.empty() && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Bits add up: read (5) with write (3) gives 7. Write brings x along because creating or removing
// names in a folder needs search permission too.
unsigned FolderRights(uint32_t mask) {
  unsigned rights = 0;
  if ((mask & kGenericAll) != 0) rights |= kRead | kWrite | kExecute;
  if ((mask & kGenericRead) != 0) rights |= kRead | kExecute;
  if ((mask & kGenericWrite) != 0) rights |= kWrite | kExecute;
  if ((mask & kGenericExecute) != 0) rights |= kExecute;
  return rights;
}

// Here read with write gives 6: x comes only from kGenericExecute or kGenericAll.
unsigned FileRights(uint32_t mask) {
  unsigned rights = 0;
  if ((mask & kGenericAll) != 0) rights |= kRead | kWrite | kExecute;
  if ((mask & kGenericRead) != 0) rights |= kRead;
  if ((mask & kGenericWrite) != 0) rights |= kWrite;
  if ((mask & kGenericExecute) != 0) rights |= kExecute;
  return rights;
}

std::string GetFileSystemName(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return {};
  const auto magic = static_cast<unsigned long>(info.f_type);
  if (const FileSystemType* type = FindFileSystem(magic)) return type->name;
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%lx", magic);
  return hex;
}

AclProbe AccessListCalls::Probe(int fd) const {
  // Starts as kFailed, so the return after a failed fstatfs needs to set only the error.
  AclProbe probe;
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) {
    probe.error = errno;
    return probe;
  }
  probe.file_system = GetFileSystemName(fd);
  const FileSystemType* type = FindFileSystem(static_cast<unsigned long>(info.f_type));
  if (type != nullptr && type->network) {
    probe.support = AclSupport::kUnsupported;
    return probe;
  }
  // The list itself is dropped; only whether it can be read matters.
  OwnedAcl acl(acl_get_fd(fd));
  if (acl) {
    probe.support = AclSupport::kSupported;
  } else if (errno == EOPNOTSUPP || errno == ENOTSUP) {
    probe.support = AclSupport::kUnsupported;
  } else {
    probe.error = errno;
  }
  return probe;
}

// The caller owns the returned list and must free it, as RebuildAccessLists does through OwnedAcl.
acl_t AccessListCalls::ReadAccess(int fd) const { return acl_get_fd(fd); }

acl_t AccessListCalls::ReadDefault(int fd) const {
  return acl_get_file(ProcFdPath(fd).c_str(), ACL_TYPE_DEFAULT);
}

int AccessListCalls::WriteAccess(int fd, acl_t acl) const { return acl_set_fd(fd, acl); }

int AccessListCalls::WriteDefault(int fd, acl_t acl) const {
  return acl_set_file(ProcFdPath(fd).c_str(), ACL_TYPE_DEFAULT, acl);
}

int AccessListCalls::RemoveDefault(int fd) const {
  return acl_delete_def_file(ProcFdPath(fd).c_str());
}

const AccessListCalls& SystemAccessListCalls() {
  static const AccessListCalls calls;
  return calls;
}

int OpenFolderForRights(int dir_fd, std::string_view name) {
  if (!IsSingleName(name)) return -EINVAL;
  // O_NOFOLLOW covers only the last path component; the check for a single name makes that the
  // whole path.
  const int fd =
      ::openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int OpenFileForRights(int dir_fd, std::string_view name) {
  if (!IsSingleName(name) || name == ".") return -EINVAL;
  const int fd = ::openat(dir_fd, std::string(name).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  // Holds the code across the close below, which may overwrite errno. The checks use the open
  // descriptor, so they describe the very object that is returned.
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (st.st_nlink != 1) {
    error = EMLINK;
  }
  if (error == 0) return fd;
  ::close(fd);
  return -error;
}

std::string AddFolderAces(acl_t* access, acl_t* inherited, const AccountId& account,
                          uint32_t file_mask, uint32_t folder_mask) {
  std::string failure;
  if (int error = GrantEntry(inherited, account, FileRights(file_mask)); error != 0) {
    failure = "First AddAce1 failed " + std::to_string(error);
  }
  if (int error = GrantEntry(access, account, FolderRights(folder_mask)); error != 0) {
    failure = "Second AddAce2 failed " + std::to_string(error);
  }
  return failure;
}

std::string RebuildAccessLists(const RightsTarget& target, const std::optional<AccountId>& account,
                               uint32_t file_mask, uint32_t folder_mask,
                               const AccessListCalls& calls) {
  const std::string read_failed = "0 Error: Unable to Get the File Security Descriptor";
  const std::string build_failed = "0 Error: Unable to Set New DACL to Security Descriptor";
  const std::string write_failed =
      "0 Error: Unable to Set New Security Descriptor  to File : " + target.path;
  struct stat st {};
  if (::fstat(target.fd, &st) != 0) return read_failed;
  const bool folder = S_ISDIR(st.st_mode);

  OwnedAcl old_access(calls.ReadAccess(target.fd));
  if (!old_access) return read_failed;
  OwnedAcl old_default(folder ? calls.ReadDefault(target.fd) : acl_init(0));
  if (!old_default) return read_failed;

  OwnedAcl access, inherited;
  if (!account) {
    // A fresh list from mode 0700 or 0600 carries no named entries, and the empty inherited list
    // makes the default list go.
    access.reset(acl_from_mode(folder ? S_IRWXU : S_IRUSR | S_IWUSR));
    inherited.reset(acl_init(0));
  } else {
    // Edits go to copies, because old_default is needed to undo a failed write.
    access.reset(acl_dup(old_access.get()));
    inherited.reset(acl_dup(old_default.get()));
  }
  if (!access || !inherited) return "0 Error: Unable to Initialize New ACL";

  if (account) {
    DropEntriesOf(access.get(), *account);
    DropEntriesOf(inherited.get(), *account);
    if (folder_mask == 0 || !folder) {
      // A plain entry for the object itself; on a file the folder entry of
      // a pair is the one that would apply to it.
      const uint32_t mask = folder_mask == 0 ? file_mask : folder_mask;
      // The target picks the conversion, whichever mask was taken: kGenericRead gives 5 on a
      // folder and 4 on a file. On a folder with folder_mask 0 the account's default entries stay
      // dropped and no new one is added.
      const unsigned rights = folder ? FolderRights(mask) : FileRights(mask);
      if (GrantEntry(access.address(), *account, rights) != 0) {
        return "0 Error: Unable to Add ACE/ACL to DACL";
      }
    } else {
      // A folder without a default list gets one that gives the creator of
      // a new file its rights and nobody else anything.
      if (acl_entries(inherited.get()) == 0) inherited.reset(acl_from_mode(S_IRWXU));
      if (!inherited) return "0 Error: Unable to Initialize New ACL";
      const std::string failure =
          AddFolderAces(access.address(), inherited.address(), *account, file_mask, folder_mask);
      if (!failure.empty()) return "0 Error: " + failure;
    }
  }

  const bool had_default = acl_entries(old_default.get()) > 0;
  const bool has_default = acl_entries(inherited.get()) > 0;
  // An empty default list skips Complete, which would refuse it; it is removed below instead of
  // written.
  if (!Complete(access) || (has_default && !Complete(inherited))) return build_failed;

  // The default list is written first and put back when the access list
  // cannot be written, so a failure leaves both lists as they were.
  const bool default_changes = folder && (had_default || has_default);
  // False for a file and for a folder with no default list before or after.
  if (default_changes) {
    const int rc = has_default ? calls.WriteDefault(target.fd, inherited.get())
                               : calls.RemoveDefault(target.fd);
    if (rc != 0) return write_failed;
  }
  if (calls.WriteAccess(target.fd, access.get()) != 0) {
    if (default_changes) {
      if (had_default) {
        calls.WriteDefault(target.fd, old_default.get());
      } else {
        calls.RemoveDefault(target.fd);
      }
    }
    return write_failed;
  }
  return "1";
}

std::string SetFilePermissions(const RightsTarget& target, std::string_view account,
                               AccountKind hint, uint32_t file_mask, uint32_t folder_mask, int add,
                               const AccessListCalls& calls, const AccountDatabase& accounts) {
  const AclProbe probe = calls.Probe(target.fd);
  // A probe that failed must not pass for "no access lists": the rights
  // would silently stay as they are.
  if (probe.support == AclSupport::kFailed) {
    return "0 Error: Unable to Get the File Security Descriptor";
  }
  if (probe.support == AclSupport::kUnsupported) {
    // Returns before the account lookup, so an unknown account goes unreported here.
    if (add != 0) return "1";
    struct stat st {};
    const bool ok = ::fstat(target.fd, &st) == 0 &&
                    ::fchmod(target.fd, S_ISDIR(st.st_mode) ? S_IRWXU : S_IRUSR | S_IWUSR) == 0;
    return ok ? "1" : "0 Error: Unable to Set New Security Descriptor  to File : " + target.path;
  }
  // Account and masks are ignored when add is 0.
  if (add == 0) return RebuildAccessLists(target, std::nullopt, 0, 0, calls);
  AccountSid sid = GetAccountSid(account, hint, accounts);
  if (sid.text.empty() || sid.text[0] == '0') return "0 GetSID:" + sid.text;
  const std::string result =
      RebuildAccessLists(target, sid.lookup.account, file_mask, folder_mask, calls);
  // Indexing is valid because RebuildAccessLists returns no empty text.
  return result[0] == '1' ? sid.text : result;
}

}  // namespace vx
