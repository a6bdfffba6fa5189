#include "store/database_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "store/vx_error.h"

namespace vx {
namespace {

constexpr char kSource[] = "DatabaseFiles";

FileFaultHook g_fault_hook = nullptr;

// Runs the fault point; false (with errno set) when the hook fails the step.
bool PassFaultPoint(const char* operation, const std::string& path) {
  if (g_fault_hook == nullptr) return true;
  const int err = g_fault_hook(operation, path.c_str());
  if (err == 0) return true;
  errno = err;
  return false;
}

[[noreturn]] void Raise(int number, const char* title, const std::string& what, int err) {
  throw VxError(number, kSource, std::string(title) + ": " + what + ": " + std::strerror(err));
}

// A file that cannot be opened, renamed or removed.
[[noreturn]] void RaiseAccessError(const std::string& what, int err) {
  if (err == ENOENT) Raise(kErrFileNotFound, "File not found", what, err);
  if (err == ENOSPC) Raise(kErrDiskFull, "Disk full", what, err);
  Raise(kErrPathFileAccess, "Path/File access error", what, err);
}

// Data that cannot be written or synced.
[[noreturn]] void RaiseWriteError(const std::string& what, int err) {
  if (err == ENOSPC) Raise(kErrDiskFull, "Disk full", what, err);
  Raise(kErrDeviceIo, "Device I/O error", what, err);
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Creates an empty file and syncs it.
void CreateDurably(const std::string& path) {
  if (!PassFaultPoint("open", path)) RaiseAccessError("cannot create " + path, errno);
  FileDescriptor created(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (created.get() < 0) RaiseAccessError("cannot create " + path, errno);
  if (!PassFaultPoint("fsync", path) || ::fsync(created.get()) != 0) {
    RaiseWriteError("cannot flush " + path + " to disk", errno);
  }
}

}  // namespace

void SetFileFaultHook(FileFaultHook hook) { g_fault_hook = hook; }

std::optional<std::int64_t> RegularFileTime(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

bool IsRegularFile(const std::string& path) { return RegularFileTime(path).has_value(); }

std::string ReadWholeFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) RaiseAccessError("cannot open " + path + " for reading", errno);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) RaiseAccessError("cannot read " + path, errno);
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  // One read normally fills the buffer; the loops cover short reads and a
  // file that changed its size since fstat.
  const auto read_into = [&](char* buffer, std::size_t size) {
    for (;;) {
      const ssize_t got = ::read(file.get(), buffer, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) RaiseAccessError("cannot read " + path, errno);
    }
  };
  while (done < bytes.size()) {
    const std::size_t got = read_into(bytes.data() + done, bytes.size() - done);
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  char more[4096];
  while (const std::size_t got = read_into(more, sizeof more)) bytes.append(more, got);
  return bytes;
}

void RenameFile(const std::string& from, const std::string& to) {
  if (!PassFaultPoint("rename", from) || ::rename(from.c_str(), to.c_str()) != 0) {
    RaiseAccessError("cannot rename " + from + " to " + to, errno);
  }
}

void KeepUnderSecondName(const std::string& from, const std::string& to) {
  if (PassFaultPoint("link", to) && ::link(from.c_str(), to.c_str()) == 0) return;
  // The errors of a file system that has no hard links, or no more of them.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
    RaiseAccessError("cannot link " + from + " to " + to, errno);
  }
  PendingFile copy(to, ReadWholeFile(from));
  copy.Keep();
  RenameFile(PendingPath(to), to);
}

void RemoveFile(const std::string& path) {
  if (!PassFaultPoint("unlink", path) || (::unlink(path.c_str()) != 0 && errno != ENOENT)) {
    RaiseAccessError("cannot remove " + path, errno);
  }
}

void SyncFolder(const std::string& folder) {
  const std::string name = folder.empty() ? "." : folder;
  FileDescriptor dir(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) RaiseAccessError("cannot open folder " + name, errno);
  if (!PassFaultPoint("fsync", name) || ::fsync(dir.get()) != 0) {
    RaiseWriteError("cannot flush folder " + name + " to disk", errno);
  }
}

std::string PendingPath(const std::string& path) { return path + ".new"; }

PendingFile::PendingFile(std::string path, std::string_view bytes)
    : path_(std::move(path)), pending_(PendingPath(path_)) {
  if (!PassFaultPoint("open", pending_)) {
    RaiseAccessError("cannot open " + pending_ + " for writing", errno);
  }
  fd_ = ::open(pending_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd_ < 0) RaiseAccessError("cannot open " + pending_ + " for writing", errno);
  try {
    // A replaced file keeps its permissions.
    struct stat old_file;
    if (::stat(path_.c_str(), &old_file) == 0) (void)::fchmod(fd_, old_file.st_mode & 07777);
    while (!bytes.empty()) {
      if (!PassFaultPoint("write", pending_)) RaiseWriteError("cannot write " + pending_, errno);
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        RaiseWriteError("cannot write " + pending_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    if (!PassFaultPoint("fsync", pending_)) {
      RaiseWriteError("cannot flush " + pending_ + " to disk", errno);
    }
  } catch (const VxError&) {
    ::close(fd_);
    ::unlink(pending_.c_str());
    throw;
  }
  StartSync();
}

// The fsync runs on a helper thread, so that the disk works on this file
// while the caller builds the next one. The thread touches nothing but the
// descriptor, which stays open until the result was collected.
void PendingFile::StartSync() {
  const int fd = fd_;
  try {
    sync_result_ = std::async(std::launch::async, [fd] { return ::fsync(fd) == 0 ? 0 : errno; });
  } catch (const std::system_error&) {
    // No thread to be had: Sync() does the work itself.
  }
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      pending_(std::move(other.pending_)),
      fd_(std::exchange(other.fd_, -1)),
      sync_result_(std::move(other.sync_result_)),
      settled_(std::exchange(other.settled_, true)) {}

PendingFile::~PendingFile() {
  if (sync_result_.valid()) sync_result_.wait();
  if (fd_ >= 0) ::close(fd_);
  if (!settled_) ::unlink(pending_.c_str());
}

void PendingFile::Sync() {
  if (fd_ < 0) return;
  const int synced = sync_result_.valid() ? sync_result_.get() : (::fsync(fd_) == 0 ? 0 : errno);
  if (synced != 0) RaiseWriteError("cannot flush " + pending_ + " to disk", synced);
  if (::close(std::exchange(fd_, -1)) != 0) RaiseWriteError("cannot close " + pending_, errno);
}

void PendingFile::Keep() {
  Sync();
  settled_ = true;
}

FileSetReplacement::FileSetReplacement(FileSet set) : set_(std::move(set)) {
  CompleteReplacement(set_);
  files_.resize(set_.names.size());
}

void FileSetReplacement::Write(std::size_t index, std::string_view bytes) {
  files_.at(index).emplace(set_.folder + set_.names.at(index), bytes);
}

// The marker is created only once every new content is whole on disk, and the
// pending files are written only while no marker exists. So a marker always
// means: each pending file that is still there is whole, and each one that is
// gone is already in place.
void FileSetReplacement::Commit() {
  for (std::optional<PendingFile>& file : files_) file.value().Sync();
  // Once the marker may exist, the pending files are needed to complete.
  for (std::optional<PendingFile>& file : files_) file->Keep();
  // Their folder entries go to disk before the marker's, so that after a
  // power loss a marker never stands for pending files that were lost.
  SyncFolder(set_.folder);
  CreateDurably(set_.folder + set_.marker);
  SyncFolder(set_.folder);
  CompleteReplacement(set_);
}

bool CompleteReplacement(const FileSet& set) {
  const std::string marker = set.folder + set.marker;
  if (!IsRegularFile(marker)) return false;
  for (const std::string& name : set.names) {
    const std::string path = set.folder + name;
    const std::string pending = PendingPath(path);
    if (IsRegularFile(pending)) RenameFile(pending, path);
  }
  SyncFolder(set.folder);
  RemoveFile(marker);
  // Kept on disk, a removed marker could come back after a power loss and
  // meet the pending files of a later, unfinished replacement.
  SyncFolder(set.folder);
  return true;
}

}  // namespace vx
