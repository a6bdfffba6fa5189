#include "platform/shared_library.h"

#include <dlfcn.h>

namespace vx {
namespace {

// The text of the dynamic linker's last failure, or the fallback.
std::string LinkerError(const char* fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? text : fallback;
}

class DynamicLinkerLoader final : public LibraryLoader {
 public:
  void* Open(const std::string& soname, std::string* error) override {
    // Every symbol bound now: a library that lacks one of its own
    // dependencies fails here, not in the middle of a call.
    void* library = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) *error = LinkerError("not found");
    return library;
  }

  void* Symbol(void* library, const std::string& name, std::string* error) override {
    ::dlerror();  // a null symbol is an error only when the linker says so
    void* address = ::dlsym(library, name.c_str());
    if (address == nullptr) *error = LinkerError("the symbol is null");
    return address;
  }
};

}  // namespace

LibraryLoader& SystemLibraryLoader() {
  static DynamicLinkerLoader loader;
  return loader;
}

SymbolBinder::SymbolBinder(LibraryLoader& loader, const std::string& soname)
    : loader_(loader), soname_(soname) {
  std::string reason;
  library_ = loader_.Open(soname_, &reason);
  if (library_ == nullptr) error_ = "cannot load " + soname_ + ": " + reason;
}

void* SymbolBinder::Find(const std::string& name) {
  if (library_ == nullptr) return nullptr;
  std::string reason;
  void* address = loader_.Symbol(library_, name, &reason);
  if (address == nullptr && error_.empty()) error_ = soname_ + " has no " + name + ": " + reason;
  return address;
}

}  // namespace vx
