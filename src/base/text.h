// Text helpers over UTF-8 byte strings: the one UTF-8 decoder, the quoting
// used in error and usage texts, trimming and ASCII lower case. Pure
// functions, any thread.
#ifndef VORN_BASE_TEXT_H_
#define VORN_BASE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()). Returns its
// length (1 to 4) and stores the code point in *r; returns 0 and leaves *r
// alone when the byte there does not start a valid sequence: a continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF or a
// sequence cut short by the end of s. Inline: the JSON reader and writer
// call it for every non-ASCII character.
inline size_t DecodeUtf8(std::string_view s, size_t i, char32_t* r);

// Appends the UTF-8 encoding of code point r (at most U+10FFFF).
void AppendUtf8(std::string* out, char32_t r);

// True for printable characters: letters, marks, numbers, punctuation,
// symbols and the ASCII space (Unicode 14 categories L, M, N, P, S and
// U+0020). Unassigned code points, controls, format characters, separators
// other than U+0020, surrogates and private use are not printable.
bool IsPrintableRune(char32_t r);

// s between two `quote` characters. The quote character and a backslash get
// a backslash; printable characters stay as they are; \a \b \f \n \r \t \v
// for those controls; other characters that are not printable as \xNN
// (below U+0080), \uNNNN or \UNNNNNNNN; each byte that is not part of valid
// UTF-8 as \xNN. With '"' this is the %q form of a string in messages, with
// '\'' the inside of a character literal.
std::string QuoteString(std::string_view s, char quote = '"');

// Code point r (a valid one) in single quotes, escaped as QuoteString does:
// 'x', '\'', '"', '\n', '\u0085'.
std::string QuoteRune(char32_t r);

// Removes the Unicode White_Space set from both ends.
std::string_view TrimSpace(std::string_view s);
// True when s is empty after TrimSpace.
bool IsBlank(std::string_view s);
// ASCII lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// s cut to at most max bytes for quoting in a message, followed by
// "… (N more bytes)" when anything is left out. The cut never splits a
// UTF-8 sequence (it moves back to the sequence's start); bytes that are not
// valid UTF-8 count as one character each. total is the length s stands for:
// s.size(), or more when the caller has already dropped the rest.
std::string Abridge(std::string_view s, size_t max, uint64_t total);

// Levenshtein distance over bytes: inserting, deleting or substituting one
// byte costs 1.
size_t EditDistance(std::string_view a, std::string_view b);

// Lower-case hexadecimal of n bytes: 2n characters.
std::string HexText(const uint8_t* data, size_t n);

// Inline definitions.

inline size_t DecodeUtf8(std::string_view s, size_t i, char32_t* r) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  const uint8_t c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  // The allowed range of the second byte is what rules out overlong forms
  // (E0, F0), surrogates (ED) and code points above U+10FFFF (F4) without
  // decoding first; C0, C1 and F5..FF never start a sequence.
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < len || b(1) < lo || b(1) > hi) return 0;
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  *r = v;
  return len;
}

}  // namespace vorn

#endif  // VORN_BASE_TEXT_H_
