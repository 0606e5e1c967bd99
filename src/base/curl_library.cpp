#include "base/curl_library.h"

namespace corvanel {

Result<const LibcurlFunctions*> loadLibcurl() {
  return loadLibraryOnce<LibcurlFunctions>(
      CORVANEL_LIBCURL_SONAME, "libcurl4",
      [](const SharedLibrary& lib, LibcurlFunctions& f) -> Status {
        CORVANEL_LIBCURL_FUNCTIONS(CORVANEL_LIBRARY_BIND)
        if (const CURLcode rc = f.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
          return fail(std::string("libcurl could not start: ") + f.curl_easy_strerror(rc));
        }
        return {};
      });
}

const LibcurlFunctions& libcurl() { return loadedLibrary(loadLibcurl()); }

}  // namespace corvanel
