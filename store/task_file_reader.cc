#include "store/task_file_reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "store/tagged_text.h"
#include "store/task_file_envelope.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr char kSource[] = "LoadTaskFile";
// The exclusive-open test tries this often before the load fails at its stage.
constexpr int kExclusiveOpenAttempts = 6;
constexpr int kExclusiveOpenStage = 907;

// ---- The records' keys, in file order. ----

template <typename Record>
struct KeyField {
  std::string_view key;
  std::string Record::*field;
};

using G = TaskFileGeneral;
constexpr KeyField<G> kGeneralKeys[] = {
    {"TASKNAME", &G::task_name},
    {"USER", &G::user},
    {"PASSWORD", &G::password},
    {"DOMAIN", &G::domain},
    {"SERVER", &G::server},
    {"SERVERPATH", &G::server_path},
    {"DEPENDENT", &G::dependent},
    {"TASKREPORTFILE", &G::report_file},
    {"MAXRC", &G::max_rc},
    {"QUEUEPRIORITY", &G::queue_priority},
    {"CPUPRIORITY", &G::cpu_priority},
    {"SCHEDULEDTIME", &G::scheduled_time},
    {"TASKREPEAT", &G::repeat},
    {"MAXTIME", &G::max_time},
    {"TASKCLASS", &G::task_class},
    {"SUBUSER", &G::sub_user},
    {"SUBDOMAIN", &G::sub_domain},
    {"SUBSERVER", &G::sub_server},
    {"SUBDATA", &G::sub_data},
    {"REPEATCANCEL", &G::repeat_cancel},
    {"FONTNAME", &G::font_name},
    {"FONTSIZE", &G::font_size},
    {"FONTCOLOR", &G::font_color},
    {"FONTCHARSET", &G::font_charset},
    {"FONTBOLD", &G::font_bold},
    {"FONTITALIC", &G::font_italic},
    {"RESERVED1", &G::reserved1},
    {"RESERVED2", &G::reserved2},
};

using S = TaskFileStep;
constexpr KeyField<S> kStepKeys[] = {
    {"STEPNAME", &S::step_name},
    {"COMMAND", &S::command},
    {"FILERC", &S::file_rc},
    {"WORKINGDIRECTORY", &S::working_directory},
    {"ENVIRONMENT", &S::environment},
    {"BUFFWIDTH", &S::buff_width},
    {"BUFFHEIGHT", &S::buff_height},
    {"MINRC", &S::min_rc},
    {"MAXRC", &S::max_rc},
    {"EXECUTE", &S::execute},
};

using C = TaskFileCopy;
constexpr KeyField<C> kCopyKeys[] = {
    {"LOCALPATH", &C::local_path}, {"SERVERPATH", &C::server_path}, {"COPY", &C::copy}};

using E = TaskFileEnviron;
constexpr KeyField<E> kEnvironKeys[] = {
    {"STEP", &E::step},     {"CAPTION", &E::caption}, {"VARIABLE", &E::variable},
    {"TYPE", &E::type},     {"VALUE", &E::value},     {"HELP", &E::help},
    {"MIN", &E::min},       {"MAX", &E::max},         {"PERCENT", &E::percent},
    {"FORMAT", &E::format},
};

// ---- Parsing. ----

[[noreturn]] void ThrowLoadError(const char* reason) {
  throw VxError(kErrInvalidArgument, kSource, reason);
}

template <typename Record, std::size_t N>
void ReadFields(VxStringReader& reader, const KeyField<Record> (&keys)[N], Record& record) {
  for (const KeyField<Record>& key : keys) {
    record.*key.field = ReadTaggedValue(reader, key.key, false);
  }
}

std::int32_t ReadCount(VxStringReader& reader, std::string_view key) {
  return ToInt32(ReadTaggedValue(reader, key, false));
}

// Version line, generation line, GENERAL block and its closing line.
void ReadGeneralBlock(VxStringReader& reader, bool enciphered, TaskFileGeneral& general) {
  const std::string version = ReadTrimmedLine(reader);
  if (version != "Velmora File Version 1.0" && version != "Orwenna File Version 1.0") {
    ThrowLoadError("Invalid File Version.");
  }
  // Either generation line goes with either version line.
  const std::string generation = ReadTrimmedLine(reader);
  if (generation != "<VELMORA>" && generation != "<ORWENNA>") {
    ThrowLoadError("Invalid File Format.");
  }
  if (!ReadTagLine(reader, "GENERAL")) ThrowLoadError("Invalid File Format.");
  ReadFields(reader, kGeneralKeys, general);
  if (enciphered) general.edit_ppp = ReadTaggedValue(reader, "EDITPPP", false);
  general.step_count = ReadCount(reader, "NUMBERSTEPS");
  general.task_file_count = ReadCount(reader, "NUMBERTASKFILES");
  general.environ_count = ReadCount(reader, "NUMBERENVIRON");
  reader.SkipOneForward();  // normally </GENERAL>, never checked
}

