/*
 * Opens libcurl at run time and turns it into a table of typed function pointers. Both public
 * functions go through Open, which returns a table only when all its symbols were found. LoadCurl
 * adds global initialisation and keeps the one outcome, table or error, for later callers.
 */
#include "upload/curl_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace vorn {

namespace {

// Resolves one symbol into a typed pointer; records the first failure.
template <typename Fn>
void Resolve(void* handle, const char* name, Fn* slot, std::string* missing) {
  *slot = reinterpret_cast<Fn>(dlsym(handle, name));
  // Keeping just the first missing name lets Open resolve the whole table and test for failure
  // once at the end.
  if (*slot == nullptr && missing->empty()) *missing = name;
}

Result<const CurlLib*> Open(const char* library) {
  std::string prefix = std::string("load ") + library + ": ";
  // RTLD_NODELETE: the table outlives any handle we could close, and libcurl
  // keeps global state once initialised.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    return Error(prefix + (why != nullptr ? why : "cannot be loaded"));
  }
  auto* lib = new CurlLib();  // lives for the process, like the library
  std::string missing;
  // The pointer type is deduced from the field, so the compiler cannot notice a name paired with
  // the wrong field.
  Resolve(handle, "curl_global_init", &lib->global_init, &missing);
  Resolve(handle, "curl_version_info", &lib->version_info, &missing);
  Resolve(handle, "curl_easy_init", &lib->easy_init, &missing);
  Resolve(handle, "curl_easy_cleanup", &lib->easy_cleanup, &missing);
  Resolve(handle, "curl_easy_reset", &lib->easy_reset, &missing);
  Resolve(handle, "curl_easy_setopt", &lib->easy_setopt, &missing);
  Resolve(handle, "curl_easy_getinfo", &lib->easy_getinfo, &missing);
  Resolve(handle, "curl_easy_strerror", &lib->easy_strerror, &missing);
  Resolve(handle, "curl_easy_pause", &lib->easy_pause, &missing);
  Resolve(handle, "curl_multi_init", &lib->multi_init, &missing);
  Resolve(handle, "curl_multi_cleanup", &lib->multi_cleanup, &missing);
  Resolve(handle, "curl_multi_setopt", &lib->multi_setopt, &missing);
  Resolve(handle, "curl_multi_add_handle", &lib->multi_add_handle, &missing);
  Resolve(handle, "curl_multi_remove_handle", &lib->multi_remove_handle,
          &missing);
  Resolve(handle, "curl_multi_socket_action", &lib->multi_socket_action,
          &missing);
  Resolve(handle, "curl_multi_info_read", &lib->multi_info_read, &missing);
  Resolve(handle, "curl_multi_strerror", &lib->multi_strerror, &missing);
  Resolve(handle, "curl_slist_append", &lib->slist_append, &missing);
  Resolve(handle, "curl_slist_free_all", &lib->slist_free_all, &missing);
  Resolve(handle, "curl_url", &lib->url, &missing);
  Resolve(handle, "curl_url_cleanup", &lib->url_cleanup, &missing);
  Resolve(handle, "curl_url_set", &lib->url_set, &missing);
  Resolve(handle, "curl_url_get", &lib->url_get, &missing);
  Resolve(handle, "curl_free", &lib->free, &missing);
  if (!missing.empty()) {
    delete lib;
    // RTLD_NODELETE keeps the library mapped, so this only gives up the reference.
    dlclose(handle);
    return Error(prefix + "symbol " + missing + " not found");
  }
  return static_cast<const CurlLib*>(lib);
}

}  // namespace

Result<const CurlLib*> LoadCurlFrom(const char* library) {
  return Open(library);
}

Result<const CurlLib*> LoadCurl() {
  static std::once_flag once;
  static const CurlLib* lib = nullptr;
  static Error* failure = nullptr;
  // Threads that arrive during the first load wait here until it ends. Afterwards exactly one of
  // lib and failure is set.
  std::call_once(once, [] {
    Result<const CurlLib*> r = Open(kCurlLibraryName);
    if (!r.ok()) {
      failure = new Error(r.error());
      return;
    }
    // Without SSL/Win32 flags nothing else is set up; NOSIGNAL per handle
    // keeps libcurl away from the process's signal handling.
    CURLcode rc = (*r)->global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      failure =
          new Error(std::string("load ") + kCurlLibraryName +
                    ": curl_global_init failed: " + (*r)->easy_strerror(rc));
      return;
    }
    // Assigned last, so a non-null lib also means that curl_global_init succeeded.
    lib = *r;
  });
  // A failed load is not tried again: later calls copy the same stored error.
  if (lib == nullptr) return *failure;
  return lib;
}

}  // namespace vorn
