// libcrypto, loaded on first use.
//
// Only `update` needs OpenSSL, so the program is not linked with it: every
// other command would pay for loading the library at start-up. LoadCryptoLib
// opens libcrypto.so.3 once per process and resolves the few functions the
// program calls; their pointer types come from OpenSSL's own headers, so every
// call is still checked by the compiler. The library stays loaded until the
// process ends. Any thread may call; the first call does the loading.
#ifndef VORN_SERVICE_CRYPTO_LIB_H_
#define VORN_SERVICE_CRYPTO_LIB_H_

#include <openssl/evp.h>

#include "base/error.h"

namespace vorn {

inline constexpr char kCryptoLibName[] = "libcrypto.so.3";

struct CryptoLib {
  decltype(&EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
  decltype(&EVP_PKEY_free) pkey_free;
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_DigestVerifyInit) digest_verify_init;
  decltype(&EVP_DigestVerify) digest_verify;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_DigestInit_ex) digest_init_ex;
  decltype(&EVP_DigestUpdate) digest_update;
  decltype(&EVP_DigestFinal_ex) digest_final_ex;
};

// The loaded library, or an error naming it ("load libcrypto.so.3: ...").
// A failure is remembered: later calls return the same error.
Result<const CryptoLib*> LoadCryptoLib();

}  // namespace vorn

#endif  // VORN_SERVICE_CRYPTO_LIB_H_
