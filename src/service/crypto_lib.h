// libcrypto, loaded on first use.
//
// Only `update` (signatures) and the checks of the TLS files of the
// configuration need OpenSSL, so the program is not linked with it: every
// other command would pay for loading the library at start-up. LoadCryptoLib
// opens libcrypto.so.3 once per process and resolves the few functions the
// program calls; their pointer types come from OpenSSL's own headers, so every
// call is still checked by the compiler. The library stays loaded until the
// process ends. Any thread may call; the first call does the loading.
#ifndef VORN_SERVICE_CRYPTO_LIB_H_
#define VORN_SERVICE_CRYPTO_LIB_H_

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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
  // PEM files (service/tls_files). The stack helpers of the headers are
  // inline calls of OPENSSL_sk_*, so those are taken directly.
  decltype(&BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&BIO_free) bio_free;
  decltype(&PEM_X509_INFO_read_bio) pem_x509_info_read_bio;
  decltype(&X509_INFO_free) x509_info_free;
  decltype(&OPENSSL_sk_num) stack_num;
  decltype(&OPENSSL_sk_value) stack_value;
  decltype(&OPENSSL_sk_free) stack_free;
  decltype(&PEM_read_bio_PrivateKey) pem_read_bio_private_key;
  decltype(&X509_check_private_key) x509_check_private_key;
  decltype(&ERR_clear_error) err_clear_error;
};

// The loaded library, or an error naming it ("load libcrypto.so.3: ...").
// A failure is remembered: later calls return the same error.
Result<const CryptoLib*> LoadCryptoLib();

}  // namespace vorn

#endif  // VORN_SERVICE_CRYPTO_LIB_H_
