/*
 * Builds the Error for an HTTP answer, with a shortened body in its text and the full body in the
 * attached HTTPError.
 */
#include "internal/http_error.h"

#include <memory>
#include <utility>

#include "platform/text.h"

namespace vorn {

Error NewHTTPError(int64_t statusCode, std::string body, int64_t bodySize) {
  auto detail = std::make_shared<HTTPError>();
  detail->StatusCode = statusCode;
  detail->Body = std::move(body);
  // A negative bodySize falls back to the length of the body held here.
  uint64_t total =
      bodySize < 0 ? detail->Body.size() : static_cast<uint64_t>(bodySize);
  std::string text = "HTTP Error: status code " + std::to_string(statusCode) +
                     ", body: " + Abridge(detail->Body, kQuotedBodyMax, total);
  return Error(std::move(text), std::move(detail));
}

}  // namespace vorn
