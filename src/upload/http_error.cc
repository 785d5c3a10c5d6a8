/*
 * Turns an answer's status and body into an Error whose text quotes the body abridged while the
 * attached detail keeps it uncut.
 */
#include "upload/http_error.h"

#include <memory>
#include <utility>

#include "base/text.h"

namespace vorn {

Error NewHTTPError(int64_t status_code, std::string body, int64_t body_size) {
  auto detail = std::make_shared<HTTPError>();
  detail->status_code = status_code;
  detail->body = std::move(body);
  // Measured on detail->body because body is already moved from; 65536 bytes kept of 70000 gives
  // 70000.
  uint64_t total =
      body_size < 0 ? detail->body.size() : static_cast<uint64_t>(body_size);
  std::string text = "HTTP Error: status code " + std::to_string(status_code) +
                     ", body: " + Abridge(detail->body, kQuotedBodyMax, total);
  return Error(std::move(text), std::move(detail));
}

}  // namespace vorn