// count blocks, each an opening line, the keys and an unchecked closing line.
template <typename Record, std::size_t N>
void ReadBlocks(VxStringReader& reader, std::string_view open_tag, std::int32_t count,
                const KeyField<Record> (&keys)[N], std::vector<Record>& records) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (!ReadTagLine(reader, open_tag)) ThrowLoadError("Invalid File Format.");
    ReadFields(reader, keys, records.emplace_back());
    reader.SkipOneForward();
  }
}

// ---- The file. ----

// Owns a file descriptor; closing it on the way out ignores errors.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Closes the file; 0 or the errno of the failed close.
  int Close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Read-only, never blocking on a FIFO or a lease, never through a link at
// the last name (ELOOP), never taking a terminal.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

TaskFileOpener PathOpener(const std::string& path) {
  return [&path](int flags) { return ::open(path.c_str(), flags); };
}

// The system failed to open, read or close the file; err is its errno.
class SystemFailure : public VxError {
 public:
  SystemFailure(int err, int number, std::string description)
      : VxError(number, kSource, std::move(description)), err_(err) {}
  int err() const { return err_; }

 private:
  int err_;
};

std::string OpenErrorText(int err) {
  if (err == ENOENT || err == ENOTDIR) return "File not found";
  if (err == EACCES || err == EPERM) return "Permission denied";
  return std::string("Path/File access error: ") + std::strerror(err);
}

[[noreturn]] void ThrowOpenError(int err) {
  throw SystemFailure(err, err == ENOENT ? kErrFileNotFound : kErrPathFileAccess,
                      OpenErrorText(err));
}

[[noreturn]] void ThrowIoError(int err) {
  throw SystemFailure(err, kErrDeviceIo, std::string("Device I/O error: ") + std::strerror(err));
}

// The file is taken by another process: a non-blocking open met its lease
// (EWOULDBLOCK), or the exclusive-open test saw another open. The file is
// busy, not invalid.
class FileBusy : public SystemFailure {
 public:
  FileBusy()
      : SystemFailure(EWOULDBLOCK, kErrPathFileAccess, "The file is open in another process.") {}
};

// The file is of a kind the server does not read; reason says which.
[[noreturn]] void ThrowRefusedFile(std::string_view reason) {
  throw VxError(kErrPathFileAccess, kSource, "Path/File access error: " + std::string(reason));
}

// Opens the file for reading. O_NONBLOCK and the regular-file check keep a
// FIFO or device dropped into the input folder from stalling the server. The
// server reads as root, so a symbolic link or a second hard link, which could
// point at another user's file, is refused, as is any other non-regular file;
// so is a socket, which cannot be opened (ENXIO).
FileHandle OpenRegularFile(const TaskFileOpener& open_file, struct stat& info) {
  FileHandle file(open_file(kOpenFlags));
  if (file.fd() < 0) {
    if (errno == EWOULDBLOCK) throw FileBusy();
    if (errno == ELOOP || errno == ENXIO) ThrowRefusedFile("not a regular file");
    ThrowOpenError(errno);
  }
  if (::fstat(file.fd(), &info) != 0) ThrowOpenError(errno);
  if (!S_ISREG(info.st_mode)) ThrowRefusedFile("not a regular file");
  if (info.st_nlink > 1) ThrowRefusedFile("hard-linked file");
  return file;
}

// True when another open of the file exists. Linux has no share modes, so this
// is a detection, not a prevention: a write lease is refused while anyone else
// has the file open. Where leases are unavailable (some file systems, or a
// process that neither owns the file nor holds CAP_LEASE) an advisory flock
// is tried instead, which sees only writers that lock the file too.
bool IsOpenElsewhere(int fd) {
  // Someone opening the file while the lease is held makes the kernel signal
  // this process, by default with SIGIO, which would end it. SIGURG is
  // ignored unless a handler is installed.
  (void)::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    (void)::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

enum class ProbeState { kFree, kBusy, kFailed };
struct Probe {
  ProbeState state;
  std::string reason;
};

// One attempt of the exclusive-open test.
Probe ProbeExclusiveOpen(const std::string& path) {
  try {
    struct stat info;
    FileHandle file = OpenRegularFile(PathOpener(path), info);
    if (IsOpenElsewhere(file.fd())) throw FileBusy();
    return {ProbeState::kFree, ""};
  } catch (const FileBusy& busy) {
    return {ProbeState::kBusy, busy.description()};
  } catch (const VxError& error) {
    return {ProbeState::kFailed, error.description()};
  }
}

// Stages 1 to 4: the file's bytes, read whole, and its status; stage tells
// where a raised error happened.
std::string ReadBytes(const TaskFileOpener& open_file, int& stage, struct stat& info) {
  stage = 1;
  FileHandle file = OpenRegularFile(open_file, info);
  stage = 2;
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxTaskFileSize) ThrowLoadError("File too big.");
  stage = 3;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowIoError(errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
    // A file that grew after the size check is held to the same limit.
    if (bytes.size() > kMaxTaskFileSize) ThrowLoadError("File too big.");
  }
  stage = 4;
  if (const int err = file.Close(); err != 0) ThrowIoError(err);
  return bytes;
}

}  // namespace

