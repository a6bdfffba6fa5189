// Libraries that only some runs need, opened on their first use instead of
// at every start of the program. One interface for opening a library and
// finding its symbols, the dynamic linker's implementation of it, and a
// binder that fills a table of function pointers by name and keeps the
// first failure as a readable text. A library once opened stays open for
// the life of the process, since its functions may be held anywhere.
#pragma once

#include <functional>
#include <string>

namespace vx {

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // Opens the library of that file name (its soname); null with *error set
  // when it cannot be.
  virtual void* Open(const std::string& soname, std::string* error) = 0;
  // The address of the named symbol of an opened library; null with *error
  // set when the library has none.
  virtual void* Symbol(void* library, const std::string& name, std::string* error) = 0;
};

// The dynamic linker's loader (dlopen with every symbol bound at once, and
// dlsym). It is shared and holds no state of its own.
LibraryLoader& SystemLibraryLoader();

// The dynamic linker's loader for a library whose functions a preloaded
// library may stand in for (pam_wrapper does so for PAM's in the tests): a
// symbol is looked up in the program's global scope first, so the function
// called is the one a program linked against the library would call, and
// only then in the opened library.
LibraryLoader& InterposableLibraryLoader();

// A table of a library's functions, or why it could not be filled.
template <typename Calls>
struct BoundLibrary {
  Calls calls{};
  std::string error;  // empty when every entry was found

  // True when the table is whole.
  bool ok() const { return error.empty(); }
  // The table when it is whole; else null, with *error (when given) set.
  const Calls* table(std::string* error) const {
    if (!ok() && error != nullptr) *error = this->error;
    return ok() ? &calls : nullptr;
  }
};

// Where a module takes a library's table from: the process's (a facility's
// XxxLibrary, bound on first use) or a test's; null with *error (when
// given) set when there is none.
template <typename Calls>
using LibrarySource = std::function<const Calls*(std::string* error)>;

// Fills the entries of a table from one library.
class SymbolBinder {
 public:
  // Opens the library through the loader; a failure is kept for error().
  SymbolBinder(LibraryLoader& loader, const std::string& soname);

  // Points *entry at the library's symbol of that name; null when it is
  // missing, which error() then tells (the first failure is kept).
  template <typename T>
  void Bind(T** entry, const std::string& name) {
    *entry = reinterpret_cast<T*>(Find(name));
  }
  // Empty when the library opened and every symbol asked for was found;
  // else the first failure ("cannot load <soname>: <reason>" or
  // "<soname> has no <symbol>: <reason>").
  const std::string& error() const { return error_; }

 private:
  void* Find(const std::string& name);

  LibraryLoader& loader_;
  std::string soname_;
  void* library_ = nullptr;
  std::string error_;
};

// The process's table of a library, filled by Bind through the loader
// (the system's unless named) on the first call; null when that failed
// (*error, when given, then says why).
template <typename Calls, BoundLibrary<Calls> (*Bind)(LibraryLoader&),
          LibraryLoader& (*Loader)() = SystemLibraryLoader>
const Calls* BoundOnce(std::string* error) {
  static const BoundLibrary<Calls> bound = Bind(Loader());
  return bound.table(error);
}

}  // namespace vx
