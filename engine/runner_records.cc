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

// A decimal number that fills the whole text.
template <typename Number>
bool ParseNumber(std::string_view text, Number* value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return !text.empty() && error == std::errc() && stop == end;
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

void RunnerRecords::Remove(const RunnerRecord& runner) const {
  if (enabled()) (void)::unlink(JoinPath(folder_, RecordName(runner)).c_str());
}

std::vector<RunnerRecord> RunnerRecords::List() const {
  std::vector<RunnerRecord> runners;
  if (!enabled()) return runners;
  DIR* folder = ::opendir(folder_.c_str());
  if (folder == nullptr) return runners;
  while (const dirent* entry = ::readdir(folder)) {
    if (std::optional<RunnerRecord> runner = ParseRecordName(entry->d_name)) {
      runners.push_back(*runner);
    }
  }
  ::closedir(folder);
  return runners;
}

}  // namespace vx::engine
