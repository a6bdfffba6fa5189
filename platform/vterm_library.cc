/*
 * Looks up the libvterm functions by name and keeps one table for the process. BoundOnce runs
 * BindVterm a single time, so a failed load is remembered, not tried again.
 */
#include "platform/vterm_library.h"

namespace vx {

BoundLibrary<VtermCalls> BindVterm(LibraryLoader& loader) {
  BoundLibrary<VtermCalls> bound;
  VtermCalls& c = bound.calls;
  SymbolBinder vterm(loader, kVtermLibrary);
  vterm.Bind(&c.vterm_new, "vterm_new");
  vterm.Bind(&c.vterm_free, "vterm_free");
  vterm.Bind(&c.vterm_set_utf8, "vterm_set_utf8");
  vterm.Bind(&c.vterm_output_set_callback, "vterm_output_set_callback");
  vterm.Bind(&c.vterm_input_write, "vterm_input_write");
  vterm.Bind(&c.vterm_obtain_state, "vterm_obtain_state");
  vterm.Bind(&c.vterm_state_set_callbacks, "vterm_state_set_callbacks");
  vterm.Bind(&c.vterm_state_reset, "vterm_state_reset");
  vterm.Bind(&c.vterm_state_get_cursorpos, "vterm_state_get_cursorpos");
  // Read after the last Bind, so that it covers every lookup above.
  bound.error = vterm.error();
  return bound;
}

const VtermCalls* VtermLibrary(std::string* error) {
  return BoundOnce<VtermCalls, BindVterm>(error);
}

}  // namespace vx
