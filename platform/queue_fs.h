// Confined file access under the queue root. The server runs as root and
// writes into folders where task accounts have full control, so a user who
// plants a symlink or a hard link there must not be able to redirect what the
// server reads, writes or deletes. The root is opened once; every path below
// it is resolved beneath that descriptor with links refused by the kernel
// (openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS, RESOLVE_NO_MAGICLINKS).
//
// Paths are relative to the root with "/" between names; "" and "." name the
// root itself. Absolute paths, "." or ".." inside a path and empty names
// ("a//b", "a/") are refused before the kernel sees them. Modes given for new
// files and folders are those of open(2) and mkdir(2): the umask or the
// folder's default ACL still applies.
//
// Every operation returns an FsStatus. Beside the errno of the failing call,
// these errnos mean a refusal: EINVAL a malformed path or a file that is not
// a regular file, ELOOP a symlink on the path, EMLINK a hard-linked file,
// EFBIG a file over the size cap, EXDEV a folder on another device.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/owned_fd.h"

namespace vx {

// The outcome of a file operation.
struct FsStatus {
  int error = 0;        // errno of the failure; 0 on success
  std::string message;  // what failed, on which path (escaped) and why; empty on success
  bool ok() const { return error == 0; }
};

// What an input file's descriptor showed when it was taken.
struct InputFileInfo {
  uid_t owner = 0;  // st_uid, the account that wrote the file
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  // The last change of content, owner, mode or name (st_ctim): unlike the
  // modification time, no writer can set it back or ahead.
  std::chrono::system_clock::time_point changed;
};

// What a folder entry is, judged without following links.
enum class EntryType { kFile, kFolder, kLink, kOther };

// One entry of a folder listing.
struct FolderEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  std::chrono::system_clock::time_point changed;  // st_ctim, as InputFileInfo
  uid_t owner = 0;
  mode_t mode = 0;  // the permission bits (st_mode & 07777)
};

// One entry of a listing of names alone.
struct FolderName {
  std::string name;
  EntryType type = EntryType::kOther;  // judged without following links
};

// Called with the finished temporary file before it takes the final name,
// to set its ACL or owner on the descriptor; a failure leaves the old file.
using BeforeRename = std::function<FsStatus(int fd)>;

class QueueFs {
 public:
  // A closed QueueFs: every operation fails with EBADF.
  QueueFs() = default;
  virtual ~QueueFs() = default;
  QueueFs(QueueFs&& other) noexcept;
  QueueFs& operator=(QueueFs&& other) noexcept;

  // Opens root_path as the queue root. Refuses a root that is a symlink or
  // no folder (ENOTDIR), and a system folder (EPERM, see IsForbiddenQueueRoot).
  static FsStatus Open(std::string_view root_path, QueueFs* fs);

  // The root as given to Open, without trailing "/".
  const std::string& root_path() const { return root_path_; }
  // The root's O_PATH descriptor; -1 when closed.
  int root_fd() const { return root_.get(); }

  // Opens a folder for reading (O_RDONLY|O_DIRECTORY), e.g. to set its ACL
  // on the descriptor; a link as the last name fails with ELOOP.
  virtual FsStatus OpenFolder(std::string_view rel, OwnedFd* fd) const;
  // Creates one folder whose parent exists; EEXIST when the name is taken.
  // Unsynced, except that a sync batch syncs the folder and its parent.
  virtual FsStatus MakeFolder(std::string_view rel, mode_t mode);
  // Creates every missing folder of rel; existing folders are fine. A sync
  // batch syncs each folder made and its parent.
  virtual FsStatus MakeFolders(std::string_view rel, mode_t mode);
  // True when rel is a folder reached without links.
  virtual bool FolderExists(std::string_view rel) const;
  // True when rel names exactly (no wildcards) a regular file, not a link.
  virtual bool FileExists(std::string_view rel) const;

  // Writes bytes to a new temporary file beside rel, syncs it and renames it
  // over rel, then syncs the folder: readers see the old or the new file
  // whole, and a link planted at rel is replaced, never followed. In a sync
  // batch the file and its folder are synced at the batch's commit.
  virtual FsStatus ReplaceFile(std::string_view rel, std::string_view bytes, mode_t mode,
                               const BeforeRename& before_rename = {});
  // ReplaceFile without its syncs, for a file that is only shown and is
  // rewritten often: readers still see the old or the new file whole, but
  // after a crash of the system the file may be old, empty or missing.
  virtual FsStatus ReplaceFileUnsynced(std::string_view rel, std::string_view bytes, mode_t mode);
  // Appends bytes to rel, creating it with create_mode when missing. Refuses
  // (writing nothing) a link, and anything but a regular file with one link.
  // Unsynced, except that a sync batch syncs the file and its folder.
  virtual FsStatus AppendFile(std::string_view rel, std::string_view bytes, mode_t create_mode);

