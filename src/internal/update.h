// Self-update: download, verify and install a new build. Command-line thread.
#ifndef VORN_INTERNAL_UPDATE_H_
#define VORN_INTERNAL_UPDATE_H_

#include <string>

#include "platform/error.h"

namespace vorn {

// Action of `update`; an empty selector means "latest". Downloads the build
// and its signature with curl, installs the build only when the signature
// made with the release key checks out, and restarts the service. Prints its
// progress and failures on standard output; never ends the process.
void RunUpdate(const std::string& version);

// The address of the build for a version selector and architecture name.
std::string updateDownloadURL(const std::string& selector,
                              const std::string& arch);

// Checks that the file at path carries a valid signature, held in the file
// at sig_path, by the key given as the base64 body of an Ed25519 PEM public
// key.
Error verifyDownload(const std::string& key_b64, const std::string& path,
                     const std::string& sig_path);

}  // namespace vorn

#endif  // VORN_INTERNAL_UPDATE_H_
