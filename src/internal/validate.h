// The configuration record, loading it from its file, normalising the API
// address and checking that a record is usable. Called from the command line
// and from the daemon's start-up, on one thread.
#ifndef VORN_INTERNAL_VALIDATE_H_
#define VORN_INTERNAL_VALIDATE_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vorn {

// Plain value record; the field order is also the key order of the file.
struct Config {
  std::string ApiKey;
  std::string ApiUrl;
  std::string PdfDir;
  std::string JsonDir;
  std::string QuarantineDir;
  bool operator==(const Config&) const = default;
};

// Reads /etc/halvex-vorn-connect.json into *cfg. *cfg always holds what was
// read, also on failure.
Error LoadConfig(Config* cfg);
// On success replaces cfg->ApiUrl by its normalised form.
Error NormalizeConfig(Config* cfg);
// "scheme://host[:port]" or an error.
Result<std::string> normalizeBaseURL(std::string_view raw);
// All problems of cfg joined under "invalid configuration: ".
Error ValidateConfig(const Config& cfg);
// Creates the directory when missing and checks a file can be made in it.
Error validateWritableDir(const std::string& path);

}  // namespace vorn

#endif  // VORN_INTERNAL_VALIDATE_H_
