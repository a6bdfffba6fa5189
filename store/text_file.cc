/*
 * Reads a text line by line, or writes one that replaces its target only on Commit. For input the
 * constructor loads the whole file into data_ and closes it, and ReadLine moves position_ through
 * it. For output data_ is the buffer that WriteLine fills and Flush empties into a temporary file,
 * which Commit syncs and renames over the target; without Commit the destructor deletes it.
 * In-memory objects use the same methods with data_ alone.
 */
#include "store/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/path.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr char kSource[] = "TextFile";
// Output is written in pieces of about this size.
constexpr std::size_t kFlushThreshold = 64 * 1024;

[[noreturn]] void ThrowSystemError(int number, const char* title, const std::string& what,
                                   int err) {
  throw VxError(number, kSource, std::string(title) + ": " + what + ": " + std::strerror(err));
}

// A failure to open or read a file as a whole.
[[noreturn]] void ThrowOpenError(const std::string& path, const char* purpose, int err) {
  const std::string what = "cannot open " + path + " for " + purpose;
  // When opening for writing, ENOENT means that the folder is missing, since the open creates the
  // file.
  if (err == ENOENT) ThrowSystemError(kErrFileNotFound, "File not found", what, err);
  ThrowSystemError(kErrPathFileAccess, "Path/File access error", what, err);
}

// A failure while writing or committing an output file.
[[noreturn]] void ThrowWriteError(const std::string& what, int err) {
  if (err == ENOSPC) ThrowSystemError(kErrDiskFull, "Disk full", what, err);
  ThrowSystemError(kErrDeviceIo, "Device I/O error", what, err);
}

}  // namespace

TextFile::TextFile(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {
  if (mode_ == Mode::kOutput) {
    // The temporary file lies in the target's folder because rename works only within one file
    // system. The process id keeps processes apart; within one process, only one output per path
    // may be open at a time.
    temp_path_ = path_ + ".tmp." + std::to_string(::getpid());
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) ThrowOpenError(path_, "writing", errno);
    // A replaced file keeps its permissions.
    struct stat old_file;
    if (::stat(path_.c_str(), &old_file) == 0) (void)::fchmod(fd_, old_file.st_mode & 07777);
    return;
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowOpenError(path_, "reading", errno);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so it is saved first. The descriptor is closed by hand because a
      // constructor that throws gets no destructor call.
      const int err = errno;
      ::close(fd);
      ThrowOpenError(path_, "reading", err);
    }
    data_.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
}

TextFile::TextFile(Mode mode, std::string data)
    : mode_(mode), data_(std::move(data)), in_memory_(true) {}

TextFile TextFile::ForReading(std::string bytes) {
  return TextFile(Mode::kInput, std::move(bytes));
}

TextFile TextFile::ForWriting() { return TextFile(Mode::kOutput, ""); }

TextFile::~TextFile() { Discard(); }

void TextFile::RequireMode(Mode mode) const {
  if (mode_ != mode) throw VxError(kErrBadFileMode, kSource, "Bad file mode");
  // After Commit a file on disk has no descriptor, so further writes or a second Commit raise
  // here; in-memory output never has one.
  if (mode == Mode::kOutput && fd_ < 0 && !in_memory_) {
    throw VxError(kErrBadFileNumber, kSource, "Bad file name or number");
  }
}

std::string TextFile::ReadLine() {
  RequireMode(Mode::kInput);
  if (IsEOF()) throw VxError(kErrInputPastEnd, kSource, "Input past end of file");
  const std::size_t start = position_;
  const std::size_t end = data_.find_first_of("\r\n", start);
  if (end == std::string::npos) {
    position_ = data_.size();
    return data_.substr(start);
  }
  position_ = end + 1;
  // CR, LF and CR LF each end one line: "a\r\nb\n\nc" reads as "a", "b", "", "c". An ending at the
  // very end of the data adds no empty line.
  if (data_[end] == '\r' && position_ < data_.size() && data_[position_] == '\n') ++position_;
  return data_.substr(start, end - start);
}

bool TextFile::IsEOF() const { return mode_ != Mode::kInput || position_ >= data_.size(); }

void TextFile::WriteLine(std::string_view text) {
  RequireMode(Mode::kOutput);
  data_.append(text).append("\r\n");
  if (data_.size() >= kFlushThreshold && !in_memory_) Flush();
}

void TextFile::Flush() {
  std::size_t done = 0;
  while (done < data_.size()) {
    const ssize_t put = ::write(fd_, data_.data() + done, data_.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      ThrowWriteError("cannot write " + temp_path_, errno);
    }
    // write may take only part of the data, so the loop goes on from the first byte not yet taken.
    done += static_cast<std::size_t>(put);
  }
  data_.clear();
}

void TextFile::Commit() {
  RequireMode(Mode::kOutput);
  if (in_memory_) return;
  Flush();
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd_) != 0) ThrowWriteError("cannot flush " + temp_path_ + " to disk", errno);
  // fd_ is given up before close, so that Discard does not close the same number again if this
  // close fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) ThrowWriteError("cannot close " + temp_path_, errno);
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    ThrowWriteError("cannot replace " + path_ + " with " + temp_path_, errno);
  }
  // From here Discard has nothing to delete. Had the rename failed, the name would still be set
  // and the destructor would remove the file.
  temp_path_.clear();
  // The rename itself is durable only once the folder is on disk.
  const std::string folder = FolderOf(path_);
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An error from here on is raised with the new file already in place under its final name.
  if (folder_fd < 0) ThrowWriteError("cannot open folder " + folder, errno);
  const int synced = ::fsync(folder_fd);
  const int err = errno;
  ::close(folder_fd);
  if (synced != 0) ThrowWriteError("cannot flush folder " + folder + " to disk", err);
}

void TextFile::Discard() {
  // Runs from the destructor, so failures are ignored rather than thrown.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

}  // namespace vx
