// Double-quoted, escaped rendering of a byte string for error texts. Pure
// functions, any thread.
#ifndef VORN_PLATFORM_QUOTE_H_
#define VORN_PLATFORM_QUOTE_H_

#include <string>
#include <string_view>

namespace vorn {

// True for printable characters: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrintableRune(char32_t r);

// s in double quotes. A double quote and a backslash get a backslash;
// printable characters stay as they are; \a \b \f \n \r \t \v for those
// controls; other non-printable characters as \xNN (below U+0080), \uNNNN or
// \UNNNNNNNN; each byte that is not valid UTF-8 as \xNN.
std::string QuoteString(std::string_view s);

}  // namespace vorn

#endif  // VORN_PLATFORM_QUOTE_H_
