/*
 * Quotes, trims, shortens and compares byte strings that need not be valid UTF-8. Code that needs
 * whole characters steps through the text with DecodeUtf8, which returns 0 where no valid sequence
 * starts. The callers answer that differently: QuoteString writes an \xNN escape, Abridge counts
 * one byte, and SpaceAt reports no white space.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn {

// Generated from the Unicode Character Database (unicode_print_table.cc).
extern const char32_t kPrintableRanges[][2];
extern const unsigned kPrintableRangeCount;

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character starting at s[i], or 0 when there is
// none.
size_t SpaceAt(std::string_view s, size_t i) {
  char32_t r = 0;
  size_t len = DecodeUtf8(s, i, &r);
  return len != 0 && IsWhiteSpace(r) ? len : 0;
}

// Length of the white-space character ending right before s[end], or 0. The
// set holds nothing longer than three bytes.
size_t SpaceBefore(std::string_view s, size_t end) {
  // The length must equal len so that the character ends exactly at end. For U+3000 (e3 80 80) the
  // tries with 1 and 2 bytes start on a continuation byte and fail, and the third matches.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  // Writes the highest digit first and keeps leading zeros: 10 with two digits is 0a.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(v >> shift) & 15]);
  }
}

}  // namespace

// The first byte tells the length and each later byte carries six bits: U+20AC becomes e2 82 ac.
void AppendUtf8(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintableRune(char32_t r) {
  const char32_t(*end)[2] = kPrintableRanges + kPrintableRangeCount;
  // Finds the first range that starts above r, so only the range before it can contain r. This
  // needs the table sorted by start and free of overlaps.
  auto it = std::upper_bound(
      kPrintableRanges, end, r,
      [](char32_t v, const char32_t(&range)[2]) { return v < range[0]; });
  if (it == kPrintableRanges) return false;
  --it;
  return r <= (*it)[1];
}

std::string QuoteString(std::string_view s, char quote) {
  std::string out(1, quote);
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t len = DecodeUtf8(s, i, &r);
    if (len == 0) {
      out += "\\x";
      AppendHex(&out, static_cast<uint8_t>(s[i]), 2);
      ++i;
      continue;
    }
    // Tested before printability, because the quote and the backslash are printable and would
    // otherwise go out unescaped.
    if (r == static_cast<char32_t>(quote) || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
    } else if (r >= '\a' && r <= '\r') {
      // \a \b \t \n \v \f \r are the code points 7 to 13 in this order.
      out.push_back('\\');
      out.push_back("abtnvfr"[r - '\a']);
    } else if (r < 0x80) {
      out += "\\x";
      AppendHex(&out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(&out, r, 4);
    } else {
      out += "\\U";
      AppendHex(&out, r, 8);
    }
    i += len;
  }
  out.push_back(quote);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string encoded;
  AppendUtf8(&encoded, r);
  return QuoteString(encoded, '\'');
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  // A text of white space only is used up by the first loop, so begin equals end and this loop
  // does not run.
  while (end > begin) {
    size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Abridge(std::string_view s, size_t max, uint64_t total) {
  if (total < s.size()) total = s.size();
  if (total <= max) return std::string(s);
  size_t keep = 0;
  while (keep < s.size()) {
    char32_t r;
    size_t len = DecodeUtf8(s, keep, &r);
    if (len == 0) len = 1;
    // A character that would cross max is left out whole: "aé" with max 2 keeps just the a, as é
    // takes two bytes.
    if (keep + len > max) break;
    keep += len;
  }
  return std::string(s.substr(0, keep)) + "\u2026 (" +
         std::to_string(total - keep) + " more bytes)";
}

// Keeps a single row of the distance table, where row[j] compares the bytes of a read so far with
// the first j bytes of b. diagonal saves the old value to the left before it is overwritten. For
// "ab" and "b" the row goes 0 1, then 1 1, then 2 1, so the distance is 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string HexText(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

}  // namespace vorn
