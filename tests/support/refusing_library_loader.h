// A LibraryLoader that refuses chosen libraries and symbols and passes every
// other request to the dynamic linker, for tests of what a missing library
// or a library without one of its functions does.
#pragma once

#include <set>
#include <string>

#include "platform/shared_library.h"

namespace vx::testing {

class RefusingLibraryLoader final : public LibraryLoader {
 public:
  // Makes every later Open of the soname fail.
  void RefuseLibrary(const std::string& soname) { libraries_.insert(soname); }
  // Makes every later Symbol of the name fail, in whatever library.
  void RefuseSymbol(const std::string& name) { symbols_.insert(name); }

  void* Open(const std::string& soname, std::string* error) override {
    if (libraries_.count(soname) != 0) {
      *error = "refused by the test";
      return nullptr;
    }
    return SystemLibraryLoader().Open(soname, error);
  }

  void* Symbol(void* library, const std::string& name, std::string* error) override {
    if (symbols_.count(name) != 0) {
      *error = "refused by the test";
      return nullptr;
    }
    return SystemLibraryLoader().Symbol(library, name, error);
  }

 private:
  std::set<std::string> libraries_;
  std::set<std::string> symbols_;
};

}  // namespace vx::testing
