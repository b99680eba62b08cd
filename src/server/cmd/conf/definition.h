// The server definition from the parameters.
//
// ConvertToDefinition reads the certificate and key files the parameters
// name, decodes the node identifiers, takes this node's entries (position
// `index`) of the address lists, builds the local one-node network
// definition document (group texts copied exactly as configured) and the
// graph generator. Every configuration fault is returned as an error that
// names the setting or file, and start-up stops on it: the node never runs
// under a wrong identity, reads past the end of a list, or starts without a
// usable cMix group.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "server/cmd/conf/params.h"
#include "server/internal/definition/definition.h"

namespace corvane::conf {

// The definition, or the first fault:
//   "Could not load TLS Cert: ...", "Could not load TLS Key: ...",
//   "One or more node IDs didn't base64 decode correctly: ..." (each bad
//     entry also logged at ERROR), an entry of node.ids without an entry of
//     node.addresses at its position,
//   "Node ID failed to decode: ..." for a node.id that is not Base64 or is
//     empty,
//   an index that is negative or beyond node.addresses or
//     gateways.addresses,
//   "Unable to obtain port from address: ...",
//   "Could not load gateway TLS Cert: ...",
//   "Could not load permissioning TLS Cert: ...",
//   "Could not read tls cert file: ...", "Could not decode tls cert file
//     into a tls cert: ...", "Could not read tls key file: ...", "Could not
//     decode tls key from file: ..." (when either node path is set, both
//     files must be usable),
//   "Could not decode permissioning tls cert file into a tls cert: ...",
//   "Invalid Group Config (prime: <bool>, generator: <bool>" for a
//     groups.cmix without both texts, or a groups.e2e with only one, and
//     the group text errors of a prime or generator that is not
//     hexadecimal.
// Graph generator settings outside their ranges stop the process (see
// services::NewGraphGenerator).
Result<internal::Definition> ConvertToDefinition(const Params& params);

// This node's entry (position `index`) of database.addresses, for the user
// registry. With no addresses configured: nothing, after the WARN line
// "No database addresses configured: users are kept in memory", and the
// caller keeps its users in memory. An index past a non-empty list (or a
// negative one) is an error: the configuration names databases, just not
// one for this node.
Result<std::optional<std::string>> DatabaseAddress(const Params& params);

}  // namespace corvane::conf
