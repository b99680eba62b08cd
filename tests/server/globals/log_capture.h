// Captures the logger's standard-output lines for the lifetime of the object.
#pragma once

#include <cstdio>
#include <string>

#include "primitives/log/log.h"

namespace corvane::globals {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), old_(log::StdoutThreshold()) {
    log::SetStdoutThreshold(log::Level::Debug);
    log::SetStdoutStream(file_);
  }
  ~LogCapture() {
    log::SetStdoutStream(stdout);
    log::SetStdoutThreshold(old_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  // True when a line logged at `level` (its name, e.g. "ERROR") contains
  // `text` in its first line.
  bool Has(const std::string& level, const std::string& text) const {
    std::string all = "\n" + Text();
    const std::string head = "\n" + level + " ";
    for (std::size_t pos = all.find(head); pos != std::string::npos; pos = all.find(head, pos + 1)) {
      std::size_t next = all.find('\n', pos + 1);
      std::string line = all.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::FILE* file_;
  log::Level old_;
};

}  // namespace corvane::globals
