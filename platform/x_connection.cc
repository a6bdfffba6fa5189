#include "platform/x_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "platform/owned_fd.h"

namespace vx {
namespace {

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::size_t kMaxAuthorityFile = 1 << 20;
// The pause between two connection attempts while the server's queue of
// waiting connections is full.
constexpr std::chrono::milliseconds kConnectRetry{10};

int MillisecondsUntil(XDeadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Reads a 16-bit big-endian count and that many bytes; false at the end.
bool TakeCounted(std::string_view* rest, std::string_view* field) {
  if (rest->size() < 2) return false;
  const std::size_t length =
      (static_cast<unsigned char>((*rest)[0]) << 8) | static_cast<unsigned char>((*rest)[1]);
  if (rest->size() < 2 + length) return false;
  *field = rest->substr(2, length);
  rest->remove_prefix(2 + length);
  return true;
}

// Connects the stream socket to the address within the deadline; a full
// queue of waiting connections is retried.
bool ConnectUnix(int fd, const sockaddr_un& address, socklen_t length, XDeadline deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kConnectRetry);
  }
}

// A socket connected to the display's socket file, else to its abstract
// namesake; -1 when neither answers.
OwnedFd OpenDisplaySocket(int number, XDeadline deadline) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  for (const bool abstract : {false, true}) {
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return OwnedFd();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t start = abstract ? 1 : 0;  // an abstract name starts with a NUL
    path.copy(address.sun_path + start, path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + path.size());
    if (ConnectUnix(fd.get(), address, length, deadline)) return fd;
  }
  return OwnedFd();
}

// True when the server behind the socket runs as root or as this process's
// user: a display that anybody else serves could feed the runner whatever
// it likes.
bool TrustedServer(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

}  // namespace

bool ParseLocalDisplay(std::string_view display, LocalDisplay* parsed) {
  if (display.starts_with("unix:")) display.remove_prefix(4);
  if (!display.starts_with(":")) return false;
  display.remove_prefix(1);
  const std::size_t dot = display.find('.');
  const std::string_view number = display.substr(0, dot);
  const std::string_view screen =
      dot == std::string_view::npos ? std::string_view("0") : display.substr(dot + 1);
  auto parse = [](std::string_view text, int* value) {
    if (text.empty() || text.size() > 5) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && *value >= 0;
  };
  LocalDisplay result;
  if (!parse(number, &result.number) || !parse(screen, &result.screen)) return false;
  *parsed = result;
  return true;
}

bool FindLocalCookie(std::string_view file, std::string_view host, int number,
                     XAuthCookie* cookie) {
  const std::string display_number = std::to_string(number);
  while (file.size() >= 2) {
    const std::uint16_t family = static_cast<std::uint16_t>(
        (static_cast<unsigned char>(file[0]) << 8) | static_cast<unsigned char>(file[1]));
    file.remove_prefix(2);
    std::string_view address, entry_number, name, data;
    if (!TakeCounted(&file, &address) || !TakeCounted(&file, &entry_number) ||
        !TakeCounted(&file, &name) || !TakeCounted(&file, &data)) {
      return false;
    }
    const bool host_fits = family == kFamilyWild || (family == kFamilyLocal && address == host);
    const bool number_fits = entry_number.empty() || entry_number == display_number;
    if (host_fits && number_fits && name == kCookieName) {
      *cookie = XAuthCookie{std::string(name), std::string(data)};
      return true;
    }
  }
  return false;
}

std::string ReadOwnAuthorityFile() {
  std::string path;
  if (const char* named = std::getenv("XAUTHORITY"); named != nullptr && *named != '\0') {
    path = named;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    path = std::string(home) + "/.Xauthority";
  } else {
    return "";
  }
  return ReadAuthorityFile(path);
}

std::string ReadAuthorityFile(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxAuthorityFile) {
    return "";
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

void XcbDisconnect::operator()(xcb_connection_t* connection) const {
  XcbLibrary()->xcb_disconnect(connection);
}

XcbConnection ConnectLocalDisplay(const XcbCalls& x, const LocalDisplay& display,
                                  const XAuthCookie* cookie, XDeadline deadline) {
  OwnedFd socket = OpenDisplaySocket(display.number, deadline);
  if (!socket || !TrustedServer(socket.get())) return nullptr;
  // The library owns the socket from here on and closes it when the setup
  // fails; a second descriptor of the same socket stays to shut it down.
  OwnedFd watch(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!watch) return nullptr;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  xcb_connection_t* connection = nullptr;
  std::string name = cookie != nullptr ? cookie->name : "";
  std::string data = cookie != nullptr ? cookie->data : "";
  std::thread setup([&, fd = socket.release()] {
    xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()),
                         data.data()};
    xcb_connection_t* made = x.xcb_connect_to_fd(fd, cookie != nullptr ? &auth : nullptr);
    std::lock_guard lock(mutex);
    connection = made;
    done = true;
    finished.notify_one();
  });
  bool in_time;
  {
    std::unique_lock lock(mutex);
    in_time = finished.wait_until(lock, deadline, [&] { return done; });
  }
  // A server that never answers the setup: the closed socket ends the wait.
  if (!in_time) ::shutdown(watch.get(), SHUT_RDWR);
  setup.join();
  XcbConnection result(connection);
  if (!in_time || x.xcb_connection_has_error(connection)) return nullptr;
  return result;
}

void* AwaitReply(const XcbCalls& x, xcb_connection_t* connection, unsigned int sequence,
                 XDeadline deadline, bool* timed_out) {
  *timed_out = false;
  if (x.xcb_flush(connection) <= 0) return nullptr;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (x.xcb_poll_for_reply(connection, sequence, &reply, &error) != 0) {
      std::free(error);
      return reply;
    }
    if (x.xcb_connection_has_error(connection)) return nullptr;
    const int wait_ms = MillisecondsUntil(deadline);
    if (wait_ms <= 0) {
      *timed_out = true;
      return nullptr;
    }
    pollfd ready{x.xcb_get_file_descriptor(connection), POLLIN, 0};
    ::poll(&ready, 1, wait_ms);
  }
}

}  // namespace vx
