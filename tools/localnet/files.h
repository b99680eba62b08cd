// Small text and file helpers of the local network runner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::localrun {

// Writes `text` to `path` (replacing it) and sets its mode; false on any
// failure.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode);

// A YAML double-quoted scalar.
std::string Quoted(const std::string& s);

// Lower-case hexadecimal.
std::string Hex(const std::vector<std::uint8_t>& b);

// A payload as a number's bytes without its leading zero bytes: the last
// node pads its output to the prime's width.
std::string NumberText(const std::string& bytes);
std::string BytesText(const std::vector<std::uint8_t>& b);

}  // namespace corvane::localrun