  // Opens a file that a client wrote, for reading. Refuses, without
  // blocking, a link, a FIFO or other non-regular file, a hard-linked file
  // and a file over max_bytes.
  virtual FsStatus OpenInputFile(std::string_view rel, std::uint64_t max_bytes, OwnedFd* fd,
                                 InputFileInfo* info) const;
  // OpenInputFile, then the whole file into *bytes (EFBIG when it grew past
  // max_bytes meanwhile).
  virtual FsStatus ReadFile(std::string_view rel, std::uint64_t max_bytes, std::string* bytes,
                            InputFileInfo* info) const;

  // Opens the existing file rel for reading and writing and locks it
  // exclusively, without waiting (EWOULDBLOCK when another holds it).
  // Refuses a link, anything but a regular file and a hard-linked file.
  virtual FsStatus OpenLockedFile(std::string_view rel, OwnedFd* fd) const;
  // The whole of the file rel open as fd, read from its start wherever the
  // descriptor stands.
  virtual FsStatus ReadOpenFile(int fd, std::string_view rel, std::string* bytes) const;

  // Deletes a file or a link (the link itself); folders fail with EISDIR.
  virtual FsStatus Remove(std::string_view rel);
  // Deletes an empty folder.
  virtual FsStatus RemoveFolder(std::string_view rel);
  // Deletes a folder and everything in it. Links inside are deleted, never
  // followed; folders on another device are left (EXDEV). Goes on past
  // failures and returns the first.
  virtual FsStatus RemoveTree(std::string_view rel);
  // Renames within the root, replacing a file at to_rel. Unsynced, except
  // that a sync batch syncs both folders.
  virtual FsStatus Rename(std::string_view from_rel, std::string_view to_rel);
  // Renames a file or folder within the root to to_rel, which must be free:
  // EEXIST when anything has that name, however it got there meanwhile.
  // Unsynced, except that a sync batch syncs both folders.
  virtual FsStatus RenameNoReplace(std::string_view from_rel, std::string_view to_rel);

  // Group commit, for a caller whose own later commit point (the queue
  // database save after an input scan) is what makes a run of writes count:
  // from BeginSyncBatch to CommitSyncBatch, ReplaceFile, AppendFile,
  // MakeFolder(s) and Rename sync nothing and note the files and folders
  // they changed instead. Every other write (the single steps below,
  // ReplaceFileUnsynced) is as outside a batch. Batches do not nest.
  //
  // Opens a sync batch; one already open stays as it is.
  virtual void BeginSyncBatch();
  // Closes the batch: syncs every file noted, then every folder noted, each
  // once. The first failure (a folder gone meanwhile is none); the batch is
  // closed either way. Nothing to do without an open batch.
  virtual FsStatus CommitSyncBatch();
  // True while a sync batch is open.
  bool InSyncBatch() const { return batch_.has_value(); }

  // The entries of a folder, "." and ".." left out, sorted by name bytes.
  virtual FsStatus List(std::string_view rel, std::vector<FolderEntry>* entries) const;

  // The operations on a folder this QueueFs opened, for a caller that walks
  // many folders below the same ones: a name is resolved from the open
  // folder, not from the root again. dir_rel is the path of dir below the
  // root, for messages; name is one plain name. Links are refused as by the
  // other operations.
  //
  // Opens the folder name below dir for reading (O_RDONLY|O_DIRECTORY).
  virtual FsStatus OpenFolderAt(int dir, std::string_view dir_rel, std::string_view name,
                                OwnedFd* fd) const;
  // The names and types of the entries of the open folder dir, "." and
  // ".." left out, sorted by name bytes. dir is read from where it stands
  // (a folder opened for the listing: from its start) to its end. Unlike
  // List, the entries are not inspected one by one.
  virtual FsStatus ListAt(int dir, std::string_view dir_rel,
                          std::vector<FolderName>* entries) const;
  // The file name in dir, as long as it was when opened, when it is a
  // regular file with one link of at most max_bytes; refuses others as
  // OpenInputFile does.
  virtual FsStatus ReadFileAt(int dir, std::string_view dir_rel, std::string_view name,
                              std::uint64_t max_bytes, std::string* bytes) const;
  // The entry at rel, judged without following a link.
  virtual FsStatus Inspect(std::string_view rel, FolderEntry* entry) const;

