#include "window/server_log_viewer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd_write.h"
#include "platform/owned_fd.h"
#include "store/server_log.h"
#include "store/value_formats.h"

namespace vx::window {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Writes bytes as the whole content of the file at path, creating it when
// missing; 0, or the errno of the step that failed.
int WriteOver(const std::string& path, std::string_view bytes) {
  // Not O_TRUNC: the file is emptied only once the lock shuts out the log
  // writer of another process, which never waits for it either. The mode is
  // the log writer's own, for a log this creates.
  OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!file) return errno;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return errno;
  if (::ftruncate(file.get(), 0) != 0) return errno;
  if (int err = WriteAllToFd(file.get(), bytes); err != 0) return err;
  // A failed close can be the first report of a lost write.
  if (::close(file.release()) != 0) return errno;
  return 0;
}

// Why a clear failed, for the operator: a lock held by a writer of another
// process is a passing state, not a fault.
std::string FailureReason(int err) {
  if (err == EWOULDBLOCK) return "The server log is being written; try again.";
  return std::strerror(err);
}

}  // namespace

ServerLogViewer::ServerLogViewer(std::string log_path, const Clock& clock)
    : log_path_(std::move(log_path)), clock_(clock) {}

void ServerLogViewer::Reload() {
  if (FileOutcome failed = ReadServerLogFile(log_path_, &text_)) {
    // A log that cannot be read may hold errors: only a missing one means
    // that none were logged.
    text_ = failed->error == ENOENT ? std::string()
                                    : "The server log cannot be read." + std::string(kCrLf) +
                                          std::string(kCrLf) + FailureText(*failed);
  }
  if (text_.empty()) text_ = kNoErrorsInLogText;
}

ClearLogResult ServerLogViewer::Clear() {
  std::string cleared = std::string(kLogClearedPrefix) + FormatGeneralDate(clock_.Now());
  cleared += kCrLf;
  if (int err = WriteOver(log_path_, cleared); err != 0) {
    return {false, "Error occurred while clearing the server log!\n\nPath: " + log_path_ + "\n\n" +
                       FailureReason(err)};
  }
  text_ = std::move(cleared);
  return {true, ""};
}

}  // namespace vx::window
