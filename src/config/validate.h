// Checking that a configuration record is usable: its values, and that its
// directories exist and accept new files. Called from the command line and
// from the daemon's start-up, on one thread.
#ifndef VORN_CONFIG_VALIDATE_H_
#define VORN_CONFIG_VALIDATE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config_file.h"

namespace vorn {

// All problems of cfg joined under "invalid configuration: ". A directory
// member that is not blank must be absolute; only then is it created and
// write-tested. ca_file, client_cert and client_key, when not blank, must be
// absolute paths of PEM files that parse (client_cert and client_key set
// together, the key belonging to the certificate).
Error ValidateConfig(const Config& cfg);
// True when text holds a byte below 0x20 other than tab, or DEL: what the
// key may not hold, since it is sent in a header line.
bool HasControlCharacter(std::string_view text);
// True when path, or its nearest existing ancestor when it does not exist
// yet, lies on a tmpfs (memory, gone at the next boot).
bool IsOnTmpfs(const std::string& path);
// Creates the directory when missing and checks a file can be made in it.
Error ValidateWritableDir(const std::string& path);

}  // namespace vorn

#endif  // VORN_CONFIG_VALIDATE_H_
