// PAM's library (libpam), loaded when a password is first checked or an
// account first logs on rather than at every start: a run that ends before
// its logon never maps it, nor what it brings along.
#pragma once

#include <security/pam_appl.h>

#include <string>

#include "platform/shared_library.h"

namespace vx {

// The library's file name; the headers compiled against describe this ABI.
inline constexpr char kPamLibrary[] = "libpam.so.0";

// The functions of libpam the password check and the logon call.
struct PamCalls {
  decltype(&::pam_start) pam_start = nullptr;
  decltype(&::pam_end) pam_end = nullptr;
  decltype(&::pam_set_item) pam_set_item = nullptr;
  decltype(&::pam_authenticate) pam_authenticate = nullptr;
  decltype(&::pam_acct_mgmt) pam_acct_mgmt = nullptr;
  decltype(&::pam_setcred) pam_setcred = nullptr;
  decltype(&::pam_open_session) pam_open_session = nullptr;
  decltype(&::pam_close_session) pam_close_session = nullptr;
  decltype(&::pam_getenvlist) pam_getenvlist = nullptr;
  decltype(&::pam_strerror) pam_strerror = nullptr;
};

// The table filled through the loader, or why it could not be.
BoundLibrary<PamCalls> BindPam(LibraryLoader& loader);

// The process's table, bound on the first call through the interposable
// system loader (a preloaded PAM stand-in takes the calls, as it would from
// a program linked against libpam); null when libpam or one of its
// functions is missing (*error, when given, then says which).
const PamCalls* PamLibrary(std::string* error = nullptr);

}  // namespace vx
