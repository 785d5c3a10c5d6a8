/*
 * Fills one static table of libcrypto function pointers through dlopen and dlsym. LoadCryptoLib
 * runs Load once and keeps its result, table or error; Load calls Resolve for one symbol after
 * another.
 */
#include "platform/crypto_lib.h"

#include <dlfcn.h>

namespace vorn {

namespace {

// Fn is deduced from the table field, so the cast yields that field's type. On failure *fn stays
// untouched.
template <typename Fn>
bool Resolve(void* handle, const char* name, Fn* fn, Error* err) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    *err = Error(std::string("load ") + kCryptoLibName + ": missing symbol " +
                 name);
    return false;
  }
  *fn = reinterpret_cast<Fn>(sym);
  return true;
}

Result<const CryptoLib*> Load() {
  // RTLD_NOW makes unresolved references fail here rather than at a later call.
  void* handle = dlopen(kCryptoLibName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error(std::string("load ") + kCryptoLibName + ": " +
                 (why != nullptr ? why : "unknown error"));
  }
  static CryptoLib lib;
  Error err;
  // The && chain stops at the first missing symbol, so err names that one.
  bool ok =
      Resolve(handle, "EVP_PKEY_new_raw_public_key",
              &lib.PKEY_new_raw_public_key, &err) &&
      Resolve(handle, "EVP_PKEY_free", &lib.PKEY_free, &err) &&
      Resolve(handle, "EVP_MD_CTX_new", &lib.MD_CTX_new, &err) &&
      Resolve(handle, "EVP_MD_CTX_free", &lib.MD_CTX_free, &err) &&
      Resolve(handle, "EVP_DigestVerifyInit", &lib.DigestVerifyInit, &err) &&
      Resolve(handle, "EVP_DigestVerify", &lib.DigestVerify, &err) &&
      Resolve(handle, "EVP_sha256", &lib.sha256, &err) &&
      Resolve(handle, "EVP_DigestInit_ex", &lib.DigestInit_ex, &err) &&
      Resolve(handle, "EVP_DigestUpdate", &lib.DigestUpdate, &err) &&
      Resolve(handle, "EVP_DigestFinal_ex", &lib.DigestFinal_ex, &err);
  if (!ok) {
    // Closed only on failure: the table's pointers lead into the library.
    dlclose(handle);
    return err;
  }
  return static_cast<const CryptoLib*>(&lib);
}

}  // namespace

Result<const CryptoLib*> LoadCryptoLib() {
  // A function-local static is initialised exactly once, even when several
  // threads arrive together.
  static const Result<const CryptoLib*> loaded = Load();
  return loaded;
}

}  // namespace vorn
