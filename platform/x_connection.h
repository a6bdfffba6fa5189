// Reaching a local X display through xcb within a time limit. The X library
// waits without limit for a server that accepted the connection but never
// answers; here the setup runs on a helper thread whose socket is shut down
// when the deadline passes, and replies are collected by polling, so no X
// call outlives its deadline. Also the reading of an X authority file, so
// that a cookie can come from a file other than the process's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/xcb_library.h"

namespace vx {

using XDeadline = std::chrono::steady_clock::time_point;

// A local display as DISPLAY names it.
struct LocalDisplay {
  int number = -1;
  int screen = 0;
};

// Parses ":N", ":N.S", "unix:N" and "unix:N.S"; false for every other value
// (remote hosts among them).
bool ParseLocalDisplay(std::string_view display, LocalDisplay* parsed);

// A cookie of an authority file.
struct XAuthCookie {
  std::string name;  // "MIT-MAGIC-COOKIE-1"
  std::string data;
};

// The first MIT-MAGIC-COOKIE-1 entry of the authority file's bytes for the
// local display number on the host (an entry of the local family with the
// host's name, or of the wild family; an entry without number fits every
// display); false when there is none or the bytes end inside an entry.
bool FindLocalCookie(std::string_view file, std::string_view host, int number, XAuthCookie* cookie);

// The bytes of the authority file at path, a regular file of at most 1 MB,
// read with the calling thread's file identity; empty when it cannot be.
std::string ReadAuthorityFile(const std::string& path);

// The bytes of the process's own authority file ($XAUTHORITY, else
// $HOME/.Xauthority); empty when it cannot be read.
std::string ReadOwnAuthorityFile();

// An xcb connection that disconnects itself (through the loaded library: a
// connection is only ever made through it).
struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const;
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// Connects to the display's socket (the file /tmp/.X11-unix/X<n>, else its
// abstract namesake) and completes the X setup through the library x, with
// the cookie when one is given; null when that fails or does not end before
// the deadline.
XcbConnection ConnectLocalDisplay(const XcbCalls& x, const LocalDisplay& display,
                                  const XAuthCookie* cookie, XDeadline deadline);

// A reply of the X library, freed with free().
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using XReply = std::unique_ptr<T, FreeReply>;

// The reply to the request of that sequence number, through the library x;
// null when the request failed, the connection broke or the deadline passed
// (*timed_out set then: the connection is of no further use).
void* AwaitReply(const XcbCalls& x, xcb_connection_t* connection, unsigned int sequence,
                 XDeadline deadline, bool* timed_out);

}  // namespace vx
