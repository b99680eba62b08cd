// The node's parameters, read once from the configuration at start-up.
//
// NewParams copies every key the node uses into one Params record, fills the
// defaults that replace zero values and derives the node identifiers when
// the configuration lists none. Params is a plain value; it is not changed
// after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "server/cmd/conf/config.h"

namespace corvane::conf {

struct Paths {
  std::string Cert;
  std::string Key;
  std::string Log;
};

struct Node {
  std::string Id;
  std::vector<std::string> Ids;
  ::corvane::conf::Paths Paths;
  std::vector<std::string> Addresses;
};

struct Database {
  std::string Name;
  std::string Username;
  std::string Password;
  std::vector<std::string> Addresses;
};

struct Gateways {
  ::corvane::conf::Paths Paths;  // only Cert is used
  std::vector<std::string> Addresses;
};

struct Permissioning {
  ::corvane::conf::Paths Paths;  // only Cert is used
  std::string Address;
  std::string RegistrationCode;
};

struct Groups {
  std::map<std::string, std::string> CMix;
  std::map<std::string, std::string> E2E;

  // The cyclic groups of the two mappings. Each needs "prime" and
  // "generator" ("Invalid Group Config (prime: <bool>, generator: <bool>"
  // otherwise); both are group texts (blanks, line breaks, colons and a
  // leading "0x" allowed, see cyclic::ParseGroupNumber), and a text that is
  // not hexadecimal, "0X" included, is an error.
  Result<cyclic::Group> GetCMix() const;
  Result<cyclic::Group> GetE2E() const;
};

struct Metrics {
  std::string Log;
};

struct GraphGen {
  std::uint32_t minInputSize = 0;
  std::uint8_t defaultNumTh = 0;
  std::uint32_t outputSize = 0;
  float outputThreshold = 0;
};

struct Params {
  std::int64_t Index = 0;
  bool SkipReg = false;
  bool Verbose = false;
  bool KeepBuffers = false;
  bool UseGPU = false;
  bool DisableStreaming = false;
  ::corvane::conf::Groups Groups;
  std::uint64_t RngScalingFactor = 0;
  std::chrono::nanoseconds GWConnTimeout{0};
  std::string ServerCertPath;
  std::string GatewayCertPath;
  ::corvane::conf::Node Node;
  ::corvane::conf::Database Database;
  ::corvane::conf::Gateways Gateways;
  ::corvane::conf::Permissioning Permissioning;
  ::corvane::conf::Metrics Metrics;
  ::corvane::conf::GraphGen GraphGen;
};

// Defaults that replace zero values.
inline constexpr std::uint32_t kDefaultMinInputSize = 4;
inline constexpr std::uint32_t kDefaultOutputSize = 4;
inline constexpr std::uint64_t kDefaultRngScalingFactor = 10000;
inline constexpr std::chrono::nanoseconds kDefaultGWConnTimeout{9113904000000000000LL};

// Reads the parameters; never fails (malformed values are taken as read).
// Stops the process when the identifier hash cannot be made.
Result<Params> NewParams(const Config& config);

// The identifier derived from a node address: standard Base64 (padded) of
// the BLAKE2b-256 digest of the address text. Stops the process when the
// hash cannot be made.
std::string NodeIdFromAddress(const std::string& address);

// The record field by field with field names ({Index:0 SkipReg:false ...});
// the database password and the registration code are masked.
std::string Describe(const Params& p);

}  // namespace corvane::conf
