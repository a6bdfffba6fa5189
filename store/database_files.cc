#include "store/database_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/path.h"

namespace vx {
namespace {

// Files of the queue database are the administrators' only.
constexpr mode_t kNewFileMode = 0640;

// The absolute path of rel, as failure texts name it.
std::string Shown(const QueueFs& fs, std::string_view rel) { return JoinPath(fs.root_path(), rel); }

// A folder as failure texts name it: with its trailing "/".
std::string ShownFolder(const QueueFs& fs, std::string_view rel) {
  return WithTrailingSeparator(Shown(fs, rel));
}

FileOutcome Failed(FileStep step, std::string what, const FsStatus& status) {
  return FileFailure{step, std::move(what), status.error};
}

// Creates an empty file and syncs it.
FileOutcome CreateDurably(QueueFs& fs, std::string_view rel) {
  OwnedFd created;
  if (FsStatus s = fs.CreateFile(rel, kNewFileMode, &created); !s.ok()) {
    return Failed(FileStep::kAccess, "cannot create " + Shown(fs, rel), s);
  }
  if (FsStatus s = fs.StartFileSync(created.get(), rel).get(); !s.ok()) {
    return Failed(FileStep::kWrite, "cannot flush " + Shown(fs, rel) + " to disk", s);
  }
  return std::nullopt;
}

}  // namespace

std::string FailureText(const FileFailure& failure) {
  const char* title = "Device I/O error";
  if (failure.error == ENOSPC) {
    title = "Disk full";
  } else if (failure.step == FileStep::kAccess) {
    title = failure.error == ENOENT ? "File not found" : "Path/File access error";
  }
  return std::string(title) + ": " + failure.what + ": " + std::strerror(failure.error);
}

std::optional<std::chrono::system_clock::time_point> RegularFileTime(const QueueFs& fs,
                                                                     std::string_view rel) {
  FolderEntry entry;
  if (!fs.Inspect(rel, &entry).ok() || entry.type != EntryType::kFile) return std::nullopt;
  return entry.mtime;
}

bool IsRegularFile(const QueueFs& fs, std::string_view rel) {
  return RegularFileTime(fs, rel).has_value();
}

FileOutcome ReadWholeFile(const QueueFs& fs, std::string_view rel, std::string* bytes) {
  if (FsStatus s = fs.ReadOwnFile(rel, bytes); !s.ok()) {
    return Failed(FileStep::kAccess, "cannot open " + Shown(fs, rel) + " for reading", s);
  }
  return std::nullopt;
}

FileOutcome ReadFileInPieces(const QueueFs& fs, std::string_view rel, std::size_t piece_size,
                             const std::function<void(std::string_view)>& take) {
  const auto failed = [&](const FsStatus& s) {
    return Failed(FileStep::kAccess, "cannot open " + Shown(fs, rel) + " for reading", s);
  };
  OwnedFd file;
  if (FsStatus s = fs.OpenOwnFile(rel, &file); !s.ok()) return failed(s);
  std::string piece(piece_size, '\0');
  for (;;) {
    const ssize_t got = ::read(file.get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(FsStatus{errno, {}});
    if (got == 0) return std::nullopt;
    take(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
}

FileOutcome RenameFile(QueueFs& fs, std::string_view from, std::string_view to) {
  if (FsStatus s = fs.Rename(from, to); !s.ok()) {
    return Failed(FileStep::kAccess, "cannot rename " + Shown(fs, from) + " to " + Shown(fs, to),
                  s);
  }
  return std::nullopt;
}

FileOutcome KeepUnderSecondName(QueueFs& fs, std::string_view from, std::string_view to) {
  FsStatus linked = fs.Link(from, to);
  if (linked.ok()) return std::nullopt;
  // The errors of a file system that has no hard links, or no more of them.
  if (linked.error != EPERM && linked.error != EOPNOTSUPP && linked.error != EMLINK) {
    return Failed(FileStep::kAccess, "cannot link " + Shown(fs, from) + " to " + Shown(fs, to),
                  linked);
  }
  std::string bytes;
  if (FileOutcome failed = ReadWholeFile(fs, from, &bytes)) return failed;
  PendingFile copy(fs, std::string(to));
  if (FileOutcome failed = copy.Write(bytes)) return failed;
  if (FileOutcome failed = copy.Keep()) return failed;
  return RenameFile(fs, PendingPath(to), to);
}

FileOutcome RemoveFile(QueueFs& fs, std::string_view rel) {
  if (FsStatus s = fs.Remove(rel); !s.ok() && s.error != ENOENT) {
    return Failed(FileStep::kAccess, "cannot remove " + Shown(fs, rel), s);
  }
  return std::nullopt;
}

FileOutcome SyncFolder(QueueFs& fs, std::string_view folder) {
  if (FsStatus s = fs.SyncFolder(folder); !s.ok()) {
    return Failed(FileStep::kWrite, "cannot flush folder " + ShownFolder(fs, folder) + " to disk",
                  s);
  }
  return std::nullopt;
}

std::string PendingPath(std::string_view rel) { return std::string(rel) + ".new"; }

PendingFile::PendingFile(QueueFs& fs, std::string rel)
    : fs_(fs), rel_(std::move(rel)), pending_(PendingPath(rel_)) {}

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() {
  if (synced_.valid()) synced_.wait();
  fd_.reset();
  if (!settled_) (void)fs_.Remove(pending_);
}

FileOutcome PendingFile::Write(std::string_view bytes) {
  if (FileOutcome failed = Create()) return failed;
  if (FileOutcome failed = Append(bytes)) return failed;
  StartSync();
  return std::nullopt;
}

FileOutcome PendingFile::Create() {
  if (FsStatus s = fs_.CreateFile(pending_, kNewFileMode, &fd_); !s.ok()) {
    return Failed(FileStep::kAccess, "cannot open " + Shown(fs_, pending_) + " for writing", s);
  }
  // A replaced file keeps its permissions.
  FolderEntry old_file;
  if (fs_.Inspect(rel_, &old_file).ok()) (void)::fchmod(fd_.get(), old_file.mode);
  return std::nullopt;
}

FileOutcome PendingFile::Append(std::string_view bytes) {
  if (FsStatus s = fs_.WriteToFile(fd_.get(), pending_, bytes); !s.ok()) {
    Discard();
    return Failed(FileStep::kWrite, "cannot write " + Shown(fs_, pending_), s);
  }
  return std::nullopt;
}

// The sync runs while the caller builds the next file.
void PendingFile::StartSync() { synced_ = fs_.StartFileSync(fd_.get(), pending_); }

FileOutcome PendingFile::Sync() {
  if (!fd_) return std::nullopt;
  if (FsStatus s = synced_.get(); !s.ok()) {
    return Failed(FileStep::kWrite, "cannot flush " + Shown(fs_, pending_) + " to disk", s);
  }
  if (FsStatus s = fs_.CloseFile(std::move(fd_), pending_); !s.ok()) {
    return Failed(FileStep::kWrite, "cannot close " + Shown(fs_, pending_), s);
  }
  return std::nullopt;
}

FileOutcome PendingFile::Keep() {
  if (FileOutcome failed = Sync()) return failed;
  settled_ = true;
  return std::nullopt;
}

FileSetReplacement::FileSetReplacement(QueueFs& fs, FileSet set)
    : fs_(fs), set_(std::move(set)), files_(set_.names.size()) {}

FileOutcome FileSetReplacement::Start() { return CompleteReplacement(fs_, set_); }

FileOutcome FileSetReplacement::Write(std::size_t index, std::string_view bytes) {
  if (FileOutcome failed = Begin(index)) return failed;
  if (FileOutcome failed = Append(index, bytes)) return failed;
  End(index);
  return std::nullopt;
}

FileOutcome FileSetReplacement::Begin(std::size_t index) {
  files_.at(index) =
      std::make_unique<PendingFile>(fs_, JoinPath(set_.folder, set_.names.at(index)));
  return files_[index]->Create();
}

FileOutcome FileSetReplacement::Append(std::size_t index, std::string_view bytes) {
  return files_.at(index)->Append(bytes);
}

void FileSetReplacement::End(std::size_t index) { files_.at(index)->StartSync(); }

// The marker is created only once every new content is whole on disk, and the
// pending files are written only while no marker exists. So a marker always
// means: each pending file that is still there is whole, and each one that is
// gone is already in place.
FileOutcome FileSetReplacement::Commit() {
  for (const std::unique_ptr<PendingFile>& file : files_) {
    if (FileOutcome failed = file->Sync()) return failed;
  }
  // Once the marker may exist, the pending files are needed to complete.
  for (const std::unique_ptr<PendingFile>& file : files_) {
    if (FileOutcome failed = file->Keep()) return failed;
  }
  // Their folder entries go to disk before the marker's, so that after a
  // power loss a marker never stands for pending files that were lost.
  if (FileOutcome failed = SyncFolder(fs_, set_.folder)) return failed;
  if (FileOutcome failed = CreateDurably(fs_, JoinPath(set_.folder, set_.marker))) return failed;
  if (FileOutcome failed = SyncFolder(fs_, set_.folder)) return failed;
  return CompleteReplacement(fs_, set_);
}

FileOutcome CompleteReplacement(QueueFs& fs, const FileSet& set) {
  const std::string marker = JoinPath(set.folder, set.marker);
  if (!IsRegularFile(fs, marker)) return std::nullopt;
  for (const std::string& name : set.names) {
    const std::string rel = JoinPath(set.folder, name);
    const std::string pending = PendingPath(rel);
    if (!IsRegularFile(fs, pending)) continue;
    if (FileOutcome failed = RenameFile(fs, pending, rel)) return failed;
  }
  if (FileOutcome failed = SyncFolder(fs, set.folder)) return failed;
  if (FileOutcome failed = RemoveFile(fs, marker)) return failed;
  // Kept on disk, a removed marker could come back after a power loss and
  // meet the pending files of a later, unfinished replacement.
  return SyncFolder(fs, set.folder);
}

}  // namespace vx
