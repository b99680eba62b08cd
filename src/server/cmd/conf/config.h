// The node's configuration: one YAML file, the environment and the
// command-line options bound to keys.
//
// Keys are matched without regard to case; a dotted key names nested
// mappings ("node.paths.cert"). A value is looked up, first hit wins, in:
// a bound option given on the command line; the environment variable named
// as the whole key in capitals (DATABASE.NAME), when overrides are on and it
// is not empty; the file; a bound option's default. Typed getters read a
// value that is not a number as 0, a missing key as empty/0/off, and a list
// given as one text as that text split at white space.
//
// Filled on the first thread at start-up and read-only afterwards: the
// getters are then safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::conf {

class Config {
 public:
  // A bound command-line option: whether it was given, and its value (the
  // default when it was not given) as text.
  struct Flag {
    std::function<bool()> changed;
    std::function<std::string()> value;
  };

  Config();
  ~Config();
  Config(const Config&);
  Config& operator=(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(Config&&) noexcept;

  void SetConfigFile(std::string path);
  const std::string& ConfigFileUsed() const;
  // Switches on the environment overrides.
  void AutomaticEnv();

  // Reads the file set with SetConfigFile; replaces what was read before.
  Status ReadInConfig();
  // Reads YAML text in place of a file.
  Status ReadConfig(std::string_view yaml);

  // Binds `key` to a command-line option.
  Status BindFlag(std::string_view key, Flag flag);

  // True when the key has a value other than an option's default.
  bool IsSet(std::string_view key) const;

  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  // Negative numbers read as 0.
  std::uint64_t GetUint(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // The entries of a mapping, keys in lower case.
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const;
  // A duration text ("1s", "250ms") or a number of nanoseconds; 0 when
  // malformed.
  std::chrono::nanoseconds GetDuration(std::string_view key) const;

  // Every key with a value: the leaves of the file (dotted, lower case) and
  // the bound keys, sorted.
  std::vector<std::string> AllKeys() const;
  // A key's value for display: a text as is, a list as "[a b]", a mapping
  // as "map[k:v]".
  std::string ValueText(std::string_view key) const;

  // The kinds of value a key holds, for TypeProblem.
  enum class Type { Text, Integer, Unsigned, Switch, Real, List, Mapping, Duration };
  // What is wrong with the key's value for `type`, in words ("\"three\" is
  // not an integer (it reads as 0)"); nothing when it fits or is absent.
  std::optional<std::string> TypeProblem(std::string_view key, Type type) const;
  // The leaves of the file alone (dotted, lower case), sorted.
  std::vector<std::string> FileKeys() const;
  // The key's value from its environment variable, when overrides are on,
  // the variable is set and not empty, and no bound option given on the
  // command line wins over it.
  std::optional<std::string> EnvironmentValue(std::string_view key) const;
  // The environment variable that overrides `key`.
  static std::string EnvironmentName(std::string_view key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::conf
