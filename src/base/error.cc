/*
 * Builds errors as chains of shared nodes and reads them back. A factory fills a node and then
 * hands it out as const, so copies of an error share it; wrapping adds a node in front that holds
 * the cause. Text, Full and Is walk from the newest context to the root, while stacks are recorded
 * once, at creation.
 */
#include "base/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace corvane {

struct Error::Impl {
  std::string message;
  std::optional<Error> cause;
  std::string stack;
};

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  // Frame 0 is CaptureStack and frame 1 is New, so the record starts at New's caller.
  impl->stack = CaptureStack(2);
  return Error(std::move(impl));
}

Error Error::Sentinel(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(const Error& cause, std::string context) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(context);
  impl->cause = cause;
  impl->stack = CaptureStack(2);
  return Error(std::move(impl));
}

std::string Error::Text() const {
  std::string out;
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause ? e->cause->impl_.get() : nullptr) {
    // An empty message at the front adds no separator: "" over "x" gives "x".
    if (!out.empty()) out += ": ";
    out += e->message;
  }
  return out;
}

std::string Error::Full() const {
  std::string out = Text();
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause ? e->cause->impl_.get() : nullptr) {
    out += "\n";
    out += e->message;
    if (!e->stack.empty()) {
      out += "\n";
      out += e->stack;
    }
  }
  return out;
}

// Unlike the walks above, this needs a non-null node, so not a moved-from error.
const std::string& Error::Message() const { return impl_->message; }

// The pointer leads into the shared node and is valid only while some Error holds that node.
const Error* Error::Cause() const {
  return impl_->cause ? &*impl_->cause : nullptr;
}

bool Error::Is(const Error& target) const {
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause ? e->cause->impl_.get() : nullptr) {
    if (e == target.impl_.get()) return true;
  }
  return false;
}

const std::string& Error::Stack() const { return impl_->stack; }

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = symbols != nullptr ? symbols[i] : "?";
    // Demangle the "(symbol+0x..)" part where there is one.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // In "prog(_Z1fv+0x1c)" the name lies between the two marks; "prog(+0x1c)" has none and stays
    // as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        line = line.substr(0, open + 1) + demangled + line.substr(plus);
      }
      std::free(demangled);
    }
    out += "\t";
    out += line;
    if (i + 1 < n) out += "\n";
  }
  // The strings lie in the same block as the array, so one free releases them all.
  std::free(symbols);
  return out;
}

}  // namespace corvane
