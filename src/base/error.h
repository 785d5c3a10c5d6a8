// Error: the one value type every operation returns to report failure.
//
// An empty Error means success, and ok() is the one way to ask. A non-empty
// one holds a text and, when it was made by Wrap, the error it wraps.
// Callers walk the chain with Find<T>() to reach typed details such as an
// HTTP status. Errors are immutable and cheap to copy (one shared pointer),
// so they may be passed between threads freely.
//
// Error and Result are [[nodiscard]]: a caller that has no use for a
// failure says so with a (void) cast and a word on why.
#ifndef VORN_BASE_ERROR_H_
#define VORN_BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vorn {

// Typed information attached to an error, for callers that must tell kinds of
// failure apart. Subclass it and look it up with Error::Find<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::string text,
                 std::shared_ptr<const ErrorDetail> detail = nullptr);

  // "prefix" + cause.text(), with the cause kept attached.
  static Error Wrap(const std::string& prefix, const Error& cause);

  // An error from errno in the operating system's lower-case wording:
  // "<op> <path>: <reason>", e.g. "open /etc/x: no such file or directory".
  static Error FromErrno(const std::string& op, const std::string& path,
                         int err);

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // The full text; empty for success.
  const std::string& text() const;
  // The wrapped error, or success when there is none.
  Error cause() const;
  // errno of an error made by FromErrno anywhere in the chain, else 0.
  int sys_errno() const;

  // The first detail of type T along the chain, or nullptr.
  template <typename T>
  const T* Find() const {
    for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(s->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct State {
    std::string text;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const State> cause;
    int sys_errno = 0;
  };
  std::shared_ptr<const State> state_;
};

// The lower-case reason text for an errno value ("permission denied").
std::string ErrnoText(int err);

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace vorn

#endif  // VORN_BASE_ERROR_H_
