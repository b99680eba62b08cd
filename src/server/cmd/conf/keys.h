// Every configuration key the node reads, with the kind of value it holds,
// and the checks made of a configuration against that list: keys that the
// node does not know (with the closest one it knows), values of the wrong
// kind, and values taken from the environment.
//
// A key read anywhere in the node must be listed in keys.cc, or a
// configuration that sets it is told the key is unknown.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/cmd/conf/config.h"

namespace corvane::conf {

struct KeyInfo {
  const char* name;  // as written in the file (matched without regard to case)
  Config::Type type;
  bool secret;       // its value is never shown
};

std::span<const KeyInfo> KnownKeys();

// True for the keys whose values are masked wherever they are shown.
bool IsSecretKey(std::string_view key);

// "unknown key databse: did you mean database?" (or without the
// suggestion when no known key is close), one per unknown part of the file,
// in the file's key order.
std::vector<std::string> UnknownKeys(const Config& config);

// "key index: \"three\" is not an integer (it reads as 0)", one per known
// key whose value does not fit its kind.
std::vector<std::string> TypeProblems(const Config& config);

// "key index taken from the environment variable INDEX: 3", one per known
// key whose environment variable is set (secret values "[masked]").
std::vector<std::string> EnvironmentValues(const Config& config);

}  // namespace corvane::conf
