#include "server/cmd/node.h"

namespace corvane::cmd {

Status StartServer(const conf::Config& /*config*/, const ServerOptions& /*options*/) {
  // The start-up sequence (instance, comms, registry, round handling) is
  // not part of this build yet.
  return Fail("the start-up sequence is not available in this build yet");
}

}  // namespace corvane::cmd
