#include "store/server_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/fd_write.h"
#include "platform/owned_fd.h"
#include "platform/path.h"
#include "store/value_formats.h"

namespace vx {
namespace {

constexpr std::string_view kLogFileName = "SrvLog.txt";
constexpr std::string_view kCrLf = "\r\n";
const std::string kHyphenLine(47, '-');

std::string BuildEntry(std::string_view message, DateTime now) {
  std::string entry(kCrLf);
  entry += AsciiUpper("Log Entry - Time: " + FormatGeneralDate(now));
  entry += kCrLf;
  entry += kHyphenLine;
  entry += kCrLf;
  entry += message;
  entry += kCrLf;
  entry += kHyphenLine;
  entry += kCrLf;
  return entry;
}

// Cuts the file back to `size`. Best effort: the entry is reported as lost
// whether or not this succeeds.
void DropTail(int fd, off_t size) {
  if (::ftruncate(fd, size) != 0) return;
}

}  // namespace

ServerLogWriter::ServerLogWriter(const Clock& clock, const std::string& data_folder)
    : clock_(clock) {
  Repoint(data_folder);
}

void ServerLogWriter::Repoint(const std::string& data_folder) {
  path_ = JoinPath(data_folder, kLogFileName);
}

FileOutcome ReadServerLogFile(const std::string& path, std::string* text) {
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return FileFailure{FileStep::kAccess, "cannot open " + path + " for reading", errno};
  text->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) return std::nullopt;
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileFailure{FileStep::kAccess, "cannot read " + path, errno};
    }
    text->append(buffer, static_cast<std::size_t>(got));
  }
}

bool ServerLogWriter::Write(std::string_view message) const {
  if (held_ != nullptr) {
    held_->emplace_back(message);
    return true;
  }
  std::string entry = BuildEntry(message, clock_.Now());
  // Owner and group only: the data folder is for administrators.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    // No log file to be had (no data folder yet, or no rights): the entry
    // goes to standard error rather than nowhere.
    (void)WriteAllToFd(STDERR_FILENO, entry);
    return false;
  }
  // Shut out other writers for the one write, but never wait for them: the
  // engine's only thread must not hang on an editor that holds the lock, so
  // the entry is dropped instead.
  bool written = false;
  struct stat before {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &before) == 0) {
    written = WriteAllToFd(fd, entry) == 0;
    // A part of an entry (disk full) would garble the next reader's view;
    // drop it whole. The lock keeps other writers from having appended since.
    if (!written) DropTail(fd, before.st_size);
  }
  // Closing the descriptor also releases the lock.
  bool closed = ::close(fd) == 0;
  return written && closed;
}

}  // namespace vx
