#include "runner/display_access.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/xlib_library.h"

namespace vx::runner {
namespace {

// How long the X server may take to open the connection and change its list.
constexpr int kChangeTimeoutMs = 10000;

// Exit codes of the child that talks to the X server.
enum ChildExit { kChanged = 0, kNoDisplay = 1, kRefused = 2 };

#ifdef VX_HAVE_X11
bool x_request_failed = false;

// Xlib's default handler would end the process on the refusal.
int NoteXError(Display* /*display*/, XErrorEvent* /*event*/) {
  x_request_failed = true;
  return 0;
}

[[noreturn]] void ChangeHostListAndExit(const XlibCalls& x, const std::string& display_name,
                                        const std::string& account, bool grant) {
  x.XSetErrorHandler(NoteXError);
  Display* display = x.XOpenDisplay(display_name.c_str());
  if (display == nullptr) ::_exit(kNoDisplay);
  char type[] = "localuser";
  std::string value = account;
  XServerInterpretedAddress address{};
  address.type = type;
  address.typelength = static_cast<int>(sizeof type - 1);
  address.value = value.data();
  address.valuelength = static_cast<int>(value.size());
  XHostAddress host{};
  host.family = FamilyServerInterpreted;
  host.length = static_cast<int>(sizeof address);
  host.address = reinterpret_cast<char*>(&address);
  if (grant) {
    x.XAddHost(display, &host);
  } else {
    x.XRemoveHost(display, &host);
  }
  x.XSync(display, False);
  x.XCloseDisplay(display);
  ::_exit(x_request_failed ? kRefused : kChanged);
}
#endif

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// Waits for the child's end for at most the time-out; the child is killed
// and reaped when it runs longer. The errno for its outcome.
int WaitForChange(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&entry, 1, kChangeTimeoutMs)) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (ready == 0) ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ECHILD;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ETIMEDOUT;
  if (!WIFEXITED(status)) return EIO;
  switch (WEXITSTATUS(status)) {
    case kChanged:
      return 0;
    case kNoDisplay:
      return ECONNREFUSED;
    case kRefused:
      return EACCES;
    default:
      return EIO;
  }
}

// Withdraws the access the list's dead holders left behind, except on the
// display kept (whose access the caller decides on).
void WithdrawAbandoned(const DisplayHolderList& holders, std::string_view account,
                       std::string_view kept = {}) {
  for (const std::string& display : holders.Abandoned()) {
    if (display != kept) ChangeLocalUserAccess(display, account, false);
  }
}

}  // namespace

int ChangeLocalUserAccess(std::string_view display, std::string_view account, bool grant) {
  if (display.empty() || account.empty()) return EINVAL;
#ifdef VX_HAVE_X11
  // Loaded here, before the fork: the child of a process with threads must
  // not go into the dynamic linker. Without the library the runner can
  // grant nothing, as when it was built without one.
  const XlibCalls* x = XlibLibrary();
  if (x == nullptr) return ENOSYS;
  const std::string display_name(display);
  const std::string account_name(account);
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) ChangeHostListAndExit(*x, display_name, account_name, grant);
  return WaitForChange(pid);
#else
  (void)grant;
  return ENOSYS;
#endif
}

void WithdrawAbandonedDisplayAccess(const std::string& holders_folder) {
  std::vector<std::string> accounts;
  if (DIR* folder = ::opendir(holders_folder.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      if (IsPlainAccountName(entry->d_name)) accounts.emplace_back(entry->d_name);
    }
    ::closedir(folder);
  }
  for (const std::string& account : accounts) {
    DisplayHolderList holders(holders_folder, account);
    if (holders.error() != 0) continue;
    WithdrawAbandoned(holders, account);
    holders.Save();
  }
}

DisplayAccess::DisplayAccess(std::string holders_folder) : folder_(std::move(holders_folder)) {}

DisplayAccess::~DisplayAccess() { Release(); }

int DisplayAccess::Grant(std::string_view display, std::string_view account) {
  if (held_) return EBUSY;
  if (display.empty() || HasControlCharacter(display) || !IsPlainAccountName(account)) {
    return EINVAL;
  }
  // The list stays locked until the change is recorded, so no other runner
  // can withdraw the access in between.
  DisplayHolderList holders(folder_, std::string(account));
  if (holders.error() != 0) return holders.error();
  const int changed = ChangeLocalUserAccess(display, account, true);
  if (changed != 0) return changed;
  holders.Add(display);
  WithdrawAbandoned(holders, account);
  if (const int saved = holders.Save(); saved != 0) {
    // Unrecorded, the access would outlive the run: take it back unless
    // another holder needs it.
    holders.Remove(display);
    if (!holders.Held(display)) ChangeLocalUserAccess(display, account, false);
    return saved;
  }
  display_ = std::string(display);
  account_ = std::string(account);
  held_ = true;
  return 0;
}

void DisplayAccess::Release() {
  if (!held_) return;
  held_ = false;
  DisplayHolderList holders(folder_, account_);
  // A list that cannot be read cannot show another holder: withdrawing is
  // the safe side, as a lasting access is the danger.
  if (holders.error() != 0) {
    ChangeLocalUserAccess(display_, account_, false);
    return;
  }
  holders.Remove(display_);
  if (!holders.Held(display_)) ChangeLocalUserAccess(display_, account_, false);
  WithdrawAbandoned(holders, account_, display_);
  holders.Save();
}

}  // namespace vx::runner
