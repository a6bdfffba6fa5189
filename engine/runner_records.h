// The runners a server has started, noted in its runtime folder where the
// next server finds them: one killed before it could end its runners leaves
// their notes behind. A note is an empty file in the folder "runners" named
// by the runner's pid and start time ("<pid>.<start time>"): creating or
// removing one name is all a note takes, so a crash never leaves half of
// one, and the start time tells the runner from a process that took its
// pid over later. Any other name in the folder is a stray: no note.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::engine {

// One runner as its note names it.
struct RunnerRecord {
  pid_t pid = -1;
  std::uint64_t start_time = 0;  // clock ticks after boot, as /proc gives it
};

// The name of a runner's note.
std::string RecordName(const RunnerRecord& runner);
// The runner a name notes; nullopt for any other name.
std::optional<RunnerRecord> ParseRecordName(std::string_view name);

class RunnerRecords {
 public:
  // The notes in runtime_folder/runners; an empty runtime_folder notes
  // nothing (a server that has none, or a test).
  explicit RunnerRecords(std::string_view runtime_folder = {});

  // True when runners are noted.
  bool enabled() const { return !folder_.empty(); }
  // The folder of the notes; empty when none are kept.
  const std::string& folder() const { return folder_; }
  // Notes a runner, making the folder when it is missing: 0, or the errno
  // of the failure.
  int Add(const RunnerRecord& runner) const;
  // Removes a runner's note: 0 (also when it is missing), or the errno of
  // the failure.
  int Remove(const RunnerRecord& runner) const;
  // The runners noted: the files named as notes; other names are left alone.
  std::vector<RunnerRecord> List() const;
  // The names in the folder that are no note (other names, and a note's
  // name on anything but a file).
  std::vector<std::string> ListStrays() const;
  // Removes a stray from the folder, a folder with everything in it: links
  // are removed, never followed, and nothing on another device is entered.
  // 0 (also when it is gone), or the errno of the first failure.
  int RemoveStray(std::string_view name) const;

 private:
  std::string folder_;
};

}  // namespace vx::engine
