// Errors as values.
//
// An Error carries a message, an optional cause and the call stack recorded
// where it was made. Wrapping an error with context gives "context: cause".
// Sentinel errors are made once (Error::Sentinel) and compared by identity
// with Is(), which walks the whole cause chain. Errors are cheap to copy
// (shared, immutable) and safe to hand between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane {

class Error {
 public:
  // A new error with a message and the current call stack.
  static Error New(std::string message);
  // A sentinel: made once, compared by identity; records no stack.
  static Error Sentinel(std::string message);
  // "context: cause", with the stack of the wrapping call.
  static Error Wrap(const Error& cause, std::string context);

  // The text: the messages of the chain joined by ": ".
  std::string Text() const;
  // The full form (%+v): the text, then each error's message with its stack.
  std::string Full() const;
  // This error's own message, without its cause.
  const std::string& Message() const;
  // The cause, if any.
  const Error* Cause() const;
  // True when this error or any cause is `target` (identity, not text).
  bool Is(const Error& target) const;
  // The recorded stack of this error (empty for sentinels).
  const std::string& Stack() const;

  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}
inline Error Wrap(const Error& cause, std::string context) {
  return Error::Wrap(cause, std::move(context));
}
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

// The call stack of the caller, one frame a line (symbolised where possible).
std::string CaptureStack(int skip = 1);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  // {} prints the text; {:+} is not a format fmt accepts for strings, so the
  // full form is printed with e.Full() explicitly.
  auto format(const corvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
