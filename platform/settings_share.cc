#include "platform/settings_share.h"

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/access_lists.h"
#include "platform/owned_fd.h"
#include "platform/path.h"

namespace vx {
namespace {

constexpr mode_t kSharedFolderMode = 0750;
constexpr mode_t kSharedFileMode = 0640;

std::string Failed(const std::string& what, const std::string& path, int error) {
  return "cannot " + what + " " + path + ": " + std::strerror(error);
}

// The entry of group among the named group entries of acl; null when it has
// none.
acl_entry_t FindGroupEntry(acl_t acl, gid_t group) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP) continue;
    std::unique_ptr<void, int (*)(void*)> named(acl_get_qualifier(entry), acl_free);
    if (named != nullptr && *static_cast<gid_t*>(named.get()) == group) return entry;
  }
  return nullptr;
}

// Adds x for group to the list's entry of the group (made when missing)
// and to its mask (made when missing); 0 or an errno.
int AddPassage(acl_t* acl, gid_t group) {
  acl_entry_t entry = FindGroupEntry(*acl, group);
  if (entry == nullptr) {
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, ACL_GROUP) != 0 ||
        acl_set_qualifier(entry, &group) != 0) {
      return errno;
    }
  }
  acl_permset_t rights;
  if (acl_get_permset(entry, &rights) != 0 || acl_add_perm(rights, ACL_EXECUTE) != 0 ||
      acl_set_permset(entry, rights) != 0) {
    return errno;
  }
  // A list that had a mask keeps it with x added, so that no other entry
  // gains more than passage; a minimal list gets the mask of its entries.
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_MASK) continue;
    if (acl_get_permset(entry, &rights) != 0 || acl_add_perm(rights, ACL_EXECUTE) != 0 ||
        acl_set_permset(entry, rights) != 0) {
      return errno;
    }
    return 0;
  }
  return acl_calc_mask(acl) == 0 ? 0 : errno;
}

// Lets group pass the folder fd unless others or its own group may already.
std::optional<std::string> LetGroupPass(int fd, const std::string& path, gid_t group) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failed("inspect", path, errno);
  if ((st.st_mode & S_IXOTH) != 0 || (st.st_gid == group && (st.st_mode & S_IXGRP) != 0)) {
    return std::nullopt;
  }
  OwnedAcl acl(acl_get_fd(fd));
  if (!acl) return Failed("read the access list of", path, errno);
  if (int error = AddPassage(acl.address(), group); error != 0) {
    return Failed("add the group's passage to the access list of", path, error);
  }
  if (acl_set_fd(fd, acl.get()) != 0) return Failed("let the group pass", path, errno);
  return std::nullopt;
}

// Gives fd the group and the rights.
std::optional<std::string> GiveToGroup(int fd, const std::string& path, gid_t group, mode_t mode) {
  if (::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
    return Failed("give the group", path, errno);
  }
  if (::fchmod(fd, mode) != 0) return Failed("set the rights of", path, errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ShareKeyWithGroup(const SettingsStore& store, Hive hive,
                                             std::string_view key, gid_t group) {
  const std::string dir = store.KeyDir(hive, key);
  // The folders to pass are those of the real path: a link on the way
  // would only lead to them.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(dir.c_str(), nullptr), std::free);
  if (real == nullptr) return Failed("find the key's folder", dir, errno);

  std::string path = "/";
  OwnedFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return Failed("open", path, errno);
  const std::string_view full = real.get();
  for (std::size_t begin = 1; begin < full.size();) {
    std::size_t end = full.find('/', begin);
    if (end == std::string_view::npos) end = full.size();
    const std::string_view name = full.substr(begin, end - begin);
    begin = end + 1;
    if (auto problem = LetGroupPass(folder.get(), path, group)) return problem;
    const int next = OpenFolderForRights(folder.get(), name);
    path = JoinPath(path, name);
    if (next < 0) return Failed("open", path, -next);
    folder.reset(next);
  }
  if (auto problem = GiveToGroup(folder.get(), path, group, kSharedFolderMode)) return problem;

  const std::string file_path = JoinPath(path, kKeyValuesFile);
  const int file = OpenFileForRights(folder.get(), kKeyValuesFile);
  if (file < 0) return Failed("open", file_path, -file);
  const OwnedFd values(file);
  return GiveToGroup(values.get(), file_path, group, kSharedFileMode);
}

}  // namespace vx
