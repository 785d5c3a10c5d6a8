// Text helpers over UTF-8 byte strings. Pure functions, any thread.
#ifndef VORN_PLATFORM_TEXT_H_
#define VORN_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace vorn {

// Removes the Unicode White_Space set from both ends.
std::string_view TrimSpace(std::string_view s);
// True when s is empty after TrimSpace.
bool IsBlank(std::string_view s);
// ASCII lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);
// Appends the UTF-8 encoding of code point r (at most U+10FFFF).
void AppendUtf8(std::string* out, char32_t r);

}  // namespace vorn

#endif  // VORN_PLATFORM_TEXT_H_
