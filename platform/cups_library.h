// The print server's client library (libcups), loaded when the printers
// list is first asked for: most runs print nothing and should not pay for
// it and what it brings along (TLS, Kerberos, service discovery, the bus)
// at every start.
#pragma once

#include <cups/cups.h>

#include <string>

#include "platform/shared_library.h"

namespace vx {

// The library's file name; the headers compiled against describe this ABI.
inline constexpr char kCupsLibrary[] = "libcups.so.2";

// The functions of libcups the runner calls.
struct CupsCalls {
  decltype(&::cupsGetDests2) cupsGetDests2 = nullptr;
  decltype(&::cupsFreeDests) cupsFreeDests = nullptr;
  decltype(&::cupsGetOption) cupsGetOption = nullptr;
  decltype(&::cupsCopyDestInfo) cupsCopyDestInfo = nullptr;
  decltype(&::cupsFreeDestInfo) cupsFreeDestInfo = nullptr;
};

// The table filled through the loader, or why it could not be.
BoundLibrary<CupsCalls> BindCups(LibraryLoader& loader);

// The process's table, bound on the first call through the system loader;
// null when libcups or one of its functions is missing (*error, when
// given, then says which).
const CupsCalls* CupsLibrary(std::string* error = nullptr);

}  // namespace vx
