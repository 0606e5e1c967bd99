// Never installed: a library that links libcurl, the MariaDB client and libpq and uses exactly
// the functions the agent binds when it loads them at run time. dpkg-shlibdeps reads it at
// packaging time (package_deps.cmake) and gives, from the libraries' symbols files, the oldest
// package versions that provide those functions.
#include "base/curl_library.h"
#include "integrations/mysql/mariadb_library.h"
#include "integrations/postgresql/libpq_library.h"

#define CORVANEL_PROBE_ENTRY(name) reinterpret_cast<const void*>(&::name),

extern "C" const void* const corvanel_runtime_symbols[] = {
    CORVANEL_LIBCURL_FUNCTIONS(CORVANEL_PROBE_ENTRY)
        CORVANEL_MARIADB_FUNCTIONS(CORVANEL_PROBE_ENTRY)
            CORVANEL_LIBPQ_FUNCTIONS(CORVANEL_PROBE_ENTRY)};
