// What the server log viewer shows and does, without widgets: the log file
// as it is on disk at each reload, and Clear, which writes one stamped line
// over the whole file. The clock is injected, so that tests pin the stamp.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace vx::window {

// Shown for a log that does not exist yet or holds nothing.
inline constexpr std::string_view kNoErrorsInLogText = "There Are No Errors In Log";
// The start of the one line a cleared log holds; the date and time follow.
inline constexpr std::string_view kLogClearedPrefix = "LOG CLEARED AT: ";

// The outcome of Clear: cleared, or why not (the text of a message box).
struct ClearLogResult {
  bool cleared = false;
  std::string failure;
};

class ServerLogViewer {
 public:
  // Views the log at log_path; clock gives the moment of a clear and must
  // outlive the viewer.
  ServerLogViewer(std::string log_path, const Clock& clock);

  // Reads the whole log anew, replacing the text: the file's bytes as they
  // are, kNoErrorsInLogText for a missing or empty file, and for a file that
  // exists but cannot be read a text that says so and why.
  void Reload();

  // Writes kLogClearedPrefix, the present date and time in the general
  // date form of the log's own entries and CR LF over the log (creating it
  // when missing) and shows that line. A failed write leaves the text as it
  // was and says why; the file may then be empty or hold a part of the line.
  // A log another writer holds is left whole.
  ClearLogResult Clear();

  // The text shown: bytes with CR LF line ends, as the file holds them.
  const std::string& text() const { return text_; }
  // The log file viewed.
  const std::string& log_path() const { return log_path_; }

 private:
  std::string log_path_;
  const Clock& clock_;
  std::string text_;
};

}  // namespace vx::window
