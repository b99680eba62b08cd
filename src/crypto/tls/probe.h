// Why a TLS connection to a peer fails, found by one handshake of our own:
// the RPC library reports a failed dial only as a deadline that passed.
#pragma once

#include <chrono>
#include <string>

namespace corvane::tls {

// Connects to `address` ("host:port"), shakes hands trusting exactly the
// certificate of `certificatePem` and expecting `serverName`, and gives
// the cause of a failure ("connect: Connection refused", "certificate
// verify failed: self-signed certificate", "the peer closed the
// connection during the handshake", ...), or an empty text when the
// handshake succeeds. Takes at most about `limit`.
std::string ProbeHandshake(const std::string& address, const std::string& certificatePem,
                           const std::string& serverName, std::chrono::milliseconds limit);

}  // namespace corvane::tls
