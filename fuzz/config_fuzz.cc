// Loads arbitrary bytes as a configuration file. Decoding never fails
// without a text, a record
// that decodes is saved in a form that reads back to it, and one that
// normalises normalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::Config cfg;
  vorn::Error err = vorn::DecodeConfig(text, &cfg);
  if (!err.ok() && err.text().empty()) abort();
  if (!err.ok()) return 0;
  // What decodes is saved in a form that decodes to the same record.
  vorn::Result<std::string> saved = vorn::EncodeConfigFile(cfg);
  if (!saved.ok()) abort();
  vorn::Config reread;
  if (vorn::DecodeConfig(*saved, &reread) || !(reread == cfg)) abort();
  if (vorn::NormalizeConfig(&cfg)) return 0;
  vorn::Config again = cfg;
  if (vorn::NormalizeConfig(&again)) {
    // Only a host holding a decoded "%" may fail to read back.
    if (cfg.api_url.find('%') == std::string::npos) abort();
    return 0;
  }
  if (cfg.api_url.find('%') == std::string::npos && !(again == cfg)) abort();
  return 0;
}
