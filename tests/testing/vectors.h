// Known-answer vectors for the tests: each package keeps a vectors.txt
// beside its tests, written by the Python script next to it. A line is a
// kind followed by blank-separated fields; "-" stands for an empty field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvane::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Unhex(const std::string& h) {
  Bytes out;
  if (h == "-") return out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string Hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}

// The rows of `kind` in the vectors file at `path` (relative to the source
// tree), without the kind; a kind with no rows fails the test.
inline std::vector<std::vector<std::string>> Vectors(const std::string& path, const std::string& kind) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + path);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::vector<std::string> row;
    for (std::string x; f >> x;) row.push_back(x);
    if (!row.empty() && row[0] == kind) rows.emplace_back(row.begin() + 1, row.end());
  }
  EXPECT_FALSE(rows.empty()) << kind;
  return rows;
}

}  // namespace corvane::testing
