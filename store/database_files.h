// File operations of the queue database that must survive a crash: whole-file
// reads, new contents written beside a file and renamed over it once they
// are on disk, and the replacement of several files of one folder as a unit,
// guarded by a marker file.
//
// Every file is reached through the QueueFs the caller passes, by a path
// relative to its root; each change to the file system is one step of that
// layer, so a test wrapper can fail or stop any of them. Failures are
// returned, never raised.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/queue_fs.h"

namespace vx {

// Which kind of step failed: it decides how the failure is told.
enum class FileStep : std::uint8_t {
  kAccess,  // an open, read, rename, link or removal
  kWrite,   // a write, sync or close
};

// A failed step: the errno and what was being done, on which file.
struct FileFailure {
  FileStep step = FileStep::kAccess;
  std::string what;  // e.g. "cannot write /q/$Data/Jobs.dat.new"
  int error = 0;     // errno of the failed call
};

// Nothing when every step succeeded; otherwise the first failure.
using FileOutcome = std::optional<FileFailure>;

// The failure as the server's reports tell it: "File not found: ",
// "Disk full: ", "Device I/O error: " or "Path/File access error: ", then
// what was done and the system's text for the errno.
std::string FailureText(const FileFailure& failure);

// The last-write time of a regular file; nothing when rel is missing or is
// not a regular file.
std::optional<std::chrono::system_clock::time_point> RegularFileTime(const QueueFs& fs,
                                                                     std::string_view rel);
// True when rel names a regular file.
bool IsRegularFile(const QueueFs& fs, std::string_view rel);

// The whole file, read at once.
FileOutcome ReadWholeFile(const QueueFs& fs, std::string_view rel, std::string* bytes);
// The whole file given to take a piece of at most piece_size bytes at a time,
// in order, for a reader that never needs it whole; fails as ReadWholeFile.
FileOutcome ReadFileInPieces(const QueueFs& fs, std::string_view rel, std::size_t piece_size,
                             const std::function<void(std::string_view)>& take);
// Renames from to to, replacing to.
FileOutcome RenameFile(QueueFs& fs, std::string_view from, std::string_view to);
// Gives the file from the further name to, which must be free, so that its
// bytes outlive a later replacement of from: a hard link, or a durable copy
// where the file system has none.
FileOutcome KeepUnderSecondName(QueueFs& fs, std::string_view from, std::string_view to);
// Removes rel; a missing file is no failure.
FileOutcome RemoveFile(QueueFs& fs, std::string_view rel);
// Makes the folder's entries (creations, renames, removals) durable.
FileOutcome SyncFolder(QueueFs& fs, std::string_view folder);

// The temporary file that carries the new content of rel until it is put
// in place.
std::string PendingPath(std::string_view rel);

// A new content for a file: Write puts it in PendingPath(rel) at once and
// starts its sync to disk in the background; CompleteReplacement later
// renames it over the file.
class PendingFile {
 public:
  PendingFile(QueueFs& fs, std::string rel);
  // Removes the temporary file unless it was kept.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Writes bytes to the temporary file, which keeps the permissions of the
  // file it replaces, and starts its sync: Create, Append and StartSync.
  FileOutcome Write(std::string_view bytes);
  // Creates the temporary file, with the permissions of the file it replaces.
  FileOutcome Create();
  // Writes bytes after those written so far.
  FileOutcome Append(std::string_view bytes);
  // Starts the sync of the whole content.
  void StartSync();
  // Waits until the content is on disk.
  FileOutcome Sync();
  // Leaves the synced temporary file where it is, whatever happens next.
  FileOutcome Keep();

 private:
  // Closes and removes the temporary file after a failed step.
  void Discard();

  QueueFs& fs_;
  std::string rel_;
  std::string pending_;
  OwnedFd fd_;                    // open on pending_ until synced
  std::future<FsStatus> synced_;  // the started sync
  bool settled_ = false;          // kept
};

// Files of one folder that are replaced together, and the marker whose
// presence tells that a replacement was under way.
struct FileSet {
  std::string folder;              // relative to the root; "" for the root itself
  std::vector<std::string> names;  // in the order they are put in place
  std::string marker;
};

// Replaces every file of a set as a unit: after a crash at any point the set
// holds either all old contents or, once CompleteReplacement has run, all
// new ones.
class FileSetReplacement {
 public:
  FileSetReplacement(QueueFs& fs, FileSet set);

  // Completes first a replacement of the set that a crash interrupted, whose
  // temporary files must not be overwritten.
  FileOutcome Start();
  // Writes the new content of the set's file number index.
  FileOutcome Write(std::size_t index, std::string_view bytes);
  // The same a piece at a time, for a content that is never held whole:
  // Begin, then Append for each piece in order, then End.
  FileOutcome Begin(std::size_t index);
  FileOutcome Append(std::size_t index, std::string_view bytes);
  void End(std::size_t index);
  // Puts the new contents in place; every file must have been written.
  FileOutcome Commit();

 private:
  QueueFs& fs_;
  FileSet set_;
  std::vector<std::unique_ptr<PendingFile>> files_;
};

// Finishes a replacement that a crash interrupted after all new contents were
// on disk; nothing to do when there was none.
FileOutcome CompleteReplacement(QueueFs& fs, const FileSet& set);

}  // namespace vx
