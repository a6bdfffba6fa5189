// The terminal screen model's library (libvterm), loaded when a run first
// opens its console rather than at every start: a run that ends before its
// console never maps it.
#pragma once

#include <vterm.h>

#include <string>

#include "platform/shared_library.h"

namespace vx {

// The library's file name; the headers compiled against describe this ABI.
inline constexpr char kVtermLibrary[] = "libvterm.so.0";
static_assert(VTERM_VERSION_MAJOR == 0, "kVtermLibrary names another ABI than vterm.h");

// The functions of libvterm the console calls.
struct VtermCalls {
  decltype(&::vterm_new) vterm_new = nullptr;
  decltype(&::vterm_free) vterm_free = nullptr;
  decltype(&::vterm_set_utf8) vterm_set_utf8 = nullptr;
  decltype(&::vterm_output_set_callback) vterm_output_set_callback = nullptr;
  decltype(&::vterm_input_write) vterm_input_write = nullptr;
  decltype(&::vterm_obtain_state) vterm_obtain_state = nullptr;
  decltype(&::vterm_state_set_callbacks) vterm_state_set_callbacks = nullptr;
  decltype(&::vterm_state_reset) vterm_state_reset = nullptr;
  decltype(&::vterm_state_get_cursorpos) vterm_state_get_cursorpos = nullptr;
};

// The table filled through the loader, or why it could not be.
BoundLibrary<VtermCalls> BindVterm(LibraryLoader& loader);

// The process's table, bound on the first call through the system loader;
// null when libvterm or one of its functions is missing (*error, when
// given, then says which).
const VtermCalls* VtermLibrary(std::string* error = nullptr);

}  // namespace vx
