// Who holds a task account's access to an X display. Every runner that gave
// an account access for its run is a holder until its run ends, and the
// access is withdrawn only when the last holder lets go, so one step ending
// does not cut off another step of the same account.
//
// The runners share one file per account in a folder that only the
// runners' account may write, a line per holder: "<pid> <start time>
// <display>". A holder is named by its pid and start time, so a runner that
// died without letting go is recognised and dropped. The files change only
// under an exclusive lock on the folder's ".lock" file and are replaced by
// rename, so a crash never leaves half a list.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx::runner {

// Where the runners keep the holder files: a folder of the server's runtime
// folder; empty when there is none.
std::string DisplayHoldersFolder();

// One holder of an account's access.
struct DisplayHolder {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot, as /proc shows it
  std::string display;
};

// True for an account name that can name a holder file and an X host entry:
// letters, digits, "_", "-" and ".", not starting with "." or "-".
bool IsPlainAccountName(std::string_view account);

// The lines of a holder file; lines that do not parse are left out.
std::vector<DisplayHolder> ParseDisplayHolders(std::string_view text);

// An account's holder list, locked for the life of the object.
class DisplayHolderList {
 public:
  // Creates the folder when missing, takes the lock and reads the account's
  // list without the holders that have ended.
  DisplayHolderList(std::string folder, std::string account);
  ~DisplayHolderList();
  DisplayHolderList(const DisplayHolderList&) = delete;
  DisplayHolderList& operator=(const DisplayHolderList&) = delete;

  // 0 when the list is locked and read, else the errno of the failure.
  int error() const { return error_; }
  // Adds the calling process as a holder of the display.
  void Add(std::string_view display);
  // Removes one holding of the display by the calling process; false when
  // it held none.
  bool Remove(std::string_view display);
  // True when a live holder still holds the display.
  bool Held(std::string_view display) const;
  // The displays that holders which ended without letting go held and that
  // no live holder holds: their access is left behind and must be withdrawn.
  std::vector<std::string> Abandoned() const;
  // Writes the list back, removing the file when it is empty: 0 or errno.
  int Save();

 private:
  std::string folder_;
  std::string account_;
  int lock_fd_ = -1;
  int error_ = 0;
  DisplayHolder self_;
  std::vector<DisplayHolder> holders_;
  std::vector<std::string> dead_displays_;  // held by the holders left out on reading
};

}  // namespace vx::runner
