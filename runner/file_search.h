// The file checks' access to files: opening a file for a check with the
// task user's rights, searching it for a text in chunks forward or backward
// while the runner keeps answering the server between chunks, and the column
// of a found position within its line.
//
// Positions are 1-based byte positions, 64 bits wide, so files of 2 GiB and
// more are searched like any other. Case folding is ASCII-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/owned_fd.h"
#include "runner/run_state.h"

namespace vx::runner {

// Results of the searches besides a found position (>= 1).
inline constexpr std::int64_t kSearchNotFound = 0;  // no occurrence in the range
inline constexpr std::int64_t kSearchNoRange =
    -1;  // range empty, reversed or shorter than the text
inline constexpr std::int64_t kSearchReadFailed =
    -2;  // a read failed; CheckFile::read_error() says why
inline constexpr std::int64_t kSearchKilled = -9;  // the server asked to kill the step

// A regular file opened read-only and non-blocking for a file check; closes
// itself. Default-constructed it holds no file.
class CheckFile {
 public:
  CheckFile() = default;
  CheckFile(CheckFile&&) noexcept = default;
  CheckFile& operator=(CheckFile&&) noexcept = default;

  // True while a file is held.
  bool is_open() const { return static_cast<bool>(fd_); }
  // The descriptor, -1 when none is held.
  int fd() const { return fd_.get(); }
  // The file's length now; -1 when it cannot be read.
  std::int64_t Length();
  // Reads up to count bytes from position (1-based) into *out (replaced);
  // fewer at the end of the file. The number read, or -1 (read_error() set).
  std::int64_t ReadAt(std::int64_t position, std::int64_t count, std::string* out);
  // Why the last read, length or open failed (errno text); empty otherwise.
  const std::string& read_error() const { return error_; }
  // Lets the file go.
  void Close() { fd_.reset(); }

 private:
  friend int OpenCheckFile(const RunState& state, std::string_view mode, const std::string& path,
                           CheckFile* file);
  OwnedFd fd_;
  std::string error_;
};

// Opens path (as given; the caller resolves relative names) into *file with
// the task's file identity. Mode "R" or "O": for reading. Mode "W": for
// reading, and only while no other descriptor has the file open (a lease
// probe released at once, or a scan of the processes' open files where the
// file system refuses leases). Any other mode (by convention "C") closes
// *file. Only regular files open; a FIFO or device never blocks the open.
// 1 opened, 0 closed, -1 failed (*file is then closed, read_error() says why).
int OpenCheckFile(const RunState& state, std::string_view mode, const std::string& path,
                  CheckFile* file);

// True when a descriptor other than own_fd of this process refers to the
// same file as own_fd, found by scanning /proc/<pid>/fd of every process the
// caller may look at. The "W" open's fallback where leases are refused.
bool OpenElsewhere(int own_fd);

// The first occurrence of text that starts at or after start and ends at or
// before the end of the range: the file length, or limit when limit is not 0
// and smaller. fold_case compares ASCII letters without regard to case.
// Polls the pipe before every chunk (AccountIoAndPollPipe). A position >= 1,
// or kSearchNotFound, kSearchNoRange (also for an empty text),
// kSearchReadFailed or kSearchKilled.
std::int64_t FindTextInFile(RunState& state, CheckFile& file, std::string_view text, bool fold_case,
                            std::int64_t start, std::int64_t limit);

// The last occurrence of text that lies entirely between the lower bound
// (lower_limit when it is 2 or more, else 1) and *start. A *start of -1 is
// the end of the file, and one beyond the end is clamped to it; either way
// *start is set to the position used. Results as FindTextInFile.
std::int64_t FindTextInFileFrom(RunState& state, CheckFile& file, std::string_view text,
                                bool fold_case, std::int64_t* start, std::int64_t lower_limit);

// The column of position in its line (1 = the first byte after a line
// feed), reading at most max_line bytes before it: 0 when the line starts
// further back than that or position < 1; kSearchReadFailed when the read
// fails. Not polled and not counted as I/O.
std::int64_t ColumnAt(CheckFile& file, std::int64_t position, std::int64_t max_line);

// text with every delimiter byte replaced by CR LF.
std::string DelimiterToCrLf(std::string_view text, char delimiter);

}  // namespace vx::runner
