/*
 * Does the file work below one queue root, resolving names from a descriptor held on that root
 * rather than from its path. Open screens the root and builds the object, and must succeed before
 * the other operations are used. They check the relative path, open the target or its parent
 * folder beneath a descriptor, act there, and pass errors to Failure, which makes the status text.
 * Files are replaced through a temporary neighbour renamed over the final name, while opened files
 * must be regular with a single link. While batch_ is set, synced replaces, appends, new folders
 * and renames are noted in it for a later sync.
 */
#include "platform/queue_fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "platform/beneath.h"
#include "platform/fd_write.h"
#include "platform/path.h"

namespace vx {
namespace {

// Why the file behind fd may not be trusted: errno and reason, {0, ""} when
// it is a regular file with a single link.
std::pair<int, const char*> RefusalOf(int fd, struct stat* st) {
  // The empty reason makes Failure fall back to the system's text for the errno. *st is filled
  // here, so callers take size, owner and times from the very file that was checked, without a
  // second stat.
  if (::fstat(fd, st) != 0) return {errno, ""};
  // The type is tested first, because a folder usually has more than one link and would otherwise
  // be reported as a hard-linked file.
  if (!S_ISREG(st->st_mode)) return {EINVAL, "not a regular file"};
  // Exactly one link is required: a file with a second name elsewhere is refused, and so is one
  // unlinked since it was opened, whose count is 0.
  if (st->st_nlink != 1) return {EMLINK, "hard-linked file"};
  return {0, ""};
}

// Reads fd from its start to its end into *bytes, leaving the descriptor
// where it stands; 0, EFBIG once more than max_bytes came, or the errno of
// the failed read.
int ReadToEnd(int fd, std::uint64_t max_bytes, std::string* bytes) {
  char buffer[65536];
  off_t from = 0;
  for (;;) {
    // pread takes its own offset, so the descriptor's position neither matters nor moves. After
    // EINTR the same offset is read again, as from only advances by bytes received.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    from += n;
    bytes->append(buffer, static_cast<std::size_t>(n));
    // Tested after the append, so the string can pass the limit by up to one buffer before it is
    // emptied. Exactly max_bytes is accepted: with a limit of 100, 100 bytes pass and 101 give
    // EFBIG.
    if (bytes->size() > max_bytes) {
      bytes->clear();
      return EFBIG;
    }
  }
}

// A temporary name for a file being written. The leading "." keeps the input
// scan from taking it; the pid and the counter keep writers apart.
// The system's own folders; a queue root there would have its rights
// rewritten by the folder check.
constexpr std::string_view kSystemFolders[] = {
    "/",        "/bin",       "/boot",      "/dev",      "/etc",       "/home", "/lib",
    "/lib32",   "/lib64",     "/libx32",    "/media",    "/mnt",       "/opt",  "/proc",
    "/root",    "/run",       "/sbin",      "/srv",      "/sys",       "/tmp",  "/usr",
    "/usr/bin", "/usr/lib",   "/usr/local", "/usr/sbin", "/usr/share", "/var",  "/var/lib",
    "/var/log", "/var/spool", "/var/tmp"};

// System folders whose whole subtree is the system's own.
constexpr std::string_view kSystemTrees[] = {"/etc", "/usr",  "/bin", "/sbin", "/lib", "/boot",
                                             "/dev", "/proc", "/sys", "/run",  "/root"};

// True when path (folded, absolute) lies in one of the system's own trees,
// starts with "/lib" ("/lib32", "/lib64", "/libx32" alike) or is a user's
// home folder (a direct child of /home).
bool InSystemTree(std::string_view path) {
  // Only paths strictly below a tree match here; the folder itself is caught by kSystemFolders.
  // The "/" test keeps whole names apart: "/etc/x" matches "/etc", while "/etcetera" does not.
  for (std::string_view tree : kSystemTrees) {
    if (path.starts_with(tree) && path.size() > tree.size() && path[tree.size()] == '/')
      return true;
  }
  // The first name need only begin with "lib", and something must follow it: in "/lib64/x" the
  // slash is at 6 and 7 is below the length 8, so it matches. "/lib64" alone has no second slash
  // and is left to kSystemFolders.
  if (path.starts_with("/lib")) {
    const std::size_t slash = path.find('/', 1);
    if (slash != std::string_view::npos && slash + 1 < path.size()) return true;
  }
  constexpr std::string_view kHome = "/home/";
  // "/home/ann" matches because no slash follows the user's name; "/home/ann/queue" has one and is
  // allowed. "/home" itself is in kSystemFolders.
  return path.starts_with(kHome) && path.size() > kHome.size() &&
         path.find('/', kHome.size()) == std::string_view::npos;
}

// path made absolute (against the working folder) with "." and ".." folded
// away and without doubled or trailing "/".
std::string FoldPath(std::string_view path) {
  std::string whole;
  if (path.empty() || path.front() != '/') {
    // With a null buffer getcwd allocates the result with malloc, hence the free deleter. If the
    // working folder cannot be found, whole stays empty and the path is folded as if it began at
    // "/".
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd) whole = cwd.get();
  }
  whole += '/';
  whole += path;
  std::string folded;
  std::size_t start = 0;
  while (start < whole.size()) {
    // find gives npos, the largest value, when no slash is left; min turns that into the end of
    // the string, so the last name is handled like the others.
    std::size_t end = std::min(whole.find('/', start), whole.size());
    std::string_view name = std::string_view(whole).substr(start, end - start);
    if (name == "..") {
      // folded is either empty or begins with "/", so rfind finds a slash: "/var/lib" is cut at 4
      // to "/var". At the top ".." changes nothing, as in the kernel.
      folded.resize(folded.empty() ? 0 : folded.rfind('/'));
    } else if (!name.empty() && name != ".") {
      folded += '/';
      folded += name;
    }
    start = end + 1;
  }
  return folded.empty() ? "/" : folded;
}

// The path with every link resolved, when it exists.
std::optional<std::string> RealPath(const std::string& path) {
  // realpath allocates its result too. It fails for a path that does not exist yet, and callers
  // then have only the folded form to judge.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::string EscapeForLog(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(name.size());
  for (char c : name) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass
    // for a control character. Bytes from 0x80 up are copied as they are.
    auto byte = static_cast<unsigned char>(c);
    // The backslash is doubled so that a name really holding the text \x0A cannot be mistaken for
    // an escaped newline.
    if (byte == '\\') {
      escaped += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      escaped += "\\x";
      // High half first: a newline, 0x0A, gives 0 and then A, so it is written \x0A and cannot
      // start a new log line.
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

bool IsForbiddenQueueRoot(std::string_view path) {
  // False here does not mean usable: Open refuses an empty path or one with a NUL byte itself,
  // before it asks this function.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  // Both forms are judged because they can differ: folding drops ".." by text alone, while
  // realpath follows links first. A harmless-looking link into a system folder shows only in the
  // second.
  std::string folded = FoldPath(path);
  std::optional<std::string> real = RealPath(std::string(path));
  if (InSystemTree(folded) || (real && InSystemTree(*real))) return true;
  for (std::string_view system : kSystemFolders) {
    // These folders are matched exactly, so "/srv" is refused while "/srv/queue" passes.
    if (folded == system || real == system) return true;
    std::optional<std::string> system_real = RealPath(std::string(system));
    // A system folder may itself be a link, so its resolved form is compared as well. The test of
    // system_real must come first: two empty optionals compare equal, and a path that does not
    // exist would then match a system folder that does not exist.
    if (system_real && (folded == *system_real || real == system_real)) return true;
  }
  return false;
}

// The atomic counter cannot be moved, so its value is copied. A moved-from optional still holds a
// value, so exchange is used to leave the source with no batch of its own.
QueueFs::QueueFs(QueueFs&& other) noexcept
    : root_path_(std::move(other.root_path_)),
      root_(std::move(other.root_)),
      root_dev_(other.root_dev_),
      temp_count_(other.temp_count_.load()),
      batch_(std::exchange(other.batch_, std::nullopt)) {}

QueueFs& QueueFs::operator=(QueueFs&& other) noexcept {
  root_path_ = std::move(other.root_path_);
  root_ = std::move(other.root_);
  root_dev_ = other.root_dev_;
  temp_count_ = other.temp_count_.load();
  // As in the constructor, a plain move would leave other still appearing to be in a batch.
  batch_ = std::exchange(other.batch_, std::nullopt);
  return *this;
}

FsStatus QueueFs::Open(std::string_view root_path, QueueFs* fs) {
  // Everything is built in a local object and moved out at the end, so *fs stays as it was on any
  // failure. root_path_ is set first because Failure puts it in the message.
  QueueFs opened;
  opened.root_path_ = std::string(root_path);
  // A trailing "/" would make the kernel follow a symlinked root.
  while (opened.root_path_.size() > 1 && opened.root_path_.back() == '/') {
    // The loop stops at one character, so "/" stays "/" and is refused below as the file-system
    // root.
    opened.root_path_.pop_back();
  }
  const std::string& path = opened.root_path_;
  const char* what = "open queue root";
  if (path.empty() || path.find('\0') != std::string::npos) {
    return opened.Failure(EINVAL, what, "", "not a folder path");
  }
  if (IsForbiddenQueueRoot(path)) {
    return opened.Failure(EPERM, what, "", "the file-system root or a system folder");
  }
  // O_PATH gives a descriptor that serves as a starting point for lookups without opening the
  // folder for reading. O_NOFOLLOW applies to the last name only; links in earlier parts of the
  // path are followed.
  opened.root_.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.root_) return opened.Failure(errno, what, "");
  struct stat st;
  if (::fstat(opened.root_.get(), &st) != 0) return opened.Failure(errno, what, "");
  if (!S_ISDIR(st.st_mode)) return opened.Failure(ENOTDIR, what, "");
  opened.root_dev_ = st.st_dev;
  *fs = std::move(opened);
  return {};
}

FsStatus QueueFs::Failure(int error, std::string_view what, std::string_view rel,
                          std::string_view why) const {
  // Callers pass errno as an argument, so it is read before the allocations here can change it.
  // The result reads like: open folder "/q/in": No such file or directory.
  std::string message(what);
  // Only the path is escaped. A caller that puts a file name into why must escape it itself, as
  // RenameWith does.
  message += " \"" + EscapeForLog(JoinPath(root_path_, IsRootPath(rel) ? "" : rel)) + "\": ";
  message += why.empty() ? std::string(::strerrordesc_np(error)) : std::string(why);
  return {error, std::move(message)};
}

FsStatus QueueFs::OpenParent(std::string_view what, std::string_view rel, int flags, OwnedFd* dir,
                             std::string* leaf) const {
  // The root has no parent beneath the descriptor and no leaf to act on, so it is refused along
  // with malformed paths.
  if (IsRootPath(rel) || !IsPlainRelativePath(rel)) {
    return Failure(EINVAL, what, rel, "not a name below the queue root");
  }
  // "a/b/c" gives the parent "a/b" and the leaf "c"; a lone "c" gives the empty parent, the root
  // itself. The leaf is not looked up here, so it need not exist.
  std::size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  dir->reset(OpenBeneath(root_.get(), parent, flags | O_DIRECTORY));
  if (!*dir) return Failure(errno, what, rel);
  *leaf = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  return {};
}

FsStatus QueueFs::OpenFolder(std::string_view rel, OwnedFd* fd) const {
  if (!IsPlainRelativePath(rel)) {
    return Failure(EINVAL, "open folder", rel, "not a path below the queue root");
  }
  // O_RDONLY rather than O_PATH, so that the caller can list the folder through the descriptor.
  fd->reset(OpenBeneath(root_.get(), rel, O_RDONLY | O_DIRECTORY));
  if (!*fd) return Failure(errno, "open folder", rel);
  return {};
}

FsStatus QueueFs::MakeFolder(std::string_view rel, mode_t mode) {
  OwnedFd dir;
  std::string leaf;
  FsStatus status = OpenParent("make folder", rel, O_PATH, &dir, &leaf);
  if (!status.ok()) return status;
  // A name already taken fails with EEXIST, even when a folder holds it; MakeFolders is the one
  // that accepts existing folders. The process's umask still reduces mode.
  if (::mkdirat(dir.get(), leaf.c_str(), mode) != 0) return Failure(errno, "make folder", rel);
  if (batch_) {
    // Two things are new to the disk, the entry in the parent and the folder itself, so both are
    // noted.
    NoteParent(rel);
    batch_->folders.emplace(rel);
  }
  return {};
}

FsStatus QueueFs::MakeFolders(std::string_view rel, mode_t mode) {
  const char* what = "make folders";
  if (!IsPlainRelativePath(rel)) {
    return Failure(EINVAL, what, rel, "not a path below the queue root");
  }
  // Opened even when rel is the root, so that call succeeds only if the root can be reached.
  OwnedFd dir(OpenBeneath(root_.get(), "", O_PATH | O_DIRECTORY));
  if (!dir) return Failure(errno, what, "");
  if (IsRootPath(rel)) return {};
  std::size_t start = 0;
  for (;;) {
    // One level per turn, with dir holding the folder reached so far. For "a/b" the first turn has
    // name "a" and prefix "a", the second name "b" and prefix "a/b"; names go to the kernel,
    // prefixes to messages and the batch.
    std::size_t end = rel.find('/', start);
    std::string name(rel.substr(start, end == std::string_view::npos ? end : end - start));
    std::string_view prefix = rel.substr(0, end);
    // mode is given only to folders made here; existing ones keep their rights. If a deeper level
    // fails, the levels already made stay.
    if (::mkdirat(dir.get(), name.c_str(), mode) == 0) {
      if (batch_) {
        NoteParent(prefix);
        batch_->folders.emplace(prefix);
      }
    } else if (errno != EEXIST) {
      // EEXIST passes, so repeated calls and two makers at once both succeed; the open below
      // decides whether the existing thing will do.
      return Failure(errno, what, prefix);
    }
    // Whatever holds the name now must be a folder reached without a link.
    dir.reset(OpenBeneath(dir.get(), name, O_PATH | O_DIRECTORY));
    if (!dir) return Failure(errno, what, prefix);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

bool QueueFs::FolderExists(std::string_view rel) const {
  if (!IsPlainRelativePath(rel)) return false;
  // Any failure counts as absent, a folder that may not be reached included.
  OwnedFd dir(OpenBeneath(root_.get(), rel, O_PATH | O_DIRECTORY));
  return static_cast<bool>(dir);
}

bool QueueFs::FileExists(std::string_view rel) const {
  OwnedFd dir;
  std::string leaf;
  if (!OpenParent("", rel, O_PATH, &dir, &leaf).ok()) return false;
  struct stat st;
  // The name itself is examined, so a symbolic link gives false even when it leads to a regular
  // file.
  return ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::string QueueFs::TempName() const {
  // Process 812 at count 3 gives ".vxtmp-812-3". The counter belongs to one object, so two objects
  // in a process can reach the same name; the exclusive create in WriteTemp settles that.
  return ".vxtmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_count_++);
}

FsStatus QueueFs::WriteTemp(int dir, std::string_view rel, std::string_view bytes, mode_t mode,
                            const BeforeRename& before_rename, bool sync, std::string* temp_name,
                            OwnedFd* kept) const {
  const char* what = "replace";
  OwnedFd file;
  // A stale name left by a crashed writer only costs another try.
  for (int attempt = 0; !file; ++attempt) {
    *temp_name = TempName();
    // O_EXCL makes the create fail on anything that already has the name, a link included, so no
    // existing file is ever opened or overwritten.
    file.reset(::openat(dir, temp_name->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // Only a taken name is retried, for 101 tries at most (attempts 0 to 100); any other error
    // ends at once.
    if (!file && (errno != EEXIST || attempt == 100)) return Failure(errno, what, rel);
  }
  FsStatus status;
  // Each branch runs only if those before it succeeded. before_rename sees the complete file while
  // it still has its temporary name, and ahead of the fsync. With kept set, the file is handed
  // over open and unsynced, and syncing it falls to the caller.
  if (int err = WriteAllToFd(file.get(), bytes); err != 0) {
    status = Failure(err, what, rel);
  } else if (before_rename && !(status = before_rename(file.get())).ok()) {
    // The caller's status says what failed.
  } else if (kept != nullptr) {
    *kept = std::move(file);
  } else if (sync && ::fsync(file.get()) != 0) {
    status = Failure(errno, what, rel);
  } else if (::close(file.release()) != 0) {
    // close can report a late write error, so its result counts. release gives up ownership first,
    // so the destructor does not close the number again.
    status = Failure(errno, what, rel);
  }
  // Runs after the status is made, so unlink cannot disturb the reported errno. On success the
  // temporary file stays, and the caller must rename or remove it.
  if (!status.ok()) ::unlinkat(dir, temp_name->c_str(), 0);
  return status;
}

FsStatus QueueFs::ReplaceFile(std::string_view rel, std::string_view bytes, mode_t mode,
                              const BeforeRename& before_rename) {
  return Replace(rel, bytes, mode, before_rename, true);
}

FsStatus QueueFs::ReplaceFileUnsynced(std::string_view rel, std::string_view bytes, mode_t mode) {
  // Readers still find either the old or the new content whole, but nothing is forced to disk, so
  // a crash soon after can lose the new one.
  return Replace(rel, bytes, mode, {}, false);
}

FsStatus QueueFs::Replace(std::string_view rel, std::string_view bytes, mode_t mode,
                          const BeforeRename& before_rename, bool sync) {
  const char* what = "replace";
  OwnedFd dir;
  std::string leaf;
  // A readable descriptor, not O_PATH: the folder is synced through it.
  FsStatus status = OpenParent(what, rel, O_RDONLY, &dir, &leaf);
  if (!status.ok()) return status;
  // In a batch the file stays open until the batch syncs it.
  const bool batched = sync && batch_;
  std::string temp;
  OwnedFd written;
  // The file is synced here only for a synced replace outside a batch. It must reach the disk
  // before the rename, or a crash could leave the final name on incomplete data.
  status = WriteTemp(dir.get(), rel, bytes, mode, before_rename, sync && !batched, &temp,
                     batched ? &written : nullptr);
  if (!status.ok()) return status;
  // Both names are in one folder, so the rename replaces the old file in a single step.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), leaf.c_str()) != 0) {
    // Saved because the unlink that follows may overwrite errno.
    int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Failure(err, what, rel);
  }
  if (batched) {
    NoteFile(rel, std::move(written));
  } else if (sync && ::fsync(dir.get()) != 0) {
    // The folder sync makes the new name itself durable. When it fails, the new content already
    // stands under rel although an error is returned.
    return Failure(errno, what, rel);
  }
  return {};
}

FsStatus QueueFs::AppendFile(std::string_view rel, std::string_view bytes, mode_t create_mode) {
  const char* what = "append to";
  if (IsRootPath(rel) || !IsPlainRelativePath(rel)) {
    return Failure(EINVAL, what, rel, "not a name below the queue root");
  }
  // O_NONBLOCK: a FIFO planted under the name fails at once instead of
  // waiting for a reader.
  OwnedFd file(OpenBeneath(root_.get(), rel,
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                           create_mode));
  if (!file) return Failure(errno, what, rel);
  struct stat st;
  // Checked on the open descriptor and before the first write, so a refused file is left
  // unaltered. This also catches a FIFO that does have a reader and therefore opened.
  if (auto [err, why] = RefusalOf(file.get(), &st); err != 0) return Failure(err, what, rel, why);
  // A failed write may leave part of the bytes at the end of the file; they are not taken back.
  if (int err = WriteAllToFd(file.get(), bytes); err != 0) return Failure(err, what, rel);
  // Outside a batch the append is not synced; the descriptor is simply closed on return.
  if (batch_) NoteFile(rel, std::move(file));
  return {};
}

FsStatus QueueFs::OpenPlainFile(std::string_view what, std::string_view rel, int flags, OwnedFd* fd,
                                struct stat* st) const {
  if (IsRootPath(rel) || !IsPlainRelativePath(rel)) {
    return Failure(EINVAL, what, rel, "not a name below the queue root");
  }
  // O_NONBLOCK: a FIFO planted under the name is opened at once, then refused.
  OwnedFd file(OpenBeneath(root_.get(), rel, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file) return Failure(errno, what, rel);
  // *fd is set only after this check, so a refused file never reaches the caller.
  if (auto [err, why] = RefusalOf(file.get(), st); err != 0) return Failure(err, what, rel, why);
  *fd = std::move(file);
  return {};
}

FsStatus QueueFs::OpenInputFile(std::string_view rel, std::uint64_t max_bytes, OwnedFd* fd,
                                InputFileInfo* info) const {
  const char* what = "read";
  OwnedFd file;
  struct stat st;
  if (FsStatus status = OpenPlainFile(what, rel, O_RDONLY, &file, &st); !status.ok()) {
    return status;
  }
  // A size equal to the limit passes. This is the size at opening; a caller that reads the
  // descriptor must allow for growth, as ReadFile does.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return Failure(EFBIG, what, rel, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  info->owner = st.st_uid;
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->mtime = FileTime(st.st_mtim);
  info->changed = FileTime(st.st_ctim);
  *fd = std::move(file);
  return {};
}

FsStatus QueueFs::ReadFile(std::string_view rel, std::uint64_t max_bytes, std::string* bytes,
                           InputFileInfo* info) const {
  OwnedFd file;
  FsStatus status = OpenInputFile(rel, max_bytes, &file, info);
  if (!status.ok()) return status;
  bytes->clear();
  // The size has already been held to max_bytes by OpenInputFile, so a huge file cannot cause a
  // huge reservation.
  bytes->reserve(info->size);
  const int err = ReadToEnd(file.get(), max_bytes, bytes);
  // With a limit of 100, a file of 90 bytes at opening that grows to 120 during the read ends
  // here. Growth within the limit is accepted, so *bytes may be longer than info->size.
  if (err == EFBIG) {
    return Failure(EFBIG, "read", rel, "grew past " + std::to_string(max_bytes) + " bytes");
  }
  if (err != 0) return Failure(err, "read", rel);
  return {};
}

FsStatus QueueFs::OpenLockedFile(std::string_view rel, OwnedFd* fd) const {
  OwnedFd file;
  struct stat st;
  if (FsStatus status = OpenPlainFile("open", rel, O_RDWR, &file, &st); !status.ok()) {
    return status;
  }
  // LOCK_NB fails at once when another holder has the lock. The lock lives with the open file, so
  // the caller keeps it by keeping *fd open, and it binds only those who also use flock.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return Failure(errno, "lock", rel);
  *fd = std::move(file);
  return {};
}

FsStatus QueueFs::ReadOpenFile(int fd, std::string_view rel, std::string* bytes) const {
  bytes->clear();
  // The largest possible limit means no size check in effect. Reading starts at byte 0 whatever
  // the descriptor's position; rel serves only the message.
  const int err = ReadToEnd(fd, std::numeric_limits<std::uint64_t>::max(), bytes);
  if (err != 0) return Failure(err, "read", rel);
  return {};
}

FsStatus QueueFs::CheckLeafName(std::string_view what, std::string_view dir_rel,
                                std::string_view name) const {
  // A plain path may still have several parts, so the slash is tested separately: "a" passes,
  // "a/b" does not.
  if (IsRootPath(name) || !IsPlainRelativePath(name) || name.find('/') != std::string_view::npos) {
    return Failure(EINVAL, what, JoinPath(dir_rel, name), "not one name below a folder");
  }
  return {};
}

FsStatus QueueFs::OpenFolderAt(int dir, std::string_view dir_rel, std::string_view name,
                               OwnedFd* fd) const {
  const char* what = "open folder";
  if (FsStatus refused = CheckLeafName(what, dir_rel, name); !refused.ok()) return refused;
  // The lookup starts at dir, not at the root. dir_rel is used only for messages, so the caller
  // must pass the path that dir was opened by.
  fd->reset(OpenBeneath(dir, name, O_RDONLY | O_DIRECTORY));
  if (!*fd) return Failure(errno, what, JoinPath(dir_rel, name));
  return {};
}

FsStatus QueueFs::ReadFileAt(int dir, std::string_view dir_rel, std::string_view name,
                             std::uint64_t max_bytes, std::string* bytes) const {
  const char* what = "read";
  if (FsStatus refused = CheckLeafName(what, dir_rel, name); !refused.ok()) return refused;
  const std::string rel = JoinPath(dir_rel, name);
  OwnedFd file(OpenBeneath(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file) return Failure(errno, what, rel);
  struct stat st;
  if (auto [err, why] = RefusalOf(file.get(), &st); err != 0) return Failure(err, what, rel, why);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return Failure(EFBIG, what, rel, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  // Read up to the size fstat gave, without a last read that finds the end.
  bytes->assign(static_cast<std::size_t>(st.st_size), '\0');
  // read may give fewer bytes than asked, so the loop goes on until the buffer is full or the file
  // ends. Bytes added after the fstat are not read.
  std::size_t have = 0;
  while (have < bytes->size()) {
    const ssize_t n = ::read(file.get(), bytes->data() + have, bytes->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(errno, what, rel);
    if (n == 0) break;  // cut short meanwhile
    have += static_cast<std::size_t>(n);
  }
  // Drops the zero filling that was never overwritten: a file of 10 bytes cut to 6 during the read
  // leaves have at 6, and the string is shortened to that.
  bytes->resize(have);
  return {};
}

FsStatus QueueFs::Remove(std::string_view rel) {
  OwnedFd dir;
  std::string leaf;
  FsStatus status = OpenParent("delete", rel, O_PATH, &dir, &leaf);
  if (!status.ok()) return status;
  // Without AT_REMOVEDIR a folder is refused, and a symbolic link is removed itself, not its
  // target. A missing name is an error, not a success.
  if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0) return Failure(errno, "delete", rel);
  return {};
}

FsStatus QueueFs::RemoveFolder(std::string_view rel) {
  OwnedFd dir;
  std::string leaf;
  FsStatus status = OpenParent("remove folder", rel, O_PATH, &dir, &leaf);
  if (!status.ok()) return status;
  // The kernel removes only an empty folder; one with anything left in it fails and stays whole.
  if (::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
    return Failure(errno, "remove folder", rel);
  }
  return {};
}

FsStatus QueueFs::Rename(std::string_view from_rel, std::string_view to_rel) {
  // With no flags an existing file at to_rel is replaced.
  return RenameWith(from_rel, to_rel, 0);
}

FsStatus QueueFs::RenameNoReplace(std::string_view from_rel, std::string_view to_rel) {
  // The kernel tests and renames in one step, so a target that appears at the last moment gives
  // EEXIST instead of being overwritten.
  return RenameWith(from_rel, to_rel, RENAME_NOREPLACE);
}

FsStatus QueueFs::RenameWith(std::string_view from_rel, std::string_view to_rel, unsigned flags) {
  OwnedFd from_dir, to_dir;
  std::string from_leaf, to_leaf;
  FsStatus status = OpenParent("rename", from_rel, O_PATH, &from_dir, &from_leaf);
  if (!status.ok()) return status;
  status = OpenParent("rename to", to_rel, O_PATH, &to_dir, &to_leaf);
  if (!status.ok()) return status;
  if (::renameat2(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str(), flags) != 0) {
    // Saved before the strings below are built, since their allocations may change errno. Passing
    // why replaces the system's text, so it is put back in front: File exists (to "out/a").
    int err = errno;
    return Failure(err, "rename", from_rel,
                   std::string(::strerrordesc_np(err)) + " (to \"" + EscapeForLog(to_rel) + "\")");
  }
  if (batch_) {
    // A rename changes two folders, losing an entry in one and gaining it in the other, so both
    // are noted.
    NoteParent(from_rel);
    NoteParent(to_rel);
  }
  return {};
}

}  // namespace vx
