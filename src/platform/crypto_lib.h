// libcrypto, loaded on first use.
//
// Only `update` needs OpenSSL, so the program is not linked with it: every
// other command would pay for loading the library at start-up. LoadCryptoLib
// opens libcrypto.so.3 once per process and resolves the few functions the
// program calls; their pointer types come from OpenSSL's own headers, so every
// call is still checked by the compiler. The library stays loaded until the
// process ends. Any thread may call; the first call does the loading.
#ifndef VORN_PLATFORM_CRYPTO_LIB_H_
#define VORN_PLATFORM_CRYPTO_LIB_H_

#include <openssl/evp.h>

#include "platform/error.h"

namespace vorn {

inline constexpr char kCryptoLibName[] = "libcrypto.so.3";

struct CryptoLib {
  decltype(&EVP_PKEY_new_raw_public_key) PKEY_new_raw_public_key;
  decltype(&EVP_PKEY_free) PKEY_free;
  decltype(&EVP_MD_CTX_new) MD_CTX_new;
  decltype(&EVP_MD_CTX_free) MD_CTX_free;
  decltype(&EVP_DigestVerifyInit) DigestVerifyInit;
  decltype(&EVP_DigestVerify) DigestVerify;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_DigestInit_ex) DigestInit_ex;
  decltype(&EVP_DigestUpdate) DigestUpdate;
  decltype(&EVP_DigestFinal_ex) DigestFinal_ex;
};

// The loaded library, or an error naming it ("load libcrypto.so.3: ...").
// A failure is remembered: later calls return the same error.
Result<const CryptoLib*> LoadCryptoLib();

}  // namespace vorn

#endif  // VORN_PLATFORM_CRYPTO_LIB_H_
