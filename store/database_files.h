// File operations of the queue database that must survive a crash: whole-file
// reads, new contents written beside a file and renamed over it once they
// are on disk, and the replacement of several files of one folder as a unit,
// guarded by a marker file.
//
// Every change these functions make to the file system passes a fault point
// first, so that tests can make any single step fail or stop the process
// there. Failures raise VxError: 53 for a missing file, 61 for a full disk,
// 57 for another write failure, 75 for any other failure.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Called before every open for writing, write, fsync, rename, link and unlink
// with the operation's name ("open", "write", "fsync", "rename", "link",
// "unlink") and the path; 0 lets the operation go ahead, any other value fails it with that
// errno. Tests only: production never installs one.
using FileFaultHook = int (*)(const char* operation, const char* path);
// Installs the hook for the whole process; nullptr removes it.
void SetFileFaultHook(FileFaultHook hook);

// The last-write time in nanoseconds since the epoch of a regular file;
// nothing when path is missing or is not a regular file.
std::optional<std::int64_t> RegularFileTime(const std::string& path);
// True when path names a regular file.
bool IsRegularFile(const std::string& path);

// The whole file, read at once.
std::string ReadWholeFile(const std::string& path);
// Renames from to to, replacing to.
void RenameFile(const std::string& from, const std::string& to);
// Gives the file from the further name to, which must be free, so that its
// bytes outlive a later replacement of from: a hard link, or a durable copy
// where the file system has none.
void KeepUnderSecondName(const std::string& from, const std::string& to);
// Removes path; a missing file is no failure.
void RemoveFile(const std::string& path);
// Makes the folder's entries (creations, renames, removals) durable.
void SyncFolder(const std::string& folder);

// The temporary file that carries the new content of path until it is put
// in place.
std::string PendingPath(const std::string& path);

// A new content for a file: written to PendingPath(path) at once, with its
// sync to disk started in the background; CompleteReplacement later
// renames it over the file.
class PendingFile {
 public:
  PendingFile(std::string path, std::string_view bytes);
  // Removes the temporary file unless it was kept.
  ~PendingFile();
  PendingFile(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  PendingFile& operator=(PendingFile&&) = delete;

  // Waits until the content is on disk.
  void Sync();
  // Leaves the synced temporary file where it is, whatever happens next.
  void Keep();

 private:
  // Starts syncing the written file to disk.
  void StartSync();

  std::string path_;
  std::string pending_;
  int fd_ = -1;                   // open on pending_ until synced
  std::future<int> sync_result_;  // the started fsync's errno, 0 for success
  bool settled_ = false;          // kept
};

// Files of one folder that are replaced together, and the marker whose
// presence tells that a replacement was under way.
struct FileSet {
  std::string folder;              // "" (current folder) or ending with "/"
  std::vector<std::string> names;  // in the order they are put in place
  std::string marker;
};

// Replaces every file of a set as a unit: after a crash at any point the set
// holds either all old contents or, once CompleteReplacement has run, all
// new ones.
class FileSetReplacement {
 public:
  // Completes first a replacement of the set that a crash interrupted, whose
  // temporary files must not be overwritten.
  explicit FileSetReplacement(FileSet set);

  // Writes the new content of the set's file number index.
  void Write(std::size_t index, std::string_view bytes);
  // Puts the new contents in place; every file must have been written.
  void Commit();

 private:
  FileSet set_;
  std::vector<std::optional<PendingFile>> files_;
};

// Finishes a replacement that a crash interrupted after all new contents were
// on disk; False when there was none.
bool CompleteReplacement(const FileSet& set);

}  // namespace vx
