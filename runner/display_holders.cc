/*
 * Keeps, per account, the list of processes that gave it access to a display, and works out which
 * displays were left open by processes that have ended. Constructing the list takes a folder-wide
 * lock, reads the account's file and splits it into live holders and dead displays. Add and Remove
 * then change memory only; nothing reaches the disk until Save. The lock lasts until the object is
 * destroyed, so reading, changing and saving are one step to other runners.
 */
#include "runner/display_holders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/path.h"
#include "platform/process_tree.h"
#include "platform/runtime_folder.h"

namespace vx::runner {
namespace {

// Parses the decimal number at the start of text up to the next blank and
// removes it and the blank.
template <typename Number>
bool TakeNumber(std::string_view* text, Number* value) {
  // Given "412 9001 :0", the first call yields 412 and leaves "9001 :0". The digits must run right
  // up to the blank, so "12x " fails, and a failure leaves the text as it was.
  const std::size_t blank = text->find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  const char* end = text->data() + blank;
  const auto [stop, error] = std::from_chars(text->data(), end, *value);
  if (error != std::errc() || stop != end) return false;
  text->remove_prefix(blank + 1);
  return true;
}

// A pid alone may have been reused by a later process, so the start time must match too. A zombie
// still has its /proc entry but has already exited, so it counts as ended.
bool IsAlive(const DisplayHolder& holder) {
  ProcessStat stat;
  return ReadProcessStat(holder.pid, &stat) && stat.start_time == holder.start_time &&
         stat.state != 'Z';
}

// Creates the folder (and a missing parent) for the runners' account only.
int MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const std::size_t slash = folder.find_last_of('/');
  // An empty folder name also ends here, since mkdir fails on it with ENOENT.
  if (slash == std::string::npos || slash == 0) return ENOENT;
  if (::mkdir(folder.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return errno;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// The whole file, or false with errno (ENOENT for a missing file).
bool ReadFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    text->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

// Writes text to path through a new file renamed over it: 0 or errno.
int ReplaceFile(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  // O_EXCL would fail on a file left by an interrupted save, hence the unlink before it.
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t put = ::write(fd, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that returns 0 sets no errno, so EIO makes sure the failure is not reported as 0.
      const int error = put < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(fresh.c_str());
      return error;
    }
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  // The data goes to disk before the rename, or a crash could leave the account's name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    return error;
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    return error;
  }
  return 0;
}

}  // namespace

std::string DisplayHoldersFolder() {
  const std::string folder = RuntimeFolderPath();
  return folder.empty() ? std::string() : JoinPath(folder, "display-holders");
}

// With no slash and no leading dot, the name stays inside the folder and cannot be ".." or the
// ".lock" file.
bool IsPlainAccountName(std::string_view account) {
  if (account.empty() || account.size() > 255 || account[0] == '.' || account[0] == '-') {
    return false;
  }
  return std::all_of(account.begin(), account.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::vector<DisplayHolder> ParseDisplayHolders(std::string_view text) {
  std::vector<DisplayHolder> holders;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // For a last line without a newline, end + 1 would wrap to 0 and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    DisplayHolder holder;
    // The display is whatever remains of the line, blanks included, so it has to be the last
    // field.
    if (TakeNumber(&line, &holder.pid) && holder.pid > 0 && TakeNumber(&line, &holder.start_time) &&
        !line.empty()) {
      holder.display = std::string(line);
      holders.push_back(std::move(holder));
    }
  }
  return holders;
}

DisplayHolderList::DisplayHolderList(std::string folder, std::string account)
    : folder_(std::move(folder)), account_(std::move(account)) {
  ProcessStat self;
  if (!IsPlainAccountName(account_)) {
    error_ = EINVAL;
    return;
  }
  if (!ReadProcessStat(::getpid(), &self)) {
    error_ = ESRCH;
    return;
  }
  self_.pid = self.pid;
  self_.start_time = self.start_time;
  if ((error_ = MakeFolder(folder_)) != 0) return;
  // The lock has its own file because Save replaces the account file, and a lock on that would
  // stay with the old one. A second list on the same folder in the same thread would wait forever,
  // so destroy the first one before.
  lock_fd_ =
      ::open(JoinPath(folder_, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    error_ = errno;
    return;
  }
  while (::flock(lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = errno;
      return;
    }
  }
  std::string text;
  if (!ReadFile(JoinPath(folder_, account_), &text) && errno != ENOENT) {
    error_ = errno;
    return;
  }
  for (DisplayHolder& holder : ParseDisplayHolders(text)) {
    if (IsAlive(holder)) {
      holders_.push_back(std::move(holder));
    } else {
      dead_displays_.push_back(std::move(holder.display));
    }
  }
}

DisplayHolderList::~DisplayHolderList() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing lets go of the lock
}

void DisplayHolderList::Add(std::string_view display) {
  DisplayHolder holder = self_;
  holder.display = std::string(display);
  // Duplicates are kept on purpose of counting: two Adds of a display take two Removes to undo.
  holders_.push_back(std::move(holder));
}

bool DisplayHolderList::Remove(std::string_view display) {
  const auto mine = std::find_if(holders_.begin(), holders_.end(), [&](const DisplayHolder& h) {
    return h.pid == self_.pid && h.start_time == self_.start_time && h.display == display;
  });
  if (mine == holders_.end()) return false;
  holders_.erase(mine);
  return true;
}

bool DisplayHolderList::Held(std::string_view display) const {
  return std::any_of(holders_.begin(), holders_.end(),
                     [&](const DisplayHolder& h) { return h.display == display; });
}

std::vector<std::string> DisplayHolderList::Abandoned() const {
  std::vector<std::string> abandoned;
  for (const std::string& display : dead_displays_) {
    // Dead holders of ":0", ":0" and ":1" with a live holder of ":1" give just ":0".
    if (!Held(display) &&
        std::find(abandoned.begin(), abandoned.end(), display) == abandoned.end()) {
      abandoned.push_back(display);
    }
  }
  return abandoned;
}

int DisplayHolderList::Save() {
  // After a failed construction the holders are not known, and writing them would wipe the other
  // runners' entries.
  if (error_ != 0) return error_;
  const std::string path = JoinPath(folder_, account_);
  if (holders_.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  std::string text;
  for (const DisplayHolder& holder : holders_) {
    text += std::to_string(holder.pid) + " " + std::to_string(holder.start_time) + " " +
            holder.display + "\n";
  }
  return ReplaceFile(path, text);
}

}  // namespace vx::runner
