// Test fixtures of the key, signature, tls and registration tests: the files
// under tests/crypto/signature/testdata (made by gen_vectors.py there) and a
// random source that hands out fixed bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "crypto/large/source.h"

namespace corvane::testfixtures {

inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/crypto/signature/testdata/" + name,
                   std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline const nlohmann::json& Vectors() {
  static const nlohmann::json v = nlohmann::json::parse(ReadTestdata("vectors.json"));
  return v;
}

inline std::vector<std::uint8_t> Unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Hands out the given bytes in order, then fails (or, with `shortRead`,
// returns fewer bytes than asked without an error).
class FixedSource final : public large::Source {
 public:
  explicit FixedSource(std::vector<std::uint8_t> bytes, bool shortRead = false)
      : bytes_(std::move(bytes)), short_(shortRead) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    if (n < buffer.size() && !short_) return Fail(Error::New("fixed source exhausted"));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool short_;
};

}  // namespace corvane::testfixtures
