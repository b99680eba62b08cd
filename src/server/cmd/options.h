// The options of the `server` command, filled by the command-line parser
// before any command runs and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::cmd {

struct ServerOptions {
  std::string cfgFile;                 // --config
  unsigned logLevel = 1;               // -l, --logLevel (bound to "logLevel")
  std::int64_t index = 0;              // -i, --index (bound to "index")
  bool profile = false;                // --profile (bound to "profile")
  bool disablePermissioning = false;   // --disablePermissioning (accepted, ignored, not in the help)
  bool keepBuffers = false;            // -k, --keepBuffers (as the keepBuffers key)
  std::string roundBufferTimeout = "1s";  // --roundBufferTimeout (bound, unread)
  bool noTLS = false;                  // --noTLS
  bool metricsWhitespace = false;      // -w, --metricsWhitespace
  int maxProcsOverride = 0;            // --MaxProcsOverride (default: logical cores)
  int newRoundTimeout = 120;           // -t, --newRoundTimeout, seconds
  bool disableStreaming = false;       // --disableStreaming (the definition's DisableStreaming)
  bool check = false;                  // --check: check the configuration, run nothing
  bool version = false;                // --version: the `version` command's output
};

}  // namespace corvane::cmd
