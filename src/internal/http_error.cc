#include "internal/http_error.h"

#include <memory>
#include <utility>

namespace vorn {

Error NewHTTPError(int64_t statusCode, std::string body) {
  auto detail = std::make_shared<HTTPError>();
  detail->StatusCode = statusCode;
  detail->Body = std::move(body);
  std::string text = "HTTP Error: status code " + std::to_string(statusCode) +
                     ", body: " + detail->Body;
  return Error(std::move(text), std::move(detail));
}

}  // namespace vorn
