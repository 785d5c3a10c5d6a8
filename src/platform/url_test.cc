#include "platform/url.h"

#include <gtest/gtest.h>

#include "platform/quote.h"

namespace vorn {
namespace {

TEST(ParseUrlTest, SplitsAndDecodesTheParts) {
  struct Case {
    std::string in, scheme, opaque, user, host, path, query, fragment;
    bool has_user;
  } cases[] = {
      {"HTTP://u%40x:p%3Aw@Host:8/a%20b/?q=%zz#f%41", "http", "", "u@x:p:w",
       "Host:8", "/a b/", "q=%zz", "fA", true},
      {"http:opaque/x?q", "http", "opaque/x", "", "", "", "q", "", false},
      {"mailto:a@b", "mailto", "a@b", "", "", "", "", "", false},
      {"/rel/path", "", "", "", "", "/rel/path", "", "", false},
      {"rel/a:b", "", "", "", "", "rel/a:b", "", "", false},
      {"//h/p", "", "", "", "h", "/p", "", "", false},
      {"///h/p", "", "", "", "", "///h/p", "", "", false},
      {"http:///h", "http", "", "", "", "/h", "", "", false},
      {"http://@h", "http", "", "", "h", "", "", "", true},
      {"x+y-z.w:", "x+y-z.w", "", "", "", "", "", "", false},
      {"", "", "", "", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseUrl(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->has_user, c.has_user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
  }
}

TEST(QuoteStringTest, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xC2\x85\xC2\xA0\xC2\xAD", "\"\\u0085\\u00a0\\u00ad\""},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", "\"\\u200b\\u2028\\ufeff\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xFF\xC3", "\"\\xff\\xc3\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xC0\x80", "\"\\xc0\\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteString(c.in), c.out) << c.in;
  EXPECT_TRUE(IsPrintableRune(' '));
  EXPECT_FALSE(IsPrintableRune(0x3000));
  EXPECT_TRUE(IsPrintableRune(0x1F600));
  EXPECT_FALSE(IsPrintableRune(0x10FFFF));
}

}  // namespace
}  // namespace vorn
