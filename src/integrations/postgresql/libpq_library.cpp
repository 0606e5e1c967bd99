/*
 * Binds the listed libpq functions into one table through a once-only loader: loadLibpq hands a
 * failed load back as an error, while libpq() relies on an earlier success.
 */
#include "integrations/postgresql/libpq_library.h"

namespace corvanel {

Result<const LibpqFunctions*> loadLibpq() {
  return loadLibraryOnce<LibpqFunctions>(CORVANEL_LIBPQ_SONAME, CORVANEL_LIBPQ_PACKAGE,
                                         [](const SharedLibrary& lib, LibpqFunctions& f) -> Status {
                                           CORVANEL_LIBPQ_FUNCTIONS(CORVANEL_LIBRARY_BIND)
                                           return {};
                                         });
}

const LibpqFunctions& libpq() { return loadedLibrary(loadLibpq()); }

}  // namespace corvanel
