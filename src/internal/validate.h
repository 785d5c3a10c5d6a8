// Checking that a configuration record is usable: its values, and that its
// directories exist and accept new files. Called from the command line and
// from the daemon's start-up, on one thread.
#ifndef VORN_INTERNAL_VALIDATE_H_
#define VORN_INTERNAL_VALIDATE_H_

#include <string>

#include "internal/config_file.h"
#include "platform/error.h"

namespace vorn {

// All problems of cfg joined under "invalid configuration: ".
Error ValidateConfig(const Config& cfg);
// Creates the directory when missing and checks a file can be made in it.
Error validateWritableDir(const std::string& path);

}  // namespace vorn

#endif  // VORN_INTERNAL_VALIDATE_H_
