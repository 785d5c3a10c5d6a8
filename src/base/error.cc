#include "base/error.h"

#include <string.h>

#include <cctype>

namespace vorn {

namespace {
const std::string kEmpty;
}  // namespace

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
    : state_(std::make_shared<State>(
          State{std::move(text), std::move(detail), nullptr, 0})) {}

Error Error::Wrap(const std::string& prefix, const Error& cause) {
  Error e;
  e.state_ = std::make_shared<State>(
      State{prefix + cause.text(), nullptr, cause.state_, cause.sys_errno()});
  return e;
}

Error Error::FromErrno(const std::string& op, const std::string& path,
                       int err) {
  Error e;
  e.state_ = std::make_shared<State>(
      State{op + " " + path + ": " + ErrnoText(err), nullptr, nullptr, err});
  return e;
}

const std::string& Error::text() const {
  return state_ ? state_->text : kEmpty;
}

Error Error::cause() const {
  Error e;
  if (state_) e.state_ = state_->cause;
  return e;
}

int Error::sys_errno() const { return state_ ? state_->sys_errno : 0; }

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The system's wording starts with a capital; ours is lower case throughout.
  if (!text.empty())
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace vorn
