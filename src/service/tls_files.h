// The PEM files an operator names for TLS with the API: a CA bundle to trust
// instead of the system's roots, and a client certificate with its private
// key. Checks that they can be used as the HTTP engine will use them, for
// `validate`, the `config` dialogue and the daemon's start. Each call reads
// its files whole (at most kMaxPemFileSize) and parses them with libcrypto,
// loaded on first use; any thread.
#ifndef VORN_SERVICE_TLS_FILES_H_
#define VORN_SERVICE_TLS_FILES_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace vorn {

// Larger than any certificate bundle; a bigger file is refused unread.
inline constexpr size_t kMaxPemFileSize = 16 << 20;

// The content of a PEM file: follows a final symbolic link (the system's
// bundles are links), refuses what is no regular file. Errors as
// OpenRegular's, or "read <path>: too large for a PEM file".
Result<std::string> ReadPemFile(const std::string& path);

// The number of certificates in the PEM bundle at path, at least one.
// Errors: the file's ("open /x: no such file or directory"), "/x holds no
// PEM certificate", "a PEM block of /x does not parse".
Result<size_t> CheckPemCertificates(const std::string& path);

// The PEM private key at path parses without a passphrase. Errors: the
// file's, "/x holds an encrypted private key (give it without a
// passphrase)", "/x holds no PEM private key".
Error CheckPemPrivateKey(const std::string& path);

// True when the key at key_path belongs to the first certificate at
// cert_path; an error when either does not parse.
Result<bool> KeyMatchesCertificate(const std::string& cert_path,
                                   const std::string& key_path);

}  // namespace vorn

#endif  // VORN_SERVICE_TLS_FILES_H_
