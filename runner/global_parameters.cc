#include "runner/global_parameters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/ascii.h"
#include "runner/runner_hooks.h"

namespace vx::runner {
namespace {

constexpr std::string_view kFileSuffix = ".$$$";
constexpr std::size_t kMaxNameLength = 200;

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// No ".": the reader takes the file name up to its first "." as the name,
// so a name holding one would come back as another parameter.
bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(' ') + 1 - first));
}

bool HasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The names of the folder's entries that end in ".$$$", sorted by their
// lower-case form and then by bytes, so the order is the same everywhere.
std::vector<std::string> ParameterFileNames(int folder_fd) {
  std::vector<std::string> names;
  const int listing_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return names;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > kFileSuffix.size() && HasSuffix(name, kFileSuffix)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string lower_a = AsciiLower(a), lower_b = AsciiLower(b);
    return lower_a != lower_b ? lower_a < lower_b : a < b;
  });
  return names;
}

// The first line of a regular, singly linked file of the folder, without its
// line end (CR, LF or CR LF); false when there is none or it is too long.
bool ReadFirstLine(int folder_fd, const std::string& file_name, std::string* line) {
  // O_NONBLOCK: a planted FIFO must not hold the runner at the open.
  Fd fd(::openat(folder_fd, file_name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  // A second hard link could make another user's file look like one of the
  // run folder's own.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return false;
  }
  line->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return !line->empty();
    const std::string_view piece(buffer, static_cast<std::size_t>(got));
    const std::size_t end = piece.find_first_of("\r\n");
    line->append(piece.substr(0, end));
    if (line->size() > kMaxGlobalParameterLine) return false;
    if (end != std::string_view::npos) return true;
  }
}

// The existing file that the parameter's file name stands for: the exact
// name, else one that differs only in case, else the name itself.
std::string TargetFileName(int folder_fd, const std::string& file_name) {
  std::string target = file_name;
  for (const std::string& existing : ParameterFileNames(folder_fd)) {
    if (existing == file_name) return existing;
    if (target == file_name && AsciiEqualsNoCase(existing, file_name)) target = existing;
  }
  return target;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

bool IsGlobalParameterName(std::string_view name) {
  if (name.size() < 1 || name.size() > kMaxNameLength || name.back() != '$') return false;
  return std::all_of(name.begin(), name.end() - 1, IsNameCharacter);
}

std::string GlobalParameterValue(std::string_view first_line) {
  if (first_line.size() > 1 && first_line.front() == '"') {
    const std::size_t last_quote = first_line.rfind('"');
    if (last_quote > 0) return std::string(first_line.substr(1, last_quote - 1));
  }
  return std::string(first_line);
}

int OpenRunFolder(const RunState& state) {
  if (RunFolderPath(state).empty()) return -1;
  const std::string task_name = TrimField(state.record.task_name);
  const std::string task_id = TrimField(state.record.task_id);
  // The user folder is the server's; below it every name may be the task's.
  Fd user(::open(TrimField(state.record.user_folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (user.get() < 0) return -1;
  Fd task(::openat(user.get(), task_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (task.get() < 0) return -1;
  return ::openat(task.get(), task_id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<GlobalParameter> ReadGlobalParameters(int folder_fd) {
  std::vector<GlobalParameter> parameters;
  for (const std::string& file_name : ParameterFileNames(folder_fd)) {
    const std::size_t dot = file_name.find('.');
    if (dot == 0) continue;
    const std::string name = Trimmed(std::string_view(file_name).substr(0, dot));
    if (name.empty() || name.back() != '$') continue;
    std::string line;
    if (!ReadFirstLine(folder_fd, file_name, &line)) continue;
    parameters.emplace_back(name, GlobalParameterValue(line));
  }
  return parameters;
}

std::string WriteGlobalParameter(int folder_fd, std::string_view name, std::string_view value) {
  if (!IsGlobalParameterName(name)) return "";
  const std::string target =
      TargetFileName(folder_fd, std::string(name) + std::string(kFileSuffix));
  // A leading "." keeps the temporary file out of every listing of parameters.
  const std::string temporary = ".vxparam-" + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(folder_fd, temporary.c_str(), 0);  // left over by a crashed runner of this pid
  Fd fd(::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (fd.get() < 0) return "";
  const bool written = WriteAll(fd.get(), "\"" + std::string(value) + "\"\r\n") &&
                       ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
                       ::renameat(folder_fd, temporary.c_str(), folder_fd, target.c_str()) == 0;
  if (!written) {
    ::unlinkat(folder_fd, temporary.c_str(), 0);
    return "";
  }
  return target;
}

}  // namespace vx::runner
