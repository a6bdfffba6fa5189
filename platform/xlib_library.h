// The X library (libX11), loaded when a step's account is first given or
// denied access to the runner's display rather than at every start. Built
// only where its headers are (VX_HAVE_X11).
#pragma once

#ifdef VX_HAVE_X11
#include <X11/Xlib.h>

#include <string>

#include "platform/shared_library.h"

namespace vx {

// The library's file name; the headers compiled against describe this ABI.
inline constexpr char kXlibLibrary[] = "libX11.so.6";

// The functions of libX11 that change a display's host list.
struct XlibCalls {
  decltype(&::XSetErrorHandler) XSetErrorHandler = nullptr;
  decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
  decltype(&::XAddHost) XAddHost = nullptr;
  decltype(&::XRemoveHost) XRemoveHost = nullptr;
  decltype(&::XSync) XSync = nullptr;
  decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
};

// The table filled through the loader, or why it could not be.
BoundLibrary<XlibCalls> BindXlib(LibraryLoader& loader);

// The process's table, bound on the first call through the system loader;
// null when libX11 or one of its functions is missing (*error, when given,
// then says which).
const XlibCalls* XlibLibrary(std::string* error = nullptr);

}  // namespace vx
#endif  // VX_HAVE_X11
