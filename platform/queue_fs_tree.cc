// The folder-wide operations of QueueFs: listing and removing a tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/beneath.h"
#include "platform/dir_entries.h"
#include "platform/path.h"
#include "platform/queue_fs.h"

namespace vx {
namespace {

// A client can nest folders without end; past this depth RemoveTree leaves
// the rest and reports it instead of running out of descriptors.
constexpr int kMaxTreeDepth = 128;

EntryType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kFolder;
  if (S_ISLNK(mode)) return EntryType::kLink;
  return EntryType::kOther;
}

// The type a directory entry names; kOther for DT_UNKNOWN too.
EntryType TypeOfDirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kFolder;
    case DT_LNK:
      return EntryType::kLink;
    default:
      return EntryType::kOther;
  }
}

// Lets a removal go on after a failure and still report the earliest one, which is usually the
// cause of those that follow.
void KeepFirst(FsStatus* first, FsStatus status) {
  if (first->ok()) *first = std::move(status);
}

}  // namespace

// Entries come out in byte order of their names, and a link is described itself. After a failure
// part way *entries may hold the entries read so far, unsorted.
FsStatus QueueFs::List(std::string_view rel, std::vector<FolderEntry>* entries) const {
  const char* what = "list";
  entries->clear();
  if (!IsPlainRelativePath(rel)) {
    return Failure(EINVAL, what, rel, "not a path below the queue root");
  }
  OwnedFd dir(OpenBeneath(root_.get(), rel, O_RDONLY | O_DIRECTORY));
  if (!dir) return Failure(errno, what, rel);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir.get()), ::closedir);
  if (!listing) return Failure(errno, what, rel);
  // fdopendir took the descriptor over, and closedir will close it. Giving it up only after the
  // null check means it is closed exactly once on either path; the number stays usable for fstatat
  // while listing lives.
  int fd = dir.release();
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // zeroed before each call, also after a continue, because the fstatat below may have left ENOENT
  // in it.
  for (errno = 0; dirent* entry = ::readdir(listing.get()); errno = 0) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Saved at once, since building the path for the message could change errno.
      int err = errno;
      if (err == ENOENT) continue;  // deleted since readdir saw it
      return Failure(err, what, JoinPath(rel, name));
    }
    entries->push_back({std::string(name), TypeOf(st.st_mode),
                        static_cast<std::uint64_t>(st.st_size), FileTime(st.st_mtim),
                        FileTime(st.st_ctim), st.st_uid, st.st_mode & 07777});
  }
  if (errno != 0) return Failure(errno, what, rel);
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return {};
}

// dir is borrowed and stays open. Reading starts at its current position and leaves it at the end,
// so listing the same descriptor again needs a rewind first. dir_rel serves only the messages.
FsStatus QueueFs::ListAt(int dir, std::string_view dir_rel,
                         std::vector<FolderName>* entries) const {
  const char* what = "list";
  entries->clear();
  // getdents64 straight into a buffer: no second descriptor and no stat of
  // each entry, whose inode the listing need not read.
  alignas(8) char buffer[16384];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failure(errno, what, dir_rel);
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      // Records vary in length, so each one tells where the next starts: a first record of 24
      // bytes puts the second at offset 24. The step is taken before any continue, or a skipped
      // entry would be read forever.
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      EntryType type = TypeOfDirent(entry->d_type);
      // Some file systems do not fill in d_type; only their entries cost a stat.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          if (err == ENOENT) continue;  // deleted since it was listed
          return Failure(err, what, JoinPath(dir_rel, name));
        }
        type = TypeOf(st.st_mode);
      }
      entries->push_back({std::string(name), type});
    }
  }
  std::sort(entries->begin(), entries->end(),
            [](const FolderName& a, const FolderName& b) { return a.name < b.name; });
  return {};
}

// Removes as much as it can and returns the first failure. A missing top folder is a failure here,
// while entries that vanish below it during the removal are not.
FsStatus QueueFs::RemoveTree(std::string_view rel) {
  const char* what = "remove tree";
  OwnedFd parent;
  std::string leaf;
  FsStatus first = OpenParent(what, rel, O_PATH, &parent, &leaf);
  if (!first.ok()) return first;
  int top = OpenBeneath(parent.get(), leaf, O_RDONLY | O_DIRECTORY);
  if (top < 0) return Failure(errno, what, rel);
  // Hands top over: EmptyFolder closes it on every path. If something had to stay, the removal
  // below fails as well, but first already holds the reason.
  EmptyFolder(top, std::string(rel), 0, &first);
  if (::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
    KeepFirst(&first, Failure(errno, what, rel));
  }
  return first;
}

// Deletes what the folder behind dir (owned from here on) holds. Entries are
// judged by d_type or fstatat without following links, and a folder is
// opened refusing links, so an entry swapped for a link meanwhile is deleted
// as a link.
void QueueFs::EmptyFolder(int dir, const std::string& rel, int depth, FsStatus* first) const {
  const char* what = "remove tree";
  // Closes dir on the early returns; once fdopendir succeeds, listing does it instead.
  OwnedFd owned(dir);
  struct stat st;
  if (::fstat(dir, &st) != 0) return KeepFirst(first, Failure(errno, what, rel));
  // Checked before anything is read or deleted, so a file system mounted inside the tree keeps its
  // content.
  if (st.st_dev != root_dev_) {
    return KeepFirst(first, Failure(EXDEV, what, rel, "on another device; left in place"));
  }
  // The top folder has depth 0, so folders at depth 128 are still emptied and one at 129 is left.
  // Every level keeps its descriptor open while the levels below it are worked on.
  if (depth > kMaxTreeDepth) {
    return KeepFirst(first, Failure(ELOOP, what, rel, "folders nested too deep; left in place"));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir), ::closedir);
  if (!listing) return KeepFirst(first, Failure(errno, what, rel));
  owned.release();
  // All names are gathered before the first deletion, because readdir does not promise what it
  // returns once the folder changes under it. After a read error the names already gathered are
  // still deleted.
  std::vector<std::pair<std::string, unsigned char>> names;
  for (errno = 0; dirent* entry = ::readdir(listing.get()); errno = 0) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name, entry->d_type);
  }
  if (errno != 0) KeepFirst(first, Failure(errno, what, rel));
  for (const auto& [name, type] : names) {
    std::string child = JoinPath(rel, name);
    bool folder = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) KeepFirst(first, Failure(errno, what, child));
        continue;
      }
      folder = S_ISDIR(st.st_mode);
    }
    if (folder) {
      int sub = OpenBeneath(dir, name, O_RDONLY | O_DIRECTORY);
      if (sub >= 0) {
        EmptyFolder(sub, child, depth + 1, first);
        // The folder must be empty by now. ENOENT means someone else removed it, which is the
        // wanted result.
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          KeepFirst(first, Failure(errno, what, child));
        }
        continue;
      }
      if (errno == ENOENT) continue;
      // ELOOP or ENOTDIR means the name is no longer a folder but a link or another file, so it
      // falls through to the plain unlink. Any other error, such as EACCES, is reported and the
      // entry stays.
      if (errno != ELOOP && errno != ENOTDIR) {
        KeepFirst(first, Failure(errno, what, child));
        continue;
      }
    }
    // Flag 0 removes anything but a folder; a folder that took the name meanwhile makes this fail
    // and is reported.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      KeepFirst(first, Failure(errno, what, child));
    }
  }
}

}  // namespace vx
