// Text helpers over UTF-8 byte strings: the one UTF-8 decoder, the quoting
// used in error and usage texts, trimming and ASCII lower case. Pure
// functions, any thread.
#ifndef VORN_PLATFORM_TEXT_H_
#define VORN_PLATFORM_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()). Returns its
// length (1 to 4) and stores the code point in *r; returns 0 and leaves *r
// alone when the byte there does not start a valid sequence: a continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF or a
// sequence cut short by the end of s.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* r);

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

}  // namespace vorn

#endif  // VORN_PLATFORM_TEXT_H_
