// The single-step operations of QueueFs, for a caller that orders its own
// crash-safe sequence of creates, writes, syncs, links and renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/beneath.h"
#include "platform/fd_write.h"
#include "platform/queue_fs.h"

namespace vx {

// The root has no parent to look it up in, so it is read from its own descriptor and gets an empty
// name. Any other path is looked up in its parent folder, where a link in last place is described
// itself and not its target.
FsStatus QueueFs::Inspect(std::string_view rel, FolderEntry* entry) const {
  const char* what = "inspect";
  struct stat st;
  if (IsRootPath(rel)) {
    if (::fstat(root_.get(), &st) != 0) return Failure(errno, what, rel);
    *entry = {"",
              EntryType::kFolder,
              static_cast<std::uint64_t>(st.st_size),
              FileTime(st.st_mtim),
              FileTime(st.st_ctim),
              st.st_uid,
              st.st_mode & 07777};
    return {};
  }
  OwnedFd dir;
  std::string leaf;
  // O_PATH is enough for fstatat on the folder and needs no read permission on it.
  FsStatus status = OpenParent(what, rel, O_PATH, &dir, &leaf);
  if (!status.ok()) return status;
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failure(errno, what, rel);
  }
  const EntryType type = S_ISREG(st.st_mode)   ? EntryType::kFile
                         : S_ISDIR(st.st_mode) ? EntryType::kFolder
                         : S_ISLNK(st.st_mode) ? EntryType::kLink
                                               : EntryType::kOther;
  *entry = {leaf,
            type,
            static_cast<std::uint64_t>(st.st_size),
            FileTime(st.st_mtim),
            FileTime(st.st_ctim),
            st.st_uid,
            st.st_mode & 07777};
  return {};
}

// An existing file is emptied and reused, since there is no O_EXCL; mode, less the umask, counts
// only when the file is new. Whatever *fd held before is given up, also when the open fails.
FsStatus QueueFs::CreateFile(std::string_view rel, mode_t mode, OwnedFd* fd) {
  const char* what = "create";
  if (IsRootPath(rel) || !IsPlainRelativePath(rel)) {
    return Failure(EINVAL, what, rel, "not a name below the queue root");
  }
  fd->reset(OpenBeneath(root_.get(), rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  if (!*fd) return Failure(errno, what, rel);
  return {};
}

// The error number comes from the return value of WriteAllToFd, not from errno. Nothing is made
// durable here: that takes StartFileSync on the same descriptor.
FsStatus QueueFs::WriteToFile(int fd, std::string_view rel, std::string_view bytes) {
  if (int err = WriteAllToFd(fd, bytes); err != 0) return Failure(err, "write", rel);
  return {};
}

// The descriptor is borrowed, so the caller keeps it open until the future is ready. The sync's
// failure is seen only through the future's result.
std::future<FsStatus> QueueFs::StartFileSync(int fd, std::string_view rel) {
  // The thread touches nothing but the descriptor and its own copies.
  auto sync = [this, fd, rel = std::string(rel)]() -> FsStatus {
    if (::fsync(fd) != 0) return Failure(errno, "sync", rel);
    return {};
  };
  try {
    return std::async(std::launch::async, sync);
  } catch (const std::system_error&) {
    // With launch::async, std::async throws when no thread can be started. The deferred form then
    // runs the fsync inside the caller's get() or wait(), so the sync is late but not lost as long
    // as the future is asked.
    return std::async(std::launch::deferred, sync);
  }
}

FsStatus QueueFs::CloseFile(OwnedFd fd, std::string_view rel) {
  // Released before the close, so that the destructor of fd cannot close the same number again
  // after another thread has been given it.
  if (::close(fd.release()) != 0) return Failure(errno, "close", rel);
  return {};
}

FsStatus QueueFs::SyncFolder(std::string_view rel) {
  const char* what = "sync folder";
  if (!IsPlainRelativePath(rel)) {
    return Failure(EINVAL, what, rel, "not a path below the queue root");
  }
  // Opened for reading because fsync refuses an O_PATH descriptor. Syncing the folder makes the
  // names in it last, which the fsync of a file does not promise.
  OwnedFd dir(OpenBeneath(root_.get(), rel, O_RDONLY | O_DIRECTORY));
  if (!dir) return Failure(errno, what, rel);
  if (::fsync(dir.get()) != 0) return Failure(errno, what, rel);
  return {};
}

// An existing to_rel is never replaced: linkat fails with EEXIST. The new name lasts through a
// crash only once its folder is synced.
FsStatus QueueFs::Link(std::string_view from_rel, std::string_view to_rel) {
  OwnedFd from_dir, to_dir;
  std::string from_leaf, to_leaf;
  FsStatus status = OpenParent("link", from_rel, O_PATH, &from_dir, &from_leaf);
  if (!status.ok()) return status;
  status = OpenParent("link to", to_rel, O_PATH, &to_dir, &to_leaf);
  if (!status.ok()) return status;
  // Without AT_SYMLINK_FOLLOW a link at from_rel is linked itself, never
  // the file it points at.
  if (::linkat(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str(), 0) != 0) {
    return Failure(errno, "link", from_rel);
  }
  return {};
}

FsStatus QueueFs::OpenOwnFile(std::string_view rel, OwnedFd* fd) const {
  const char* what = "read";
  if (IsRootPath(rel) || !IsPlainRelativePath(rel)) {
    return Failure(EINVAL, what, rel, "not a name below the queue root");
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. The type is then checked on the open
  // descriptor, so what was checked is what gets read.
  OwnedFd file(OpenBeneath(root_.get(), rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file) return Failure(errno, what, rel);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Failure(errno, what, rel);
  if (!S_ISREG(st.st_mode)) return Failure(EINVAL, what, rel, "not a regular file");
  *fd = std::move(file);
  return {};
}

FsStatus QueueFs::ReadOwnFile(std::string_view rel, std::string* bytes) const {
  const char* what = "read";
  OwnedFd file;
  if (FsStatus s = OpenOwnFile(rel, &file); !s.ok()) return s;
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Failure(errno, what, rel);
  bytes->clear();
  // The size is only a hint that saves reallocations. The loop reads until read returns 0, so a
  // file that grew meanwhile is still taken up to its end. After a failed read *bytes keeps the
  // part read so far.
  bytes->reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failure(errno, what, rel);
    }
    if (got == 0) return {};
    bytes->append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace vx
