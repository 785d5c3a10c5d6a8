#include "platform/quote.h"

#include <algorithm>
#include <cstdint>

namespace vorn {

extern const char32_t kPrintableRanges[][2];
extern const unsigned kPrintableRangeCount;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes the UTF-8 character at s[i]; returns its length, or 0 when the
// bytes there are not a valid (shortest-form, non-surrogate) encoding.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  size_t left = s.size() - i;
  uint8_t c = b(0);
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4) return 0;
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if (!cont(k)) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return len;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(v >> shift) & 15]);
  }
}

}  // namespace

bool IsPrintableRune(char32_t r) {
  const char32_t(*end)[2] = kPrintableRanges + kPrintableRangeCount;
  auto it = std::upper_bound(
      kPrintableRanges, end, r,
      [](char32_t v, const char32_t(&range)[2]) { return v < range[0]; });
  if (it == kPrintableRanges) return false;
  --it;
  return r <= (*it)[1];
}

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      out += "\\x";
      AppendHex(&out, static_cast<uint8_t>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            AppendHex(&out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(&out, r, 4);
          } else {
            out += "\\U";
            AppendHex(&out, r, 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace vorn
