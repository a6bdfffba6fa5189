// Access to the runner's X display for the task's account, for one run.
// The access is the server-interpreted host entry "localuser:<account>" of
// the display's host list, which lets every process of that account connect
// without a cookie. It is given when the step starts and withdrawn when the
// run ends, unless another running step of the same account still holds it
// (runner/display_holders.h). The step then gets DISPLAY, but never the
// runner's XAUTHORITY: the runner's cookie would open the display to the
// account beyond the run.
#pragma once

#include <string>
#include <string_view>

#include "runner/display_holders.h"

namespace vx::runner {

// Adds (grant) or removes the host entry localuser:<account> of the
// display, through the X library in a child process, so that an X server
// that fails or hangs can neither end nor hold the runner; the X library is
// loaded on the first change. 0, or: ENOSYS built without the X library or
// when it cannot be loaded, ECONNREFUSED the display cannot be opened,
// EACCES the server refused the change (an account it does not know, or a
// runner that may not change the list), ETIMEDOUT no answer in time, EINVAL
// an empty display or account. An X server resets its host list when its
// last client disconnects unless it runs with -noreset.
int ChangeLocalUserAccess(std::string_view display, std::string_view account, bool grant);

// Withdraws the access that runners which died without letting go left
// behind, for every account with a holder file in the folder, and drops
// those holders from the files. A missing folder holds nothing.
void WithdrawAbandonedDisplayAccess(const std::string& holders_folder = DisplayHoldersFolder());

class DisplayAccess {
 public:
  // holders_folder: where the runners share who holds which access.
  explicit DisplayAccess(std::string holders_folder = DisplayHoldersFolder());
  // Releases the access still held.
  ~DisplayAccess();
  DisplayAccess(const DisplayAccess&) = delete;
  DisplayAccess& operator=(const DisplayAccess&) = delete;

  // Gives the account access to the display for this run: 0, or the errno
  // of the failure (EINVAL for a display or account name that cannot be
  // recorded, EBUSY when this object holds an access already).
  int Grant(std::string_view display, std::string_view account);
  // Ends this run's holding; the access is withdrawn when no other live
  // holder of the account holds the display. Safe to call when nothing is
  // held.
  void Release();
  // True between a successful Grant and the Release.
  bool held() const { return held_; }

 private:
  std::string folder_;
  std::string display_;
  std::string account_;
  bool held_ = false;
};

}  // namespace vx::runner
