// Ed25519 signatures and SHA-256 digests: checking that a file was signed by
// the holder of the release key. Uses libcrypto, loaded on first use
// (crypto_lib.h). No shared state; any thread may call.
#ifndef VORN_SERVICE_SIGNATURE_H_
#define VORN_SERVICE_SIGNATURE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519KeySize>;

// Standard base64 with padding; whitespace is not allowed.
Result<std::string> DecodeBase64(std::string_view text);

// The key held in the base64 text of a DER SubjectPublicKeyInfo, which is
// what lies between the BEGIN/END PUBLIC KEY lines of a PEM file that
// `openssl pkey -pubout` writes for an Ed25519 key. Rejects any other kind
// of key.
Result<Ed25519PublicKey> ParseEd25519PublicKey(std::string_view spki_base64);

// Success when signature is a valid Ed25519 signature of message by key.
// "signature does not match" when it is not; other errors when the
// signature is malformed or libcrypto cannot be used.
Error VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature);

// The SHA-256 of everything read from fd up to its end, as 64 lower-case
// hex digits. name is the file's path, for error texts. The caller keeps
// ownership of fd.
Result<std::string> Sha256Hex(int fd, const std::string& name);

}  // namespace vorn

#endif  // VORN_SERVICE_SIGNATURE_H_
