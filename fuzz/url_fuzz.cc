// Normalises arbitrary bytes as an API address. An accepted address is
// scheme and host only, and normalises to itself unless its host holds a
// decoded "%".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config_file.h"
#include "config/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  vorn::ParseUrl(raw);
  vorn::Result<std::string> url = vorn::NormalizeBaseUrl(raw);
  if (!url.ok()) {
    if (url.error().text().empty()) abort();
    return 0;
  }
  const std::string& s = *url;
  size_t sep = s.find("://");
  if (sep == std::string::npos) abort();
  std::string scheme = s.substr(0, sep), host = s.substr(sep + 3);
  if ((scheme != "http" && scheme != "https") || host.empty()) abort();
  if (host.find_first_of("/?#@") != std::string::npos) abort();
  if (host.find('%') == std::string::npos) {
    vorn::Result<std::string> again = vorn::NormalizeBaseUrl(s);
    if (!again.ok() || *again != s) abort();
  }
  return 0;
}
