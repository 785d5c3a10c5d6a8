#include "config/url.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorn
