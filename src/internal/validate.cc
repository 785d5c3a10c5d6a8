/*
 * Reduces an API address to its scheme and host and stores that form back in the configuration
 * only when it parses.
 */
#include "internal/validate.h"

#include "platform/text.h"
#include "platform/url.h"

namespace vorn {

Error LoadConfig(Config* cfg) { return Error("not implemented"); }

Error NormalizeConfig(Config* cfg) {
  Result<std::string> url = normalizeBaseURL(cfg->ApiUrl);
  if (!url.ok()) return Error::Wrap("api_url is invalid: ", url.error());
  cfg->ApiUrl = *url;
  return Error();
}

// The scheme is checked before the host, so an empty or blank address is reported as a bad scheme.
// Path, query and fragment are dropped without an error.
Result<std::string> normalizeBaseURL(std::string_view raw) {
  Result<Url> url = ParseUrl(TrimSpace(raw));
  if (!url.ok()) return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    return Error("scheme must be http or https");
  }
  if (url->host.empty()) return Error("host is missing");
  return url->scheme + "://" + url->host;
}

Error ValidateConfig(const Config& cfg) { return Error("not implemented"); }
Error validateWritableDir(const std::string& path) {
  return Error("not implemented");
}

}  // namespace vorn
