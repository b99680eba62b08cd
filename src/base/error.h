// Errors as values.
//
// An Error carries a message, an optional cause and the call stack recorded
// where it was made. Wrapping an error with context gives "context: cause".
// Sentinel errors are made once (Error::Sentinel) and compared by identity
// with Is(), which walks the whole cause chain. Errors are cheap to copy
// (shared, immutable) and safe to hand between threads.
//
// The stack is kept as raw return addresses and turned into text only when
// it is printed (Stack, Full): making an error costs about a microsecond, and
// most errors (a poll of an empty queue, a refused request) are never
// printed with their stacks.
//
// Result<T> and Status are [[nodiscard]]: a result that is dropped must be
// dropped on purpose, with (void).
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
  // The recorded stack of this error, one frame a line (empty for
  // sentinels); symbolised on the first call.
  const std::string& Stack() const;

  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  static const std::string& stackOf(const Impl& e);
  std::shared_ptr<const Impl> impl_;
};

// A value or the error that kept it from being made.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Success, or the error that kept an operation from succeeding.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using Base = std::expected<void, Error>;
  using Base::Base;
  Status(const Base& b) : Base(b) {}
  Status(Base&& b) : Base(std::move(b)) {}
};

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
