/*
 * Checks the error chain from both ends: the text a user reads and the typed details or errno a
 * caller looks up. Wrap puts a prefix before the text and links to the cause, so the tests build
 * chains of two or three errors and walk them with cause() and Find. The last test covers Result,
 * which holds either a value or such an error.
 */
#include "base/error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vorn {
namespace {

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};
// Never attached to an error here, so looking it up shows that Find goes by type and does not
// return just any detail.
struct OtherDetail : ErrorDetail {};

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  // The cause of success is success again, so a walk along the chain needs no null check.
  EXPECT_TRUE(ok.cause().ok());
  EXPECT_EQ(ok.sys_errno(), 0);
  EXPECT_EQ(ok.Find<StatusDetail>(), nullptr);
}

TEST(Error, TextAndWrapping) {
  Error base("scheme must be http or https");
  EXPECT_FALSE(base.ok());
  EXPECT_EQ(base.text(), "scheme must be http or https");
  Error wrapped = Error::Wrap("api_url is invalid: ", base);
  EXPECT_EQ(wrapped.text(), "api_url is invalid: scheme must be http or https");
  EXPECT_EQ(wrapped.cause().text(), base.text());
  Error twice = Error::Wrap("invalid configuration: ", wrapped);
  EXPECT_EQ(twice.text(),
            "invalid configuration: api_url is invalid: scheme must be http "
            "or https");
  EXPECT_EQ(twice.cause().cause().text(), base.text());
  // Two wraps make three errors; the third step goes past base and ends in success.
  EXPECT_TRUE(twice.cause().cause().cause().ok());
  // Wrapping an empty prefix keeps the text.
  EXPECT_EQ(Error::Wrap("", base).text(), base.text());
}

TEST(Error, DetailsAlongTheChain) {
  Error http("POST \"u\": 503", std::make_shared<StatusDetail>(503));
  // Only the innermost error carries the detail, so Find has to pass two wrappers without one to
  // reach the 503.
  Error wrapped = Error::Wrap("upload: ", Error::Wrap("attempt 5: ", http));
  ASSERT_NE(wrapped.Find<StatusDetail>(), nullptr);
  EXPECT_EQ(wrapped.Find<StatusDetail>()->status, 503);
  EXPECT_EQ(wrapped.Find<OtherDetail>(), nullptr);
  EXPECT_EQ(Error("plain").Find<StatusDetail>(), nullptr);
  // Copies share the same state.
  Error copy = wrapped;
  // Compares addresses, not status values, so it holds only if the copy shares the detail.
  EXPECT_EQ(copy.Find<StatusDetail>(), wrapped.Find<StatusDetail>());
}

TEST(Error, FromErrno) {
  const struct {
    const char* op;
    const char* path;
    int err;
    const char* want;
  } cases[] = {
      {"open", "/etc/halvex-vorn-connect.json", ENOENT,
       "open /etc/halvex-vorn-connect.json: no such file or directory"},
      {"open", "/x/.t", EACCES, "open /x/.t: permission denied"},
      {"open", "/ro/.t", EROFS, "open /ro/.t: read-only file system"},
      {"mkdir", "/a/file", ENOTDIR, "mkdir /a/file: not a directory"},
      {"remove", "/a", EISDIR, "remove /a: is a directory"},
      {"write", "/full", ENOSPC, "write /full: no space left on device"},
  };
  for (const auto& c : cases) {
    Error e = Error::FromErrno(c.op, c.path, c.err);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.sys_errno(), c.err);
    // Wrap copies the errno outwards, so the outermost error answers without a walk.
    EXPECT_EQ(
        Error::Wrap("directory could not be created/found: ", e).sys_errno(),
        c.err);
  }
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

TEST(Error, Result) {
  Result<std::string> good(std::string("http://host"));
  // Must stop the test on failure, as dereferencing a Result without a value is undefined.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "http://host");
  EXPECT_EQ(good->size(), 11u);
  EXPECT_TRUE(good.error().ok());
  Result<std::string> bad(Error("missing host"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "missing host");
}

}  // namespace
}  // namespace vorn
