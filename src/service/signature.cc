#include "service/signature.h"

#include <errno.h>
#include <unistd.h>

#include <memory>

#include "base/text.h"
#include "service/crypto_lib.h"

namespace vorn {

namespace {

// DER header of a SubjectPublicKeyInfo for an Ed25519 key (RFC 8410): a
// SEQUENCE holding the algorithm 1.3.101.112 and a 33-byte BIT STRING.
constexpr uint8_t kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Error("base64: length not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = Base64Value(c);
      if (v[j] < 0 || pad > 0) return Error("base64: invalid character");
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical form only: the bits a padded group leaves over are zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      return Error("base64: invalid padding");
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

Result<Ed25519PublicKey> ParseEd25519PublicKey(std::string_view spki_base64) {
  Result<std::string> der = DecodeBase64(spki_base64);
  if (!der.ok()) return Error::Wrap("public key: ", der.error());
  constexpr size_t kPrefix = sizeof kEd25519SpkiPrefix;
  if (der->size() != kPrefix + kEd25519KeySize ||
      der->compare(0, kPrefix,
                   reinterpret_cast<const char*>(kEd25519SpkiPrefix),
                   kPrefix) != 0) {
    return Error("public key: not an Ed25519 public key");
  }
  Ed25519PublicKey key;
  for (size_t i = 0; i < kEd25519KeySize; ++i) {
    key[i] = static_cast<uint8_t>((*der)[kPrefix + i]);
  }
  return key;
}

Error VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize) {
    return Error("signature is " + std::to_string(signature.size()) +
                 " bytes, not " + std::to_string(kEd25519SignatureSize));
  }
  Result<const CryptoLib*> loaded = LoadCryptoLib();
  if (!loaded.ok()) return loaded.error();
  const CryptoLib* lib = *loaded;

  auto free_pkey = [lib](EVP_PKEY* p) { lib->pkey_free(p); };
  std::unique_ptr<EVP_PKEY, decltype(free_pkey)> pkey(
      lib->pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(),
                                   key.size()),
      free_pkey);
  if (!pkey) return Error("libcrypto: cannot use the public key");
  auto free_ctx = [lib](EVP_MD_CTX* c) { lib->md_ctx_free(c); };
  std::unique_ptr<EVP_MD_CTX, decltype(free_ctx)> ctx(lib->md_ctx_new(),
                                                      free_ctx);
  if (!ctx || lib->digest_verify_init(ctx.get(), nullptr, nullptr, nullptr,
                                      pkey.get()) != 1) {
    return Error("libcrypto: cannot start verification");
  }
  int rc = lib->digest_verify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
      signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
      message.size());
  if (rc != 1) return Error("signature does not match");
  return Error();
}

Result<std::string> Sha256Hex(int fd, const std::string& name) {
  Result<const CryptoLib*> loaded = LoadCryptoLib();
  if (!loaded.ok()) return loaded.error();
  const CryptoLib* lib = *loaded;
  auto free_ctx = [lib](EVP_MD_CTX* c) { lib->md_ctx_free(c); };
  std::unique_ptr<EVP_MD_CTX, decltype(free_ctx)> ctx(lib->md_ctx_new(),
                                                      free_ctx);
  if (!ctx || lib->digest_init_ex(ctx.get(), lib->sha256(), nullptr) != 1) {
    return Error("libcrypto: cannot start SHA-256");
  }
  // A build is tens of megabytes at most; it is hashed as it is read rather
  // than held in memory.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", name, errno);
    if (n == 0) break;
    if (lib->digest_update(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
      return Error("libcrypto: SHA-256 failed");
    }
  }
  unsigned char md[32];
  unsigned int len = 0;
  if (lib->digest_final_ex(ctx.get(), md, &len) != 1 || len != sizeof md) {
    return Error("libcrypto: SHA-256 failed");
  }
  return HexText(md, sizeof md);
}

}  // namespace vorn
