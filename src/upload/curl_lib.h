// libcurl, loaded with dlopen on first use.
//
// Only the upload engine needs libcurl, and linking it would make every
// command pay for loading its thirty-odd libraries at start-up. So the
// program never links it: LoadCurl() opens "libcurl.so.4" once, resolves the
// entry points the engine uses and runs curl_global_init. The pointers are
// typed from the real header (decltype(&curl_easy_init)), so the compiler
// still checks every call.
//
// Members are named without the "curl_" prefix because curl.h defines
// curl_easy_setopt and friends as function-like macros under GCC.
//
// Threads: LoadCurl may be called from any thread; the table it returns is
// immutable and lives until the process ends.
#ifndef VORN_UPLOAD_CURL_LIB_H_
#define VORN_UPLOAD_CURL_LIB_H_

#include <curl/curl.h>

#include "base/error.h"

namespace vorn {

inline constexpr char kCurlLibraryName[] = "libcurl.so.4";

struct CurlLib {
  decltype(&curl_global_init) global_init;
  decltype(&curl_version_info) version_info;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_socket_action) multi_socket_action;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
};

// The process-wide table for kCurlLibraryName, loaded and initialised on the
// first call. A failure is remembered and returned again, e.g.
// "load libcurl.so.4: libcurl.so.4: cannot open shared object file: ...".
Result<const CurlLib*> LoadCurl();

// Opens the named library and resolves the table without initialising it or
// remembering anything; for tests of the failure path.
Result<const CurlLib*> LoadCurlFrom(const char* library);

}  // namespace vorn

#endif  // VORN_UPLOAD_CURL_LIB_H_
