/*
 * Looks up libcups functions by name and hands them out as a table of pointers.
 */
#include "platform/cups_library.h"

namespace vx {

BoundLibrary<CupsCalls> BindCups(LibraryLoader& loader) {
  BoundLibrary<CupsCalls> bound;
  CupsCalls& c = bound.calls;
  SymbolBinder cups(loader, kCupsLibrary);
  // Each field of CupsCalls needs its Bind here; one without it stays null.
  cups.Bind(&c.cupsGetDests2, "cupsGetDests2");
  cups.Bind(&c.cupsFreeDests, "cupsFreeDests");
  cups.Bind(&c.cupsGetOption, "cupsGetOption");
  cups.Bind(&c.cupsCopyDestInfo, "cupsCopyDestInfo");
  cups.Bind(&c.cupsFreeDestInfo, "cupsFreeDestInfo");
  bound.error = cups.error();
  return bound;
}

const CupsCalls* CupsLibrary(std::string* error) { return BoundOnce<CupsCalls, BindCups>(error); }

}  // namespace vx
