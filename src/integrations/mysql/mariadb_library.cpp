#include "integrations/mysql/mariadb_library.h"

namespace corvanel {

Result<const MariadbFunctions*> loadMariadb() {
  return loadLibraryOnce<MariadbFunctions>(
      CORVANEL_MARIADB_SONAME, CORVANEL_MARIADB_PACKAGE,
      [](const SharedLibrary& lib, MariadbFunctions& f) -> Status {
        CORVANEL_MARIADB_FUNCTIONS(CORVANEL_LIBRARY_BIND)
        if (f.mysql_server_init(0, nullptr, nullptr) != 0) {
          return fail("the MariaDB client library could not start");
        }
        return {};
      });
}

const MariadbFunctions& mariadb() { return loadedLibrary(loadMariadb()); }

}  // namespace corvanel
