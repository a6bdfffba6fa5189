/*
 * Fills the table of libX11 functions by symbol name, passes on the binder's error text and
 * obtains the process's table through BoundOnce; without VX_HAVE_X11 none of it is compiled.
 */
#include "platform/xlib_library.h"

#ifdef VX_HAVE_X11
namespace vx {

BoundLibrary<XlibCalls> BindXlib(LibraryLoader& loader) {
  BoundLibrary<XlibCalls> bound;
  XlibCalls& c = bound.calls;
  SymbolBinder xlib(loader, kXlibLibrary);
  xlib.Bind(&c.XSetErrorHandler, "XSetErrorHandler");
  xlib.Bind(&c.XOpenDisplay, "XOpenDisplay");
  xlib.Bind(&c.XAddHost, "XAddHost");
  xlib.Bind(&c.XRemoveHost, "XRemoveHost");
  xlib.Bind(&c.XSync, "XSync");
  xlib.Bind(&c.XCloseDisplay, "XCloseDisplay");
  bound.error = xlib.error();
  return bound;
}

const XlibCalls* XlibLibrary(std::string* error) { return BoundOnce<XlibCalls, BindXlib>(error); }

}  // namespace vx
#endif  // VX_HAVE_X11
