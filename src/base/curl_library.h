// The libcurl functions the HTTP client uses, from a libcurl loaded on the first request.
#pragma once

#include <curl/curl.h>

#include "base/error.h"
#include "base/shared_library.h"

namespace corvanel {

// Each member is the libcurl function of the same name.
// clang-format off
#define CORVANEL_LIBCURL_FUNCTIONS(F) \
  F(curl_global_init) F(curl_easy_init) F(curl_easy_reset) F(curl_easy_cleanup) \
  F(curl_easy_setopt) F(curl_easy_perform) F(curl_easy_getinfo) F(curl_easy_strerror) \
  F(curl_slist_append) F(curl_slist_free_all) F(curl_url) F(curl_url_set) F(curl_url_get) \
  F(curl_url_cleanup) F(curl_url_strerror) F(curl_free)
// clang-format on

struct LibcurlFunctions {
  CORVANEL_LIBCURL_FUNCTIONS(CORVANEL_LIBRARY_MEMBER)
};

// Loads libcurl and runs its global initialisation the first time; every later call gives the same
// answer. The error names the library or function that could not be found.
Result<const LibcurlFunctions*> loadLibcurl();

// The loaded functions, for code that runs only after loadLibcurl() succeeded.
const LibcurlFunctions& libcurl();

}  // namespace corvanel
