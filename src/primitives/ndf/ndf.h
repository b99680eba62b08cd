// The network definition document: who is in the network (gateways and
// nodes with their addresses and TLS certificates, the permissioning and
// notification servers, the user discovery identifier) and its two groups.
//
// The node builds its first document from its configuration and later
// receives signed versions from the permissioning server. Every node and
// gateway hashes the JSON form of a document (Marshal), so that form is
// fixed byte for byte; Serialize gives a second canonical byte form.
// Absent and empty lists and byte strings are distinct (null against []
// or ""), so they are held in std::optional.
//
// Everything here is a plain value and free of shared state. The one call
// that stops the process is Serialize of a timestamp whose zone cannot be
// put in its binary form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "primitives/id/id.h"

namespace corvane::ndf {

// A byte string that may be absent (written null) or present, possibly
// empty (written "").
using Bytes = std::optional<std::vector<std::uint8_t>>;

// A point in time with the zone it was given in. The default is the zero
// time, 0001-01-01T00:00:00Z.
struct Time {
  std::int64_t Seconds = 0;  // since 0001-01-01T00:00:00Z
  std::uint32_t Nanos = 0;   // within the second, below 10^9
  // True for a time in UTC (read from "Z", or made in UTC); otherwise the
  // zone is the fixed offset below, even when that offset is 0 ("+00:00").
  bool UTC = true;
  std::int32_t Offset = 0;  // seconds east of UTC when !UTC

  friend bool operator==(const Time&, const Time&) = default;
};

// The time at a system clock point, in UTC.
Time TimeFromSys(std::chrono::system_clock::time_point t);

struct Gateway {
  std::string Address;
  std::string TlsCertificate;
  friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct Node {
  Bytes ID;
  std::string Address;
  std::string TlsCertificate;

  // The node identifier from ID (NewNodeFromBytes: padded or cut to 32
  // bytes with a WARN line), and the gateway identifier of the same bytes.
  id::Node GetNodeId() const;
  id::Gateway GetGatewayId() const;
  friend bool operator==(const Node&, const Node&) = default;
};

struct Registration {
  std::string Address;
  std::string TlsCertificate;
  friend bool operator==(const Registration&, const Registration&) = default;
};

struct Notification {
  std::string Address;
  std::string TlsCertificate;
  friend bool operator==(const Notification&, const Notification&) = default;
};

struct UDB {
  Bytes ID;
  friend bool operator==(const UDB&, const UDB&) = default;
};

// A group as hexadecimal texts, kept exactly as given.
struct Group {
  std::string Prime;
  std::string SmallPrime;
  std::string Generator;

  // The JSON form {"Prime":..,"Small_prime":..,"Generator":..}.
  std::string String() const;
  friend bool operator==(const Group&, const Group&) = default;
};

struct NetworkDefinition {
  Time Timestamp;
  std::optional<std::vector<ndf::Gateway>> Gateways;
  std::optional<std::vector<ndf::Node>> Nodes;
  ndf::Registration Registration;
  ndf::Notification Notification;
  ndf::UDB UDB;
  Group E2E;
  Group CMIX;

  // The JSON form: members in the order above with the keys "Timestamp",
  // "Gateways", "Nodes", "Registration", "Notification", "Udb", "E2e",
  // "Cmix" (inner keys "Address", "Tls_certificate", "Id", "Prime",
  // "Small_prime", "Generator"), no blanks, byte strings in standard
  // Base64, the timestamp in RFC 3339. Fails only for a timestamp outside
  // the years 0 to 9999.
  Result<std::string> Marshal() const;
  // The canonical bytes: the 15-byte binary timestamp, then each gateway's
  // address and certificate, each node's ID, address and certificate, the
  // registration address and certificate, the UDB ID, and the E2E and
  // CMIX prime, generator and small prime, with no separators. Stops the
  // process with "Failed to marshal NetworkDefinition timestamp: ..." for a
  // zone offset that is not whole minutes, outside 16 bits, or -1 minute
  // (the binary mark of UTC).
  std::vector<std::uint8_t> Serialize() const;
  // A new partial document: the same except that each node keeps only its
  // ID (absent and empty node lists stay so).
  NetworkDefinition StripNdf() const;

  friend bool operator==(const NetworkDefinition&, const NetworkDefinition&) = default;
};

// Reads a document from JSON. Keys match fields without regard to case
// (an exact match preferred), unknown keys are ignored, later members
// overwrite earlier ones, null leaves a field as it is (a list or byte
// string becomes absent). Byte strings are standard Base64 text or arrays
// of numbers 0 to 255; the timestamp is RFC 3339 text with its zone kept.
// A literal null reads as the empty document.
Result<NetworkDefinition> Unmarshal(std::string_view json);
// Reads a group from its JSON form (the same rules).
Result<Group> UnmarshalGroup(std::string_view json);

// A document text: the JSON object, then optionally further lines, the
// first non-empty one after the JSON's closing line holding a standard
// Base64 signature.
struct Decoded {
  NetworkDefinition Ndf;
  std::vector<std::uint8_t> Signature;
};
// Splits the text, decodes the signature (an error when it is not Base64),
// then reads the JSON.
Result<Decoded> DecodeNDF(std::string_view text);

}  // namespace corvane::ndf
