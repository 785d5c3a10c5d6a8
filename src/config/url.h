// URL reading by RFC 3986 syntax, strict where the program needs it: a
// control byte, a malformed escape, a bad port, a bracketed host that is not
// an IPv6 address or a character that no host may hold is an error. Pure
// functions, any thread.
#ifndef VORN_CONFIG_URL_H_
#define VORN_CONFIG_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

struct Url {
  std::string scheme;     // lower case; empty when there is none
  std::string opaque;     // "scheme:rest" where rest does not start with "/"
  bool has_user = false;  // an "@" separated user information
  std::string user;       // user information, escapes decoded
  std::string host;       // host and ":port" as written, escapes decoded
  std::string path;       // escapes decoded
  std::string raw_query;  // after "?", as written
  std::string fragment;   // after "#", escapes decoded
};

// Reads raw as a URL. Errors read `parse "<text>": <reason>`, where text is
// raw without its fragment, or all of raw when the fault is in the fragment,
// quoted with QuoteString.
Result<Url> ParseUrl(std::string_view raw);

}  // namespace vorn

#endif  // VORN_CONFIG_URL_H_