TaskFileLoadResult LoadTaskFile(const std::string& path, const TaskFileLoadOptions& options) {
  TaskFileLoadResult result;
  const auto failed = [&](TaskFileLoad outcome, const TaskFileFailure& failure) {
    result.outcome = outcome;
    result.error_text = LoadErrorTextOf(path, failure);
    return std::move(result);
  };
  Probe probe = ProbeExclusiveOpen(path);
  for (int attempt = 1; probe.state != ProbeState::kFree && attempt < kExclusiveOpenAttempts;
       ++attempt) {
    if (options.exclusive_open_pause.count() > 0) {
      std::this_thread::sleep_for(options.exclusive_open_pause);
    }
    probe = ProbeExclusiveOpen(path);
  }
  if (probe.state != ProbeState::kFree) {
    // A file still being written is not invalid: the caller keeps it for later.
    return failed(probe.state == ProbeState::kBusy ? TaskFileLoad::kBusy : TaskFileLoad::kFailed,
                  {kExclusiveOpenStage, probe.reason, 0});
  }
  if (options.after_exclusive_open) options.after_exclusive_open();
  TaskFileBytes read = ReadTaskFileBytes(PathOpener(path));
  if (read.failure) {
    // Taken by another process since the test: as busy as above.
    return failed(
        read.failure->system_error == EWOULDBLOCK ? TaskFileLoad::kBusy : TaskFileLoad::kFailed,
        *read.failure);
  }
  ParsedTaskFile parsed = ParseTaskFileText(std::move(read.bytes));
  result.contents = std::move(parsed.contents);
  if (parsed.failure) return failed(TaskFileLoad::kFailed, *parsed.failure);
  result.outcome = TaskFileLoad::kLoaded;
  result.owner = read.info.st_uid;
  return result;
}

TaskFileBytes ReadTaskFileBytes(const TaskFileOpener& open_file) {
  TaskFileBytes read;
  int stage = 1;
  try {
    read.bytes = ReadBytes(open_file, stage, read.info);
  } catch (const SystemFailure& failure) {
    read.failure = TaskFileFailure{stage, failure.description(), failure.err()};
  } catch (const VxError& error) {
    read.failure = TaskFileFailure{stage, error.description(), 0};
  }
  return read;
}

std::string LoadErrorTextOf(std::string_view path, const TaskFileFailure& failure) {
  return "ERROR: Cannot Open \"" + std::string(path) + "\". \n\n" + failure.reason +
         "\n\nLoad Progress Number: " + std::to_string(failure.stage);
}

ParsedTaskFile ParseTaskFileText(std::string text) {
  ParsedTaskFile parsed;
  TaskFileContents& c = parsed.contents;
  int stage = 5;
  try {
    VxStringReader reader;
    reader.toString(std::move(text));
    const bool enciphered = UnwrapEncryptedTaskFile(reader);
    stage = 6;
    ReadGeneralBlock(reader, enciphered, c.general);
    stage = 7;
    if (c.general.step_count <= 0) ThrowLoadError("Invalid File Format.");
    ReadBlocks(reader, "STEP", c.general.step_count, kStepKeys, c.steps);
    stage = 8;
    ReadBlocks(reader, "TASKFILE", c.general.task_file_count, kCopyKeys, c.files);
    stage = 9;
    ReadBlocks(reader, "ENVIRON", c.general.environ_count, kEnvironKeys, c.environs);
  } catch (const VxError& error) {
    parsed.failure = TaskFileFailure{stage, error.description(), 0};
  }
  return parsed;  // stage 10: the rest of the text is not looked at
}

bool UnwrapEncryptedTaskFile(VxStringReader& reader) {
  std::optional<std::string> plain = UnwrapTaskFileText(reader.toString());
  if (!plain) {
    reader.ResetPosition();
    return false;
  }
  reader.toString(std::move(*plain));
  return true;
}

std::string RandomFillerText(std::int32_t count, bool Printable, RandomSource& random) {
  // A random fraction in [0, 1) on a grid of 2^24 steps.
  constexpr std::uint32_t kFractionSteps = 1u << 24;
  std::string text;
  if (count <= 0) return text;
  text.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const double fraction = random.Uniform(0, kFractionSteps - 1) / double{kFractionSteps};
    int code = static_cast<int>(RoundHalfEven(fraction * 10000)) % 256;
    if (Printable && code < 32) code += 32;
    text.push_back(static_cast<char>(code));
  }
  return text;
}

}  // namespace vx
