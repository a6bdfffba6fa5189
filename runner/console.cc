#include "runner/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/fd_write.h"
#include "platform/vterm_library.h"
#include "runner/console_screen.h"

namespace vx::runner {
namespace {

// A Windows console created without a size is 80 columns by 300 rows.
constexpr int kDefaultWidth = 80;
constexpr int kDefaultHeight = 300;

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

bool SetFdFlags(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  const int fdfl = ::fcntl(fd, F_GETFD);
  return fl >= 0 && fdfl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
}

// The runner's own line as the screen model has to receive it to show it
// literally, followed by CR LF. The step's bytes pass the terminal's line
// discipline, which turns LF into CR LF; the runner's bypass it, so the same
// rule is applied here. Escape sequences in a runner line (a command line
// quoted in an error line, say) must not clear or move the recorded screen.
std::string LiteralLine(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  char previous = '\0';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool acts = c == '\b' || c == '\t' || c == '\a' || c == '\r' || c == '\n';
    if (c == '\n' && previous != '\r') out.push_back('\r');
    out.push_back((byte < 0x20 && !acts) || byte == 0x7F ? '?' : c);
    previous = c;
  }
  out.append("\r\n");
  return out;
}

// Replaces the file at path by bytes. The run folder may be writable by the
// task's user, who could plant a link, a pipe or a folder at that name: the
// name itself is opened without following links and must be a plain file.
// The bytes then go into a fresh name in the same folder that is renamed over
// it, so nothing is written through a name planted meanwhile and a reader
// never sees half a file.
bool ReplaceFileNoFollow(const std::string& path, std::string_view bytes) {
  struct stat st {};
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    CloseFd(&fd);
    if (!plain) return false;
  }
  const std::size_t slash = path.rfind('/');
  std::string temp =
      (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + ".vxconsole.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, st.st_mode & 0777) == 0 && WriteAllToFd(fd, bytes) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

struct Console::Impl {
  explicit Impl(LibrarySource<VtermCalls> source) : library(std::move(source)) {}

  LibrarySource<VtermCalls> library;
  const VtermCalls* calls = nullptr;  // set by the first OpenConsole that gets them
  std::string title;
  std::string slave_name;
  int master = -1;
  int slave = -1;  // kept open so the master never sees a hang-up
  VTerm* vt = nullptr;
  std::unique_ptr<ConsoleScreen> screen;

  void Feed(std::string_view bytes) { calls->vterm_input_write(vt, bytes.data(), bytes.size()); }

  // Answers of the screen model (to a cursor-position query, say) go to the
  // step as a terminal's do; one the step does not read is dropped.
  static void SendReply(const char* bytes, std::size_t len, void* user) {
    const int master = static_cast<Impl*>(user)->master;
    while (len > 0) {
      const ssize_t n = ::write(master, bytes, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bytes += n;
      len -= static_cast<std::size_t>(n);
    }
  }
};

Console::Console() : Console(VtermLibrary) {}

Console::Console(LibrarySource<VtermCalls> library)
    : impl_(std::make_unique<Impl>(std::move(library))) {}

Console::~Console() { CloseConsole(); }

int Console::OpenConsole(std::string_view title, int width, int height) {
  CloseConsole();
  Impl& c = *impl_;
  c.title = title;
  if (width < 1) width = kDefaultWidth;
  if (height < 1) height = kDefaultHeight;
  if (width > kMaxSide || height > kMaxSide || static_cast<long>(width) * height > kMaxCells) {
    return 0;
  }

  c.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (c.master < 0) return 2;
  char name[128];
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(width);
  size.ws_row = static_cast<unsigned short>(height);
  if (!SetFdFlags(c.master) || ::grantpt(c.master) != 0 || ::unlockpt(c.master) != 0 ||
      ::ptsname_r(c.master, name, sizeof name) != 0 || ::ioctl(c.master, TIOCSWINSZ, &size) != 0) {
    CloseConsole();
    return 2;
  }
  c.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (c.slave < 0) {
    CloseConsole();
    return 2;
  }
  c.slave_name = name;

  if (c.calls == nullptr) c.calls = c.library(nullptr);
  c.vt = c.calls != nullptr ? c.calls->vterm_new(height, width) : nullptr;
  c.screen = c.vt != nullptr ? ConsoleScreen::Create(height, width) : nullptr;
  if (c.screen == nullptr) {
    CloseConsole();
    return 0;
  }
  // UTF-8 mode: otherwise bytes 0x80 to 0x9F of UTF-8 text act as controls.
  c.calls->vterm_set_utf8(c.vt, 1);
  c.calls->vterm_output_set_callback(c.vt, &Impl::SendReply, &c);
  // The state machine draws into the console's own screen. No scroll-back:
  // rows that scroll off the top are lost, as the oldest rows of a console
  // buffer are.
  VTermState* state = c.calls->vterm_obtain_state(c.vt);
  c.calls->vterm_state_set_callbacks(state, ConsoleScreen::Callbacks(), c.screen.get());
  c.calls->vterm_state_reset(state, 1);
  return 1;
}

void Console::CloseConsole() {
  Impl& c = *impl_;
  if (c.vt != nullptr) c.calls->vterm_free(c.vt);
  c.vt = nullptr;
  c.screen.reset();
  CloseFd(&c.slave);
  CloseFd(&c.master);
  c.slave_name.clear();
}

int Console::SendText(std::string_view text) {
  if (impl_->vt == nullptr) return -1;
  Drain();
  impl_->Feed(LiteralLine(text));
  return static_cast<int>(text.size() + 2);
}

int Console::MasterFd() const { return impl_->master; }

const std::string& Console::SlaveName() const { return impl_->slave_name; }

int Console::OpenSlave() const {
  // A duplicate, not a new open of the name: the runner may then be working
  // with the task user's file-system identity, which may not open the device.
  return impl_->slave < 0 ? -1 : ::fcntl(impl_->slave, F_DUPFD_CLOEXEC, 0);
}

bool Console::TakeControllingTerminal() {
  return impl_->slave >= 0 && ::ioctl(impl_->slave, TIOCSCTTY, 0) == 0;
}

void Console::Drain() {
  if (impl_->vt == nullptr) return;
  char buffer[16384];
  std::size_t moved = 0;
  while (moved < kDrainLimit) {
    const ssize_t n = ::read(impl_->master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more now
    impl_->Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    moved += static_cast<std::size_t>(n);
  }
}

void Console::DrainUntilQuiet(int quiet_ms, int max_ms) {
  using Clock = std::chrono::steady_clock;
  if (impl_->vt == nullptr) return;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd ready{impl_->master, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(quiet_ms, left)));
    if (n < 0 && errno == EINTR) continue;
    // Quiet (or out of time), or a state without data that would only spin.
    if (n <= 0 || (ready.revents & POLLIN) == 0) return;
    Drain();
  }
}

std::string Console::ConsoleText(int first_row) const {
  const Impl& c = *impl_;
  std::string text;
  if (c.vt == nullptr) return text;
  VTermPos cursor;
  c.calls->vterm_state_get_cursorpos(c.calls->vterm_obtain_state(c.vt), &cursor);
  for (int row = std::max(first_row, 0); row <= cursor.row; ++row) {
    text.append(c.screen->RowText(row)).append("\r\n");
  }
  return text;
}

int Console::DumpConsoleText(int first_row, const std::string& path) const {
  return ReplaceFileNoFollow(path, ConsoleText(first_row)) ? 1 : -1;
}

const std::string& Console::title() const { return impl_->title; }

void IgnoreConsoleSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    ::sigaction(sig, &ignore, nullptr);
  }
}

}  // namespace vx::runner
