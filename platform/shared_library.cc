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
  explicit DynamicLinkerLoader(bool global_scope_first) : global_scope_first_(global_scope_first) {}

  void* Open(const std::string& soname, std::string* error) override {
    // Every symbol bound now: a library that lacks one of its own
    // dependencies fails here, not in the middle of a call.
    void* library = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) *error = LinkerError("not found");
    return library;
  }

  void* Symbol(void* library, const std::string& name, std::string* error) override {
    if (global_scope_first_) {
      // The opened library is local, so what is found here comes from the
      // program, its libraries or a preloaded one, as a link would take it.
      if (void* address = ::dlsym(RTLD_DEFAULT, name.c_str())) return address;
    }
    ::dlerror();  // a null symbol is an error only when the linker says so
    void* address = ::dlsym(library, name.c_str());
    if (address == nullptr) *error = LinkerError("the symbol is null");
    return address;
  }

 private:
  const bool global_scope_first_;
};

}  // namespace

LibraryLoader& SystemLibraryLoader() {
  static DynamicLinkerLoader loader(/*global_scope_first=*/false);
  return loader;
}

LibraryLoader& InterposableLibraryLoader() {
  static DynamicLinkerLoader loader(/*global_scope_first=*/true);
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
