#include "config/url.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace vorn {

namespace {

// Which part of a URL a text comes from; decides what its escapes may hold.
enum class Part { kHost, kZone, kUserInfo, kPath, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// ASCII characters a host may hold as they are: the unreserved and
// sub-delimiter characters, ":" for the port, brackets for IPv6 literals,
// and the few that browsers let through ("<", ">", '"').
bool HostAllows(unsigned char c) {
  return IsAlnum(c) || (c != 0 && strchr("-._~!$&'()*+,;=:[]<>\"", c));
}

// The same for the user information before "@": the unreserved and
// sub-delimiter characters, ":", "%" and "@".
bool UserInfoAllows(unsigned char c) {
  return IsAlnum(c) || (c != 0 && strchr("-._:~!$&'()*+,;=%@", c));
}

Error EscapeError(std::string_view s) {
  return Error("invalid URL escape " + QuoteString(s.substr(0, 3)));
}

// Checks the escapes (and, in hosts, the characters) of s and decodes it.
Result<std::string> Unescape(std::string_view s, Part part) {
  bool host_like = part == Part::kHost || part == Part::kZone;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i));
      }
      std::string_view escape = s.substr(i, 3);
      auto byte =
          static_cast<unsigned char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      // A host may escape only bytes of non-ASCII characters, and "%" itself
      // (the start of an IPv6 zone); a zone may escape only what it could
      // also hold as it is.
      if (part == Part::kHost && byte < 0x80 && escape != "%25") {
        return EscapeError(escape);
      }
      if (part == Part::kZone && escape != "%25" && byte != ' ' &&
          (byte >= 0x80 || !HostAllows(byte))) {
        return EscapeError(escape);
      }
      out.push_back(static_cast<char>(byte));
      i += 3;
      continue;
    }
    if (host_like && c < 0x80 && !HostAllows(c)) {
      return Error("invalid character " + QuoteString(s.substr(i, 1)) +
                   " in host name");
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dotted-quad IPv4: four decimal fields 0..255 without leading zeros.
bool IsIPv4(std::string_view s) {
  int fields = 0;
  size_t i = 0;
  while (fields < 4) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++fields;
    if (fields < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Why s is not an IPv6 address, or nothing when it is one.
std::optional<std::string> IPv6Fault(std::string_view s) {
  if (s.empty()) return "empty address";
  size_t groups = 0;
  bool ellipsis = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    ellipsis = true;
    i = 2;
  }
  while (i < s.size()) {
    if (groups >= 8) return "too many fields";
    size_t start = i;
    while (i < s.size() && IsHex(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      // An IPv4 address in the last 32 bits.
      if (!IsIPv4(s.substr(start))) return "invalid IPv4 part";
      if (groups > 6 || (!ellipsis && groups != 6)) {
        return "IPv4 part not at the end of a full address";
      }
      groups += 2;
      i = s.size();
      break;
    }
    if (i == start) {
      return i < s.size() && s[i] != ':'
                 ? "unexpected character"
                 : "each colon-separated field must have at least one digit";
    }
    if (i - start > 4) return "field has more than four hexadecimal digits";
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return "unexpected character";
    ++i;
    if (i == s.size()) return "trailing colon";
    if (s[i] == ':') {
      if (ellipsis) return "multiple :: in address";
      ellipsis = true;
      ++i;
    }
  }
  if (!ellipsis && groups != 8) return "address too short";
  if (ellipsis && groups >= 8)
    return "the :: must stand for at least one field";
  return std::nullopt;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return Error("invalid port " + QuoteString(port) + " after host");
    }
    std::string_view inner = host.substr(1, close - 1);
    size_t zone_at = inner.find("%25");
    Result<std::string> address =
        Unescape(inner.substr(0, zone_at), Part::kHost);
    if (!address.ok()) return address.error();
    std::string zone;
    if (zone_at != std::string_view::npos) {
      Result<std::string> z = Unescape(inner.substr(zone_at), Part::kZone);
      if (!z.ok()) return z.error();
      zone = *z;  // starts with the decoded "%"
    }
    if (address->find(':') == std::string::npos && IsIPv4(*address)) {
      return Error("invalid IP-literal");
    }
    std::optional<std::string> fault = IPv6Fault(*address);
    if (!fault && zone_at != std::string_view::npos && zone.size() < 2) {
      fault = "empty zone";
    }
    if (fault) {
      return Error("invalid host: IPv6 address " +
                   QuoteString(*address + zone) + ": " + *fault);
    }
    return "[" + *address + zone + "]" + std::string(port);
  }
  if (host.find('[') != std::string_view::npos) {
    return Error("invalid IP-literal");
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos &&
      !ValidOptionalPort(host.substr(colon))) {
    return Error("invalid port " + QuoteString(host.substr(colon)) +
                 " after host");
  }
  return Unescape(host, Part::kHost);
}

}  // namespace

Result<Url> ParseUrl(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);
  const std::string_view without_fragment = rest;
  auto fail = [&](const Error& reason, std::string_view shown) {
    return Error("parse " + QuoteString(shown) + ": " + reason.text());
  };
  auto fail_text = [&](const char* reason) {
    return fail(Error(reason), without_fragment);
  };

  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail_text("invalid control character in URL");
    }
  }

  Url url;
  // Scheme: a letter, then letters, digits, "+", "-", "." up to a ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return fail_text("missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        url.scheme.push_back(
            s >= 'A' && s <= 'Z' ? static_cast<char>(s - 'A' + 'a') : s);
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted && !url.scheme.empty()) {
    url.opaque = std::string(rest);
    rest = {};
  } else {
    if (!rooted &&
        rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail_text("first path segment in URL cannot contain colon");
    }
    if ((!url.scheme.empty() || rest.substr(0, 3) != "///") &&
        rest.substr(0, 2) == "//") {
      std::string_view authority = rest.substr(2);
      size_t slash = authority.find('/');
      rest = slash == std::string_view::npos ? std::string_view()
                                             : authority.substr(slash);
      authority = authority.substr(0, slash);
      size_t at = authority.rfind('@');
      Result<std::string> host = ParseHost(
          at == std::string_view::npos ? authority : authority.substr(at + 1));
      if (!host.ok()) return fail(host.error(), without_fragment);
      url.host = *host;
      if (at != std::string_view::npos) {
        std::string_view user = authority.substr(0, at);
        for (char c : user) {
          if (!UserInfoAllows(static_cast<unsigned char>(c))) {
            return fail_text("invalid userinfo");
          }
        }
        // Name and password are decoded apart, so an escaped ":" stays in
        // the part it belongs to.
        size_t colon = user.find(':');
        Result<std::string> name =
            Unescape(user.substr(0, colon), Part::kUserInfo);
        if (!name.ok()) return fail(name.error(), without_fragment);
        url.has_user = true;
        url.user = *name;
        if (colon != std::string_view::npos) {
          Result<std::string> password =
              Unescape(user.substr(colon + 1), Part::kUserInfo);
          if (!password.ok()) return fail(password.error(), without_fragment);
          url.user += ":" + *password;
        }
      }
    }
    Result<std::string> path = Unescape(rest, Part::kPath);
    if (!path.ok()) return fail(path.error(), without_fragment);
    url.path = *path;
  }

  if (hash != std::string_view::npos) {
    Result<std::string> fragment =
        Unescape(raw.substr(hash + 1), Part::kFragment);
    if (!fragment.ok()) return fail(fragment.error(), raw);
    url.fragment = *fragment;
  }
  return url;
}

}  // namespace vorn
