#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

TEST(Text, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc \r\f\v\n\t", "abc"},
      {"a b", "a b"},  // inner space stays
      {"  a \t b  ", "a \t b"},
      {" ", ""},
      {"\xc2\x85"
       "x"
       "\xc2\x85",
       "x"},  // U+0085 next line
      {"\xc2\xa0"
       "x"
       "\xc2\xa0",
       "x"},  // U+00A0 no-break space
      {"\xe1\x9a\x80"
       "x",
       "x"},  // U+1680 ogham space
      {"\xe2\x80\x80"
       "x"
       "\xe2\x80\x8a",
       "x"},                   // U+2000 .. U+200A
      {"\xe2\x80\x85x", "x"},  // U+2005
      {"x\xe2\x80\xa8", "x"},  // U+2028 line separator
      {"x\xe2\x80\xa9", "x"},  // U+2029 paragraph sep.
      {"\xe2\x80\xaf"
       "x",
       "x"},  // U+202F
      {"\xe2\x81\x9f"
       "x",
       "x"},  // U+205F
      {"\xe3\x80\x80"
       "x"
       "\xe3\x80\x80",
       "x"},  // U+3000 ideographic
      // Not white space: zero-width space, byte order mark, Mongolian
      // vowel separator.
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},
      {"\xef\xbb\xbf"
       "x",
       "\xef\xbb\xbf"
       "x"},
      {"\xe1\xa0\x8e"
       "x",
       "\xe1\xa0\x8e"
       "x"},
      {"x\xc2", "x\xc2"},  // truncated sequence stays
      {"\xa0x", "\xa0x"},  // a lone continuation byte stays
      {" \xff ", "\xff"},
      {"\xc2\x85\xc2\xa0 \t", ""},  // only white space
      {"\xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << "[" << in << "]";
    EXPECT_EQ(IsBlank(in), want.empty()) << "[" << in << "]";
  }
}

TEST(Text, ToLowerASCII) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ABC", "abc"},
      {"StAtUs", "status"},
      {"a-Z_0@[`{", "a-z_0@[`{"},
      {"\xc3\x84"
       "B",
       "\xc3\x84"
       "b"},  // non-ASCII unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLowerASCII(in), want) << in;
}

}  // namespace
}  // namespace vorn
