#include "runner/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/ascii.h"
#include "platform/path.h"
#include "runner/pipe_commands.h"
#include "runner/task_files.h"

namespace vx::runner {
namespace {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// --- Opening.

// Opens path for reading with the task's file identity. Only a regular file
// is opened: the stat in front keeps devices from ever being opened (an open
// can have effects of its own there), the fstat behind catches a name that
// was swapped in between, and O_NONBLOCK keeps a FIFO or a file leased by
// someone else from blocking the runner, and with it the server.
OwnedFd OpenAsTask(const RunState& state, const std::string& path, std::string* error) {
  FileIdentity identity = TaskFileIdentity(state);
  ScopedFileIdentity as_task(identity.uid, identity.gid, std::move(identity.groups));
  if (!as_task.ok()) {
    *error = as_task.error();
    return OwnedFd();
  }
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    *error = ErrnoText(errno);
    return OwnedFd();
  }
  if (!S_ISREG(before.st_mode)) {
    *error = "not a regular file";
    return OwnedFd();
  }
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    *error = ErrnoText(errno);
    return fd;
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    *error = "not a regular file";
    fd.reset();
  }
  return fd;
}

// True when no other descriptor has the file of fd open. A write lease is
// granted only then; it is given back at once, because a lease broken by
// another open is signalled, and the default SIGIO would end the runner. The
// signal is switched to SIGURG, ignored by default, for the moment the lease
// is held. Runs with the runner's own rights: a lease needs the file's owner
// or CAP_LEASE.
bool NoOtherOpen(int fd, std::string* error) {
  ::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
  }
  if (errno != EAGAIN && !OpenElsewhere(fd)) return true;  // leases refused here
  *error = "the file is open elsewhere";
  return false;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The number that name holds, or -1 when it is not a plain decimal number.
long NumberName(const char* name) {
  long value = -1;
  const char* end = name + std::strlen(name);
  const auto [rest, error] = std::from_chars(name, end, value);
  return (error == std::errc() && rest == end && *name != '\0') ? value : -1;
}

// True when one of the descriptors of process pid other than skip_fd
// refers to the file with dev and ino.
bool ProcessHasFile(long pid, dev_t dev, ino_t ino, long skip_fd) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DirHandle fds(::opendir(folder.c_str()));
  if (!fds) return false;  // gone, or not ours to look at
  while (const dirent* entry = ::readdir(fds.get())) {
    const long fd = NumberName(entry->d_name);
    if (fd < 0 || fd == skip_fd) continue;
    struct stat target {};
    const std::string link = JoinPath(folder, entry->d_name);
    if (::stat(link.c_str(), &target) == 0 && target.st_dev == dev && target.st_ino == ino) {
      return true;
    }
  }
  return false;
}

// --- Searching.

// The chunk length for a text: the normalised SBS, unless the text would
// leave a chunk no room to move on (the next chunk starts one byte past the
// chunk less the text); then twice the text, in whole kilobytes.
std::int64_t FullChunk(const RunState& state, std::int64_t text_length) {
  const std::int64_t chunk = state.chunk_size;
  if (text_length < chunk) return chunk;
  return (2 * text_length + 1023) / 1024 * 1024;
}

// Reads a chunk, upper-cased when the case does not count.
bool ReadChunk(CheckFile& file, std::int64_t position, std::int64_t length, bool fold_case,
               std::string* chunk) {
  if (file.ReadAt(position, length, chunk) < 0) return false;
  if (fold_case) *chunk = AsciiUpper(*chunk);
  return true;
}

std::string Wanted(std::string_view text, bool fold_case) {
  return fold_case ? AsciiUpper(text) : std::string(text);
}

}  // namespace

std::int64_t CheckFile::Length() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    error_ = ErrnoText(errno);
    return -1;
  }
  return st.st_size;
}

std::int64_t CheckFile::ReadAt(std::int64_t position, std::int64_t count, std::string* out) {
  out->assign(static_cast<std::size_t>(count > 0 ? count : 0), '\0');
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t got =
        ::pread(fd_.get(), out->data() + done, static_cast<std::size_t>(count - done),
                static_cast<off_t>(position - 1 + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = ErrnoText(errno);
      out->clear();
      return -1;
    }
    if (got == 0) break;  // the end of the file
    done += got;
  }
  out->resize(static_cast<std::size_t>(done));
  return done;
}

int OpenCheckFile(const RunState& state, std::string_view mode, const std::string& path,
                  CheckFile* file) {
  file->Close();
  file->error_.clear();
  if (mode != "R" && mode != "O" && mode != "W") return 0;
  OwnedFd fd = OpenAsTask(state, path, &file->error_);
  if (!fd) return -1;
  if (mode == "W" && !NoOtherOpen(fd.get(), &file->error_)) return -1;
  file->fd_ = std::move(fd);
  return 1;
}

