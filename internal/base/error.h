#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace talvorn {

// An error value: a message and, when it wraps another error, that cause.
// Wrapping builds "context: cause" at each layer while the cause stays
// reachable, so a caller can still ask what went wrong underneath.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: " + cause.message(), keeping `cause` inspectable.
  static Error Wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.message());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }

  // The wrapped error, or nullptr for an error that wraps nothing.
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain (this one when it wraps nothing).
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// The error of a failed system call: "op path: description", with the
// description as the C library gives it, first letter in lower case.
Error SystemError(std::string_view op, std::string_view path, int errnum);

// A value or an error. Never dropped silently: ignoring one is a compile
// warning (an error with the project's flags).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Shorthands for the two ways out of a function returning Result.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
// "context: cause", the cause kept inspectable.
inline std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}

}  // namespace talvorn
