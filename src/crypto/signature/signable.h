// The interface of a signed wire message.
//
// A GenericSignable carries its own signature slot (signature bytes and a
// nonce) and can render itself as the compact single-line text that the
// signer hashed. signature::Verify works through it, so that any signed
// message type can be checked without this package knowing the schema.
// Byte strings are std::string, as the wire messages hold them.
//
// Implementations wrap a message they do not own; they are as thread safe
// as the message (not at all while anyone writes it).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::signature {

class GenericSignable {
 public:
  virtual ~GenericSignable() = default;
  // The signature bytes; empty when the message has no signature slot.
  virtual std::string GetSig() const = 0;
  // Stores the signature bytes; empty bytes fail and change nothing.
  virtual Status SetSig(std::string_view sig) = 0;
  // Empties the signature bytes and keeps the nonce.
  virtual void ClearSig() = 0;
  // The nonce bytes; empty when the message has no signature slot.
  virtual std::string GetNonce() const = 0;
  // Stores the nonce; empty bytes fail and change nothing.
  virtual Status SetNonce(std::string_view nonce) = 0;
  // The compact single-line text form of the message.
  virtual std::string String() const = 0;
};

}  // namespace corvane::signature
