#include "crypto/csprng/csprng.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "primitives/log/log.h"

namespace corvane::csprng {

Result<std::size_t> SystemRNG::Read(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // getrandom may return fewer bytes than asked for large requests or when
    // a signal arrives; keep reading until the buffer is full.
    ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: {}", std::system_category().message(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status SystemRNG::SetSeed(std::span<const std::uint8_t>) { return Ok(); }

std::unique_ptr<Source> NewSystemRNG() { return std::make_unique<SystemRNG>(); }

namespace {

// One Read filling `out` whole: the read's own error, or the short-read
// error of Generate.
Status fill(std::span<std::uint8_t> out, Source& reader) {
  auto n = reader.Read(out);
  if (!n) return Fail(n.error());
  if (*n != out.size()) return Fail(Errorf("Generated {} bytes, not {} as requested!", *n, out.size()));
  return Ok();
}

}  // namespace

Result<std::vector<std::uint8_t>> Generate(std::size_t size, Source& reader) {
  std::vector<std::uint8_t> out(size);
  if (auto st = fill(out, reader); !st) {
    explicit_bzero(out.data(), out.size());  // whatever a failed read left
    return Fail(st.error());
  }
  return out;
}

bool InGroup(std::span<const std::uint8_t> sample, std::span<const std::uint8_t> prime) {
  if (sample.empty() || sample.size() > prime.size()) return false;
  if (sample.size() == 1 && sample[0] == 0) return false;
  if (sample.size() < prime.size()) return true;
  return std::lexicographical_compare(sample.begin(), sample.end(), prime.begin(), prime.end());
}

namespace {

bool allZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// True when some draw of `size` bytes (size <= prime length) can pass.
bool satisfiable(std::span<const std::uint8_t> prime, std::size_t size) {
  if (size == 0) return false;
  if (size < prime.size()) return true;
  if (prime.size() >= 16) return !allZero(prime.first(16));
  if (prime.size() == 1) return prime[0] >= 2;
  return !allZero(prime);
}

}  // namespace

Result<std::vector<std::uint8_t>> GenerateInGroup(std::span<const std::uint8_t> prime, std::size_t size,
                                                  Source& reader) {
  if (size > prime.size()) {
    log::Warnf("Reducing size to match length of prime ({} -> {})", size, prime.size());
    size = prime.size();
  }
  if (!satisfiable(prime, size)) {
    return Fail(Errorf("cannot generate {} bytes below a prime of {} bytes", size, prime.size()));
  }

  if (size < prime.size() || prime.size() < 16) {
    for (;;) {
      auto draw = Generate(size, reader);
      if (!draw) return draw;
      if (InGroup(*draw, prime)) return draw;
    }
  }

  // Full length: only the leading block is tested, against the prime's own
  // leading 16 bytes; whatever follows it keeps the value below the prime.
  // Every draw is read straight into its place in the one result buffer, so
  // no copy of the value (a key, for most callers) is left behind in freed
  // memory; a failed draw wipes what was drawn before it.
  constexpr std::size_t kBlock = 16;
  std::vector<std::uint8_t> out(size);
  std::span<std::uint8_t> all(out);
  auto failed = [&](const Error& err) -> Result<std::vector<std::uint8_t>> {
    explicit_bzero(out.data(), out.size());
    return Fail(err);
  };
  do {
    if (auto st = fill(all.first(kBlock), reader); !st) return failed(st.error());
  } while (!InGroup(all.first(kBlock), prime.first(kBlock)));
  std::size_t done = kBlock;
  for (std::size_t i = 1; i < size / kBlock; ++i, done += kBlock) {
    if (auto st = fill(all.subspan(done, kBlock), reader); !st) return failed(st.error());
  }
  if (done < size) {
    if (auto st = fill(all.subspan(done), reader); !st) return failed(st.error());
  }
  return out;
}

}  // namespace corvane::csprng
