/*
 * Fills one process-wide table of libcrypto function pointers at run time. LoadCryptoLib starts
 * the load and keeps its outcome, Load opens the library and walks the symbol list, and Resolve
 * fetches one symbol at a time. A caller gets either a pointer to a completely filled table or an
 * error text, never a partly filled table.
 */
#include "service/crypto_lib.h"

#include <dlfcn.h>

namespace vorn {

namespace {

// Fn is deduced from the field passed in, so the cast gives the type that OpenSSL's header
// declares. On failure only *err is written.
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
  // RTLD_NOW binds the library's own references here, so an unresolved one fails the load instead
  // of a later call.
  void* handle = dlopen(kCryptoLibName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    return Error(std::string("load ") + kCryptoLibName + ": " +
                 (why != nullptr ? why : "unknown error"));
  }
  // Static, because the returned pointer must outlive this call.
  static CryptoLib lib;
  Error err;
  // The && chain stops at the first missing symbol, so err names that one.
  bool ok =
      Resolve(handle, "EVP_PKEY_new_raw_public_key",
              &lib.pkey_new_raw_public_key, &err) &&
      Resolve(handle, "EVP_PKEY_free", &lib.pkey_free, &err) &&
      Resolve(handle, "EVP_MD_CTX_new", &lib.md_ctx_new, &err) &&
      Resolve(handle, "EVP_MD_CTX_free", &lib.md_ctx_free, &err) &&
      Resolve(handle, "EVP_DigestVerifyInit", &lib.digest_verify_init, &err) &&
      Resolve(handle, "EVP_DigestVerify", &lib.digest_verify, &err) &&
      Resolve(handle, "EVP_sha256", &lib.sha256, &err) &&
      Resolve(handle, "EVP_DigestInit_ex", &lib.digest_init_ex, &err) &&
      Resolve(handle, "EVP_DigestUpdate", &lib.digest_update, &err) &&
      Resolve(handle, "EVP_DigestFinal_ex", &lib.digest_final_ex, &err) &&
      Resolve(handle, "BIO_new_mem_buf", &lib.bio_new_mem_buf, &err) &&
      Resolve(handle, "BIO_free", &lib.bio_free, &err) &&
      Resolve(handle, "PEM_X509_INFO_read_bio", &lib.pem_x509_info_read_bio,
              &err) &&
      Resolve(handle, "X509_INFO_free", &lib.x509_info_free, &err) &&
      Resolve(handle, "OPENSSL_sk_num", &lib.stack_num, &err) &&
      Resolve(handle, "OPENSSL_sk_value", &lib.stack_value, &err) &&
      Resolve(handle, "OPENSSL_sk_free", &lib.stack_free, &err) &&
      Resolve(handle, "PEM_read_bio_PrivateKey", &lib.pem_read_bio_private_key,
              &err) &&
      Resolve(handle, "X509_check_private_key", &lib.x509_check_private_key,
              &err) &&
      Resolve(handle, "ERR_clear_error", &lib.err_clear_error, &err);
  if (!ok) {
    dlclose(handle);
    return err;
  }
  return static_cast<const CryptoLib*>(&lib);
}

}  // namespace

Result<const CryptoLib*> LoadCryptoLib() {
  // A function-local static is initialised exactly once, even when several
  // threads arrive together.
  static const Result<const CryptoLib*> kLoaded = Load();
  return kLoaded;
}

}  // namespace vorn
