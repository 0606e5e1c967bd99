// Client libraries loaded when first needed instead of when the program starts. libcurl, the
// MariaDB client and libpq bring about thirty more libraries with them, and the dynamic loader's
// work on those was most of the cost of starting the binary. Most commands never use them, and an
// agent with no database integration configured loads only libcurl, for its first post.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvanel {

class SharedLibrary {
 public:
  // Opens the library by its soname (searched like a linked library) with every function bound
  // at once. It is never closed: it stays loaded for the life of the process. package names the
  // Debian package that holds it: a failure then says to install it (the package only
  // recommends the database clients, so a server may lack them).
  static Result<SharedLibrary> open(std::string soname, std::string_view package = {});

  // Sets fn to the library's function `name`; the caller's declaration gives its type.
  template <class Fn>
  Status bind(const char* name, Fn*& fn) const {
    void* found = symbol(name);
    if (found == nullptr) return fail(soname_ + " has no function " + name);
    fn = reinterpret_cast<Fn*>(found);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

// A library's table of functions is a struct with one member per function, named and typed as the
// function itself, declared from one list so that the members and their binding cannot drift:
//   #define FOO_FUNCTIONS(F) F(foo_open) F(foo_close)
//   struct FooFunctions { FOO_FUNCTIONS(CORVANEL_LIBRARY_MEMBER) };
// and bound, in the fill function given to loadLibraryOnce, with `lib` the opened library and `f`
// the table:
//   FOO_FUNCTIONS(CORVANEL_LIBRARY_BIND)
#define CORVANEL_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define CORVANEL_LIBRARY_BIND(name) \
  if (auto bound = lib.bind(#name, f.name); !bound) return bound;

// Opens the library and fills its table on the first call; every later call, from any thread,
// gives the same answer. fill(lib, table) binds the table and runs the library's own
// initialisation, if it has one. package: as for SharedLibrary::open.
template <class Functions, class Fill>
Result<const Functions*> loadLibraryOnce(const char* soname, const char* package, Fill fill) {
  static const Result<const Functions*> loaded = [&]() -> Result<const Functions*> {
    static Functions table;
    const auto lib = SharedLibrary::open(soname, package);
    if (!lib) return std::unexpected(lib.error());
    if (auto filled = fill(*lib, table); !filled) return std::unexpected(filled.error());
    return &table;
  }();
  return loaded;
}

// The table of a library that loaded, for code that runs only after its loader succeeded.
template <class Functions>
const Functions& loadedLibrary(const Result<const Functions*>& loaded) {
  if (!loaded) std::abort();  // the loader was not called first: a programming error
  return **loaded;
}

}  // namespace corvanel
