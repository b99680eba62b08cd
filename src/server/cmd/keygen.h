// The `keygen` command: a node's TLS key and a self-signed certificate for
// it, written where the configuration can name them.
#pragma once

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "base/error.h"

namespace corvane::cmd {

struct KeygenOptions {
  std::string out;   // --out: directory of the two files (made 0700 when missing)
  std::string dns;   // --dns: the certificate's DNS name
  int bits = 3072;   // --bits: RSA key size, 2048 to 16384
};

void AddKeygenOptions(CLI::App& command, KeygenOptions& options);

// Writes DIR/node.key (PKCS #8 PEM, mode 0600) and DIR/node.crt (mode 0644;
// valid from an hour ago for ten years, the DNS name as subject common name
// and only subject alternative name) and prints the files, the certificate's
// SHA-256 fingerprint and the configuration keys that name them. Existing
// files are never overwritten.
Status RunKeygen(const KeygenOptions& options, std::FILE* out);

}  // namespace corvane::cmd
