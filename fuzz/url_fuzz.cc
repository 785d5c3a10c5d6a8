// Normalises arbitrary bytes as an API address. An accepted address is
// scheme and host only, with no IPv6 zone and no port outside 1 to 65535,
// and normalises to itself unless its host holds a decoded "%".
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
  // No IPv6 zone, and a port, when there is one, that can be dialled.
  size_t close = host[0] == '[' ? host.find(']') : std::string::npos;
  if (close != std::string::npos && host.find('%') < close) abort();
  size_t colon = host.find(':', close == std::string::npos ? 0 : close);
  if (colon != std::string::npos && colon + 1 < host.size()) {
    unsigned long port = strtoul(host.c_str() + colon + 1, nullptr, 10);
    if (port < 1 || port > 65535) abort();
  }
  if (host.find('%') == std::string::npos) {
    vorn::Result<std::string> again = vorn::NormalizeBaseUrl(s);
    if (!again.ok() || *again != s) abort();
  }
  return 0;
}
