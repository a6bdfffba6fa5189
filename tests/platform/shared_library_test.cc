#include "platform/shared_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/cups_library.h"
#include "platform/jpeg_library.h"
#include "platform/pam_library.h"
#include "platform/vterm_library.h"
#include "platform/xcb_library.h"
#include "platform/xlib_library.h"
#include "support/refusing_library_loader.h"

namespace vx {
namespace {

using testing::RefusingLibraryLoader;

TEST(SymbolBinderTest, AMissingLibraryIsAnErrorThatNamesIt) {
  SymbolBinder binder(SystemLibraryLoader(), "libvx-no-such-library.so.0");
  int (*function)() = &::getpid;
  binder.Bind(&function, "getpid");
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(binder.error().rfind("cannot load libvx-no-such-library.so.0: ", 0), 0u)
      << binder.error();
}

TEST(SymbolBinderTest, TheFirstMissingSymbolIsTheError) {
  SymbolBinder binder(SystemLibraryLoader(), "libc.so.6");
  int (*found)() = nullptr;
  int (*missing)() = &::getpid;
  int (*also_missing)() = &::getpid;
  binder.Bind(&found, "getpid");
  binder.Bind(&missing, "vx_no_such_function");
  binder.Bind(&also_missing, "vx_no_such_function_either");
  EXPECT_EQ(found(), ::getpid());
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(also_missing, nullptr);
  EXPECT_EQ(binder.error().rfind("libc.so.6 has no vx_no_such_function: ", 0), 0u)
      << binder.error();
}

// Each library the runner loads on first use: how its table is bound, the
// libraries it comes from and one of its functions.
struct Facility {
  const char* name;
  std::function<std::string(LibraryLoader&)> bind_error;
  std::vector<std::string> sonames;
  std::string function;
};

std::vector<Facility> Facilities() {
  std::vector<Facility> facilities = {
      {"cups",
       [](LibraryLoader& l) { return BindCups(l).error; },
       {kCupsLibrary},
       "cupsCopyDestInfo"},
      {"jpeg",
       [](LibraryLoader& l) { return BindJpeg(l).error; },
       {kJpegLibrary},
       "jpeg_write_scanlines"},
      {"pam", [](LibraryLoader& l) { return BindPam(l).error; }, {kPamLibrary}, "pam_getenvlist"},
      {"vterm",
       [](LibraryLoader& l) { return BindVterm(l).error; },
       {kVtermLibrary},
       "vterm_state_set_callbacks"},
      {"xcb",
       [](LibraryLoader& l) { return BindXcb(l).error; },
       {kXcbLibrary, kXcbResLibrary},
       "xcb_res_query_client_ids"},
  };
#ifdef VX_HAVE_X11
  facilities.push_back(
      {"xlib", [](LibraryLoader& l) { return BindXlib(l).error; }, {kXlibLibrary}, "XAddHost"});
#endif
  return facilities;
}

// The build's own packages install every one of these libraries, so each
// table binds whole: a misspelt name or a wrong soname fails here.
TEST(LoadedLibrariesTest, EveryTableBindsFromTheInstalledLibraries) {
  for (const Facility& facility : Facilities()) {
    EXPECT_EQ(facility.bind_error(SystemLibraryLoader()), "") << facility.name;
    // What no preloaded library stands in for still comes from the library
    // itself (the runner's tests preload a PAM stand-in for the other way).
    EXPECT_EQ(facility.bind_error(InterposableLibraryLoader()), "") << facility.name;
  }
}

TEST(LoadedLibrariesTest, AMissingLibraryOrFunctionLeavesNoTable) {
  for (const Facility& facility : Facilities()) {
    for (const std::string& soname : facility.sonames) {
      RefusingLibraryLoader loader;
      loader.RefuseLibrary(soname);
      EXPECT_EQ(facility.bind_error(loader), "cannot load " + soname + ": refused by the test")
          << facility.name;
    }
    RefusingLibraryLoader loader;
    loader.RefuseSymbol(facility.function);
    EXPECT_EQ(facility.bind_error(loader),
              facility.sonames.back() + " has no " + facility.function + ": refused by the test")
        << facility.name;
  }
}

}  // namespace
}  // namespace vx
