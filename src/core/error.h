// Errors are values. An Error carries a message and, when it wraps another error, that cause;
// distinguished errors (sentinels) are recognised by identity through any depth of wrapping.
// Errors are immutable and cheap to copy, so they may be shared across threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace core {

class Error {
 public:
  // A plain error with a message. Each call makes a distinct identity.
  explicit Error(std::string message);

  // A sentinel: an error meant to be compared by identity with Is(). Declare once, reuse.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // A new error whose message is `message` and whose cause is `cause`.
  static Error Wrap(Error cause, std::string message);

  const std::string& message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }

  // True when this error or one it wraps has the identity of `target`.
  bool Is(const Error& target) const;

  friend bool SameError(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;

// Status of an operation without a value: Status{} is success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Errorf("read {}: {}", path, cause) formats a message; an Error argument prints its message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "read {}: {}", path, cause) formats the message and keeps `cause` reachable.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrap(std::move(cause), std::move(msg));
}

// The message of a result's error, for logs and replies.
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
