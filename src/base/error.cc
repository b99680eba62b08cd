/*
 * Builds error values as a chain of shared, immutable nodes, each holding a message, an optional
 * cause and raw return addresses. Making or wrapping an error records addresses only; the costly
 * symbol lookup waits until a stack is asked for, and its text is then kept in the node. Text,
 * Full and Is walk the same chain from the outermost context to the root cause. Each node owns its
 * cause, so the plain pointers used in those walks stay valid while the outer error lives.
 */
#include "base/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

namespace corvane {

namespace {

constexpr int kMaxFrames = 64;

// The return addresses of the calling thread's stack, the innermost first.
struct Frames {
  std::array<void*, kMaxFrames> at{};
  int count = 0;
};

// The stack of the caller of the caller (skip = 2: this function and the
// one that called it are left out), as raw addresses only.
[[gnu::noinline]] Frames captureFrames(int skip) {
  // Frame 0 is this function itself, which is why inlining it would throw off every skip count. A
  // stack no deeper than skip gives count 0.
  Frames f;
  const int n = backtrace(f.at.data(), kMaxFrames);
  if (n > skip) {
    std::memmove(f.at.data(), f.at.data() + skip, static_cast<std::size_t>(n - skip) * sizeof(void*));
    f.count = n - skip;
  }
  return f;
}

// One frame a line, each "\t<binary>(<demangled symbol>+0x..) [0x..]" as
// backtrace_symbols gives it.
std::string symbolise(std::span<void* const> frames) {
  if (frames.empty()) return "";
  char** symbols = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::string line = symbols != nullptr ? symbols[i] : "?";
    // Demangle the "(symbol+0x..)" part where there is one.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // Given "prog(_Z3foov+0x1b)", the name between the bracket and the plus becomes "foo()". The
    // last test passes over "(+0x1b)", which has no name; a name that does not demangle stays as
    // it is.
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
    if (i + 1 < frames.size()) out += "\n";
  }
  // backtrace_symbols returns one allocated block, so the strings in it are not freed singly.
  std::free(symbols);
  return out;
}

}  // namespace

struct Error::Impl {
  std::string message;
  std::optional<Error> cause;
  Frames frames;
  // The frames as text, made once, on the first print.
  mutable std::once_flag printed;
  mutable std::string stack;
};

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->frames = captureFrames(2);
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
  impl->frames = captureFrames(2);
  return Error(std::move(impl));
}

std::string Error::Text() const {
  std::string out;
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause ? e->cause->impl_.get() : nullptr) {
    // Testing out rather than the position means an empty outermost context adds no leading ": ".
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
    if (e->frames.count > 0) {
      out += "\n";
      out += stackOf(*e);
    }
  }
  return out;
}

const std::string& Error::Message() const { return impl_->message; }

const Error* Error::Cause() const {
  return impl_->cause ? &*impl_->cause : nullptr;
}

bool Error::Is(const Error& target) const {
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause ? e->cause->impl_.get() : nullptr) {
    // Nodes are compared by address, so copies of a sentinel match while another error with equal
    // text does not.
    if (e == target.impl_.get()) return true;
  }
  return false;
}

const std::string& Error::Stack() const { return stackOf(*impl_); }

const std::string& Error::stackOf(const Impl& e) {
  // Copies of an error share one node, so threads may print it at once; call_once lets one fill
  // the text while the others wait.
  std::call_once(e.printed,
                 [&e] { e.stack = symbolise({e.frames.at.data(), static_cast<std::size_t>(e.frames.count)}); });
  return e.stack;
}

std::string CaptureStack(int skip) {
  // The extra one drops captureFrames's own frame; with skip 1 this function's frame goes too.
  Frames f = captureFrames(skip + 1);
  return symbolise({f.at.data(), static_cast<std::size_t>(f.count)});
}

}  // namespace corvane
