// HTTPError: the error of an answer outside 200..299. Any thread.
#ifndef VORN_INTERNAL_HTTP_ERROR_H_
#define VORN_INTERNAL_HTTP_ERROR_H_

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace vorn {

// Attached to the Error that NewHTTPError returns; find it with
// err.Find<HTTPError>().
struct HTTPError : ErrorDetail {
  int64_t StatusCode = 0;
  std::string Body;  // the whole answer body, bytes unchanged
};

// An error with the text "HTTP Error: status code <code>, body: <body>".
Error NewHTTPError(int64_t statusCode, std::string body);

}  // namespace vorn

#endif  // VORN_INTERNAL_HTTP_ERROR_H_
