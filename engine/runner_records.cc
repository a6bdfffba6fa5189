#include "engine/runner_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/owned_fd.h"
#include "platform/path.h"

namespace vx::engine {
namespace {

constexpr std::string_view kRecordsFolderName = "runners";
// A stray folder is emptied this deep at most; what lies deeper stays, and
// its removal fails.
constexpr int kMaxStrayDepth = 16;

// A name in a folder as its listing gives it.
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // d_type
};

// A decimal number that fills the whole text.
template <typename Number>
bool ParseNumber(std::string_view text, Number* value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return !text.empty() && error == std::errc() && stop == end;
}

// The names in the folder dir but "." and "..": 0, or the errno of the
// failure.
int ReadEntries(int dir, std::vector<Entry>* entries) {
  // The listing owns the descriptor it reads; dir stays the caller's.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries->push_back({std::string(name), entry->d_type});
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  return error;
}

// True when the entry of the folder dir is a file, not following a link.
bool IsFile(int dir, const Entry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_REG;
  struct stat st {};
  return ::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The folder of the notes, opened for reading without following a link.
OwnedFd OpenFolder(const std::string& folder) {
  return OwnedFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The notes and the strays of the folder; none when it cannot be read.
void Scan(const std::string& folder, std::vector<RunnerRecord>* runners,
          std::vector<std::string>* strays) {
  const OwnedFd dir = OpenFolder(folder);
  std::vector<Entry> entries;
  if (!dir || ReadEntries(dir.get(), &entries) != 0) return;
  for (const Entry& entry : entries) {
    std::optional<RunnerRecord> runner = ParseRecordName(entry.name);
    if (runner && IsFile(dir.get(), entry)) {
      if (runners != nullptr) runners->push_back(*runner);
    } else if (strays != nullptr) {
      strays->push_back(entry.name);
    }
  }
}

// Removes name from the folder dir, a folder with everything in it,
// without following a link or leaving device: 0 (also when it is gone), or
// the errno of the first failure.
int RemoveEntry(int dir, const std::string& name, dev_t device, int depth) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;
  const OwnedFd folder(
      ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return errno;
  if (st.st_dev != device) return EXDEV;
  if (depth >= kMaxStrayDepth) return ELOOP;
  std::vector<Entry> entries;
  int first = ReadEntries(folder.get(), &entries);
  for (const Entry& entry : entries) {
    const int error = RemoveEntry(folder.get(), entry.name, device, depth + 1);
    if (first == 0) first = error;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) {
    first = errno;
  }
  return first;
}

}  // namespace

std::string RecordName(const RunnerRecord& runner) {
  return std::to_string(runner.pid) + "." + std::to_string(runner.start_time);
}

std::optional<RunnerRecord> ParseRecordName(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  RunnerRecord runner;
  if (!ParseNumber(name.substr(0, dot), &runner.pid) || runner.pid <= 0 ||
      !ParseNumber(name.substr(dot + 1), &runner.start_time)) {
    return std::nullopt;
  }
  return runner;
}

RunnerRecords::RunnerRecords(std::string_view runtime_folder)
    : folder_(runtime_folder.empty() ? std::string()
                                     : JoinPath(runtime_folder, kRecordsFolderName)) {}

int RunnerRecords::Add(const RunnerRecord& runner) const {
  if (!enabled()) return 0;
  // The runtime folder is the server's own: nobody else makes names in it.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  const OwnedFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno;
  const OwnedFd note(::openat(folder.get(), RecordName(runner).c_str(),
                              O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return note ? 0 : errno;
}

int RunnerRecords::Remove(const RunnerRecord& runner) const {
  if (!enabled() || ::unlink(JoinPath(folder_, RecordName(runner)).c_str()) == 0) return 0;
  return errno == ENOENT ? 0 : errno;
}

std::vector<RunnerRecord> RunnerRecords::List() const {
  std::vector<RunnerRecord> runners;
  if (enabled()) Scan(folder_, &runners, nullptr);
  return runners;
}

std::vector<std::string> RunnerRecords::ListStrays() const {
  std::vector<std::string> strays;
  if (enabled()) Scan(folder_, nullptr, &strays);
  return strays;
}

int RunnerRecords::RemoveStray(std::string_view name) const {
  if (!enabled()) return 0;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return EINVAL;
  }
  const OwnedFd dir = OpenFolder(folder_);
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return errno;
  return RemoveEntry(dir.get(), std::string(name), st.st_dev, 0);
}

}  // namespace vx::engine