  // The single steps of a crash-safe write, for a caller that orders them
  // itself across several files (the queue database). Each step is one
  // system call, so a fault wrapper can fail or stop any one of them.
  //
  // Creates rel, or empties the file there, for writing; mode for a new file.
  virtual FsStatus CreateFile(std::string_view rel, mode_t mode, OwnedFd* fd);
  // Writes all of bytes to fd, the file rel opened by CreateFile.
  virtual FsStatus WriteToFile(int fd, std::string_view rel, std::string_view bytes);
  // Starts syncing fd (the file rel) to disk on a helper thread, so that the
  // disk works while the caller goes on; done at get() when no thread can be
  // had. fd must stay open until the result was taken.
  virtual std::future<FsStatus> StartFileSync(int fd, std::string_view rel);
  // Closes fd (the file rel); a failed close can be a lost write.
  virtual FsStatus CloseFile(OwnedFd fd, std::string_view rel);
  // Makes the entries of folder rel (creations, renames, removals) durable.
  virtual FsStatus SyncFolder(std::string_view rel);
  // Gives the file at from_rel the further name to_rel, which must be free:
  // a hard link.
  virtual FsStatus Link(std::string_view from_rel, std::string_view to_rel);
  // The whole file at rel, for a file only the server writes in a folder
  // closed to task accounts: unlike ReadFile, a file with a second hard link
  // (the server links its own) and any size are read.
  virtual FsStatus ReadOwnFile(std::string_view rel, std::string* bytes) const;
  // Opens such a file for reading, for a reader that takes it a piece at a
  // time; refuses a link and anything but a regular file as ReadOwnFile does.
  virtual FsStatus OpenOwnFile(std::string_view rel, OwnedFd* fd) const;

 private:
  FsStatus Failure(int error, std::string_view what, std::string_view rel,
                   std::string_view why = {}) const;
  FsStatus OpenParent(std::string_view what, std::string_view rel, int flags, OwnedFd* dir,
                      std::string* leaf) const;
  // Opens rel with flags, without following a link or blocking, when it is
  // a regular file with one link; its status in *st.
  FsStatus OpenPlainFile(std::string_view what, std::string_view rel, int flags, OwnedFd* fd,
                         struct stat* st) const;
  // renameat2 with flags, for Rename and RenameNoReplace.
  FsStatus RenameWith(std::string_view from_rel, std::string_view to_rel, unsigned flags);
  // Writes a temporary file beside rel and renames it over rel; with sync,
  // the file is synced before the rename and the folder after it.
  FsStatus Replace(std::string_view rel, std::string_view bytes, mode_t mode,
                   const BeforeRename& before_rename, bool sync);
  // With kept, the file is neither synced nor closed but handed back there.
  FsStatus WriteTemp(int dir, std::string_view rel, std::string_view bytes, mode_t mode,
                     const BeforeRename& before_rename, bool sync, std::string* temp_name,
                     OwnedFd* kept = nullptr) const;
  void EmptyFolder(int dir, const std::string& rel, int depth, FsStatus* first) const;
  // Refuses a name that is not one plain name below a folder.
  FsStatus CheckLeafName(std::string_view what, std::string_view dir_rel,
                         std::string_view name) const;

  // The next temporary file name beside a replaced file.
  std::string TempName() const;

  // What an open sync batch has still to sync.
  struct SyncBatch {
    std::map<std::string, OwnedFd, std::less<>> files;  // by path; the newest file of a name
    std::set<std::string, std::less<>> folders;
    FsStatus failure;  // the first failure of an early sync of files
  };
  // At most this many files stay open in a batch; one more syncs them all
  // at once, so that a large batch cannot run out of descriptors.
  static constexpr std::size_t kMaxBatchFiles = 256;
  // Notes the file rel (open as fd) and its folder in the open batch.
  void NoteFile(std::string_view rel, OwnedFd fd);
  // Notes the folder holding rel's name in the open batch.
  void NoteParent(std::string_view rel);
  // Syncs and closes the noted files; the first failure.
  FsStatus SyncBatchFiles();

  std::string root_path_;
  OwnedFd root_;
  dev_t root_dev_ = 0;
  mutable std::atomic<unsigned> temp_count_{0};  // temporary files named so far
  std::optional<SyncBatch> batch_;               // the open sync batch
};

// The name with control bytes (below 0x20, and 0x7F) written as \xHH and
// "\" doubled, so that a file name cannot forge or split log lines. Bytes
// from 0x80 up are kept as they are.
std::string EscapeForLog(std::string_view name);

// True when path is the file-system root or one of the system's own folders
// (/etc, /usr, /var, /home, /tmp, ...), spelled any way or reached through
// links; such a folder must never become a queue root, whose rights the
// server rewrites.
bool IsForbiddenQueueRoot(std::string_view path);

}  // namespace vx
