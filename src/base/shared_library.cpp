/*
 * Loads a library through dlopen and turns a refusal into a message a person can act on; bind, in
 * the header, then resolves functions through symbol.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <string_view>

namespace corvanel {

Result<SharedLibrary> SharedLibrary::open(std::string soname, std::string_view package) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror's text starts with the name already: "libfoo.so.1: cannot open shared object...".
    const char* error = ::dlerror();
    std::string_view why = error != nullptr ? error : "unknown error";
    // Cuts the name and the two characters ": " so that the message below names the library once.
    if (why.starts_with(soname + ": ")) why.remove_prefix(soname.size() + 2);
    std::string message = "could not load " + soname + ": " + std::string(why);
    if (!package.empty()) message += "; install the package " + std::string(package);
    return fail(message);
  }
  return SharedLibrary(handle, std::move(soname));
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace corvanel
