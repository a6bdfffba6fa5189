// The runners a server has started, noted in its runtime folder where the
// next server finds them: one killed before it could end its runners leaves
// their notes behind. A note is an empty file in the folder "runners" named
// by the runner's pid and start time ("<pid>.<start time>"): creating or
// removing one name is all a note takes, so a crash never leaves half of
// one, and the start time tells the runner from a process that took its
// pid over later.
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
  // Removes a runner's note; one that is missing is no failure.
  void Remove(const RunnerRecord& runner) const;
  // The runners noted; names that are no note are left alone.
  std::vector<RunnerRecord> List() const;

 private:
  std::string folder_;
};

}  // namespace vx::engine
