// HTTPError: the error of an answer outside 200..299. Any thread.
#ifndef VORN_UPLOAD_HTTP_ERROR_H_
#define VORN_UPLOAD_HTTP_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace vorn {

// Most bytes of an answer body (or of a Location) quoted in an error text.
// Every such text ends up in one log record, and journald splits a line over
// 48 KiB into pieces no JSON reader can parse.
inline constexpr size_t kQuotedBodyMax = 1024;

// Attached to the Error that NewHTTPError returns; find it with
// err.Find<HTTPError>().
struct HTTPError : ErrorDetail {
  int64_t status_code = 0;
  std::string body;  // the answer body as kept, bytes unchanged
};

// An error with the text "HTTP Error: status code <code>, body: <body>",
// where a body longer than kQuotedBodyMax is cut there and followed by
// "… (N more bytes)". body_size is how many bytes the body had in all, when
// more arrived than body holds (-1: body is all of it).
Error NewHTTPError(int64_t status_code, std::string body,
                   int64_t body_size = -1);

}  // namespace vorn

#endif  // VORN_UPLOAD_HTTP_ERROR_H_
