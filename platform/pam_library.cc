/*
 * Fills a table of libpam function pointers by symbol name and gives callers access to one table
 * bound for the process.
 */
#include "platform/pam_library.h"

namespace vx {

BoundLibrary<PamCalls> BindPam(LibraryLoader& loader) {
  BoundLibrary<PamCalls> bound;
  // Refers into bound, so the binds below fill the very table that is returned.
  PamCalls& c = bound.calls;
  SymbolBinder pam(loader, kPamLibrary);
  pam.Bind(&c.pam_start, "pam_start");
  pam.Bind(&c.pam_end, "pam_end");
  pam.Bind(&c.pam_set_item, "pam_set_item");
  pam.Bind(&c.pam_authenticate, "pam_authenticate");
  pam.Bind(&c.pam_acct_mgmt, "pam_acct_mgmt");
  pam.Bind(&c.pam_setcred, "pam_setcred");
  pam.Bind(&c.pam_open_session, "pam_open_session");
  pam.Bind(&c.pam_close_session, "pam_close_session");
  pam.Bind(&c.pam_getenvlist, "pam_getenvlist");
  pam.Bind(&c.pam_strerror, "pam_strerror");
  // Taken after the last Bind, so it can reflect all of them.
  bound.error = pam.error();
  return bound;
}

const PamCalls* PamLibrary(std::string* error) {
  return BoundOnce<PamCalls, BindPam, InterposableLibraryLoader>(error);
}

}  // namespace vx
