// The server log: the record of failures of background work. Every engine
// action that catches an error appends one entry; the log writer itself
// reports its failures to nobody.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "store/database_files.h"

namespace vx {

// The log file of one queue: SrvLog.txt in its data folder, or in the
// current directory while the data folder is not yet known.
class ServerLogWriter {
 public:
  // clock stamps the entries and must outlive the writer; data_folder as
  // for Repoint.
  explicit ServerLogWriter(const Clock& clock, const std::string& data_folder = "");

  // Moves the log into data_folder (ending with "/"); "" is the current
  // directory.
  void Repoint(const std::string& data_folder);
  // The log file's path.
  const std::string& path() const { return path_; }

  // Appends one entry (an empty line, the time line, the message between two
  // hyphen lines) to the log; false when the entry could not be written
  // whole. An entry whose log file cannot be opened goes to standard error
  // instead.
  bool Write(std::string_view message) const;
  // From now on every entry is put into *held (its message) instead of the
  // log, until this is called with null: for work whose caller tells what
  // it logged in one entry of its own.
  void HoldEntriesIn(std::vector<std::string>* held) { held_ = held; }

 private:
  const Clock& clock_;
  std::string path_;
  std::vector<std::string>* held_ = nullptr;
};

// The whole log file at path into *text, for a reader of the log.
FileOutcome ReadServerLogFile(const std::string& path, std::string* text);

}  // namespace vx
