#include "crypto/diffiehellman/diffiehellman.h"

namespace corvane::diffieHellman {

Result<cyclic::Int> CreateDHSessionKey(const cyclic::Int& peerPublic, const cyclic::Int& ownPrivate,
                                       const cyclic::Group& group) {
  cyclic::Int session = group.NewInt(1);
  // ownPrivate is secret and the peer chooses its value: constant time.
  group.ExpSecret(peerPublic, ownPrivate, session);
  return session;
}

}  // namespace corvane::diffieHellman