bool OpenElsewhere(int own_fd) {
  struct stat own {};
  if (::fstat(own_fd, &own) != 0) return false;
  const long self = static_cast<long>(::getpid());
  DirHandle proc(::opendir("/proc"));
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    const long pid = NumberName(entry->d_name);
    if (pid < 0) continue;
    if (ProcessHasFile(pid, own.st_dev, own.st_ino, pid == self ? own_fd : -1)) return true;
  }
  return false;
}

std::int64_t FindTextInFile(RunState& state, CheckFile& file, std::string_view text, bool fold_case,
                            std::int64_t start, std::int64_t limit) {
  const std::int64_t length = file.Length();
  if (length < 0) return kSearchReadFailed;
  const std::int64_t end = (limit != 0 && limit < length) ? limit : length;
  const auto text_length = static_cast<std::int64_t>(text.size());
  if (text.empty() || start < 1 || end < 1 || start > end || end - start + 1 < text_length) {
    return kSearchNoRange;
  }
  const std::string wanted = Wanted(text, fold_case);
  const std::int64_t full = FullChunk(state, text_length);
  std::int64_t position = start;
  std::int64_t chunk_length = full;
  bool last = false;
  if (position + full - 1 > end) {
    chunk_length = end - position + 1;
    last = true;
  }
  std::string chunk;
  for (;;) {
    if (!AccountIoAndPollPipe(state, chunk_length)) return kSearchKilled;
    if (!ReadChunk(file, position, chunk_length, fold_case, &chunk)) return kSearchReadFailed;
    const std::size_t found = chunk.find(wanted);
    if (found != std::string::npos) return position + static_cast<std::int64_t>(found);
    if (last) return kSearchNotFound;
    // The next chunk takes in the last text length - 1 bytes of this one, so
    // an occurrence across the border is seen whole.
    position += chunk_length - text_length + 1;
    if (position + full - 1 > end) {
      chunk_length = end - position + 1;
      last = true;
    }
  }
}

std::int64_t FindTextInFileFrom(RunState& state, CheckFile& file, std::string_view text,
                                bool fold_case, std::int64_t* start, std::int64_t lower_limit) {
  const std::int64_t length = file.Length();
  if (length < 0) return kSearchReadFailed;
  // Beyond the end there is nothing to find, only bytes that are no file data.
  if (*start == -1 || *start > length) *start = length;
  const std::int64_t from = *start;
  const std::int64_t low = lower_limit >= 2 ? lower_limit : 1;
  const auto text_length = static_cast<std::int64_t>(text.size());
  if (text.empty() || from < 1 || low > from || from - low + 1 < text_length) return kSearchNoRange;
  const std::string wanted = Wanted(text, fold_case);
  const std::int64_t full = FullChunk(state, text_length);
  std::int64_t position = from - full + 1;
  std::int64_t chunk_length = full;
  bool last = false;
  if (from - full < low) {
    position = low;
    chunk_length = from - low + 1;
    last = true;
  }
  std::string chunk;
  for (;;) {
    if (!AccountIoAndPollPipe(state, chunk_length)) return kSearchKilled;
    if (!ReadChunk(file, position, chunk_length, fold_case, &chunk)) return kSearchReadFailed;
    const std::size_t found = chunk.rfind(wanted);
    if (found != std::string::npos) return position + static_cast<std::int64_t>(found);
    if (last) return kSearchNotFound;
    // The next chunk ends text length - 1 bytes into this one.
    const std::int64_t next = position - full + text_length - 1;
    if (next <= low) {
      chunk_length = next + full - low;
      position = low;
      last = true;
    } else {
      position = next;
    }
  }
}

std::int64_t ColumnAt(CheckFile& file, std::int64_t position, std::int64_t max_line) {
  if (position < 1) return 0;
  const std::int64_t before = position <= max_line ? position - 1 : max_line;
  // Backwards in pieces: the longest line is the operator's setting and may
  // be far larger than what is worth holding in memory at once.
  constexpr std::int64_t kPiece = 64 * 1024;
  std::string bytes;
  for (std::int64_t done = 0; done < before;) {
    const std::int64_t count = std::min(kPiece, before - done);
    const std::int64_t from = position - done - count;
    if (file.ReadAt(from, count, &bytes) < 0) return kSearchReadFailed;
    const std::size_t line_feed = bytes.rfind('\n');
    if (line_feed != std::string::npos) {
      return position - (from + static_cast<std::int64_t>(line_feed));
    }
    done += count;
  }
  // No line feed: the line starts at the file's start, if that was reached.
  return before < max_line ? position : 0;
}

std::string DelimiterToCrLf(std::string_view text, char delimiter) {
  std::string lines;
  lines.reserve(text.size());
  for (char c : text) {
    if (c == delimiter) {
      lines += "\r\n";
    } else {
      lines += c;
    }
  }
  return lines;
}

}  // namespace vx::runner
