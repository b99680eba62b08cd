/*
 * Writes files with a set mode and turns strings and bytes into the text forms the runner needs.
 */
#include "tools/localnet/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

namespace corvane::localrun {

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing flushes the buffer, so the test below also sees a write that fails only then.
  f.close();
  if (!f) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string NumberText(const std::string& bytes) {
  // Bytes 00 00 05 00 become 05 00. For empty or all-zero input the search gives npos, which min
  // cuts to the size, so the result is empty and substr does not throw.
  return bytes.substr(std::min(bytes.find_first_not_of('\0'), bytes.size()));
}

std::string BytesText(const std::vector<std::uint8_t>& b) { return NumberText(std::string(b.begin(), b.end())); }

}  // namespace corvane::localrun
