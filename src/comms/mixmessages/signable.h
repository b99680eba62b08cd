// Signable: the signature::GenericSignable view of a RoundInfo, RoundError
// or NDF, so that signature::Verify can check the permissioning server's
// signatures on them:
//
//   auto st = signature::Verify(mixmessages::Signable(roundInfo), key);
//
// The view holds a reference to the message (which must outlive it) and
// forwards to the slot accessors of mixmessages.h; String() is the compact
// text form of comms/mixmessages/text.h.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "comms/mixmessages/mixmessages.h"
#include "comms/mixmessages/text.h"
#include "crypto/signature/signable.h"

namespace corvane::mixmessages {

template <typename M>
  requires(std::is_same_v<M, RoundInfo> || std::is_same_v<M, RoundError> ||
           std::is_same_v<M, NDF>)
class Signable final : public signature::GenericSignable {
 public:
  explicit Signable(M& message) : m_(message) {}

  std::string GetSig() const override { return mixmessages::GetSig(m_); }
  Status SetSig(std::string_view sig) override { return mixmessages::SetSig(m_, sig); }
  void ClearSig() override { mixmessages::ClearSig(m_); }
  std::string GetNonce() const override { return mixmessages::GetNonce(m_); }
  Status SetNonce(std::string_view nonce) override { return mixmessages::SetNonce(m_, nonce); }
  std::string String() const override { return CompactTextString(m_); }

 private:
  M& m_;
};

}  // namespace corvane::mixmessages
