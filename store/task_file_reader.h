// Reads task files (*.vxf), the files clients hand tasks over in: either
// generation ("Velmora" or "Orwenna" header lines), plain or wrapped in the
// enciphered envelope. The file is read whole and parsed in memory in stages;
// a failure names the stage it happened in.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/random_source.h"
#include "store/task_file_records.h"
#include "store/vx_string_reader.h"

namespace vx {

// The largest task file that is read, in bytes.
inline constexpr std::size_t kMaxTaskFileSize = 10 * 1024 * 1024;
// The pause between two attempts of the exclusive-open test.
inline constexpr std::chrono::milliseconds kDefaultExclusiveOpenPause{100};

// What became of one LoadTaskFile call.
enum class TaskFileLoad {
  kLoaded,  // the whole file was read into the records
  kFailed,  // the file cannot be read or is no valid task file; see the error text
  kBusy,    // another process still had the file open; leave it for a later scan
};

// Where and why parsing or reading stopped.
struct TaskFileFailure {
  int stage;           // 907, or 1 to 9
  std::string reason;  // e.g. "Invalid File Format." or "Invalid Data: USER"
  // The errno of a failed open, read or close (EWOULDBLOCK: another process
  // holds the file); 0 when the file itself was refused.
  int system_error = 0;
};

// The records of a task file.
struct TaskFileContents {
  TaskFileGeneral general;
  std::vector<TaskFileStep> steps;
  std::vector<TaskFileCopy> files;
  std::vector<TaskFileEnviron> environs;
};

// How LoadTaskFile waits for a file that another process holds.
struct TaskFileLoadOptions {
  // The pause between two attempts of the exclusive-open test.
  std::chrono::milliseconds exclusive_open_pause = kDefaultExclusiveOpenPause;
  // Called after the exclusive-open test passed and before the file is
  // opened for reading, when set (tests take a lease there).
  std::function<void()> after_exclusive_open;
};

// What one LoadTaskFile call gives.
struct TaskFileLoadResult {
  TaskFileLoad outcome = TaskFileLoad::kFailed;
  // The records; on kFailed and kBusy what was read so far, not to be used.
  TaskFileContents contents;
  // On kLoaded, the file's owner: the sender the file system vouches for,
  // whatever the file's SUBUSER claims.
  uid_t owner = 0;
  // On kFailed and kBusy: ERROR: Cannot Open "<path>". LF LF reason LF LF
  // Load Progress Number: stage. Empty on kLoaded.
  std::string error_text;
};

// The bytes of a task file and the status of the opened file, or the
// failure that stopped the reading.
struct TaskFileBytes {
  std::string bytes;
  struct stat info {};
  std::optional<TaskFileFailure> failure;
};

// The records parsed from a task file's text, or where parsing stopped.
struct ParsedTaskFile {
  TaskFileContents contents;
  std::optional<TaskFileFailure> failure;
};

// Opens a task file read-only with the given open(2) flags: the
// descriptor, or -1 with errno set.
using TaskFileOpener = std::function<int(int flags)>;

// Reads the task file at path. A symbolic link ("not a regular file") or a
// file with a second hard link ("hard-linked file") fails.
TaskFileLoadResult LoadTaskFile(const std::string& path, const TaskFileLoadOptions& options = {});

// Stages 1 to 4 of LoadTaskFile, for a caller that reaches the file its own
// way (submission opens it below the queue root): opens it with open_file,
// refuses anything but a regular file with one link at stage 1 and a file
// over kMaxTaskFileSize bytes at stage 2 ("File too big."), reads it whole
// (stage 3) and closes it (stage 4).
TaskFileBytes ReadTaskFileBytes(const TaskFileOpener& open_file);

// The error text that a failure gives for the file at path.
std::string LoadErrorTextOf(std::string_view path, const TaskFileFailure& failure);

// Parses the whole text of a task file, enciphered or plain (stages 5 to 10
// of LoadTaskFile).
ParsedTaskFile ParseTaskFileText(std::string text);

// When the reader's text is an enciphered task file, puts its plain text in
// place and returns True; otherwise leaves the text as it is and returns
// False. Either way reading starts again at the first character. Never raises.
bool UnwrapEncryptedTaskFile(VxStringReader& reader);

// count random characters (none for count <= 0) of codes 0 to 255, or 32 to
// 255 when Printable, drawn from random.
std::string RandomFillerText(std::int32_t count, bool Printable, RandomSource& random);

}  // namespace vx
