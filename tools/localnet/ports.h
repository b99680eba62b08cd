// Free loopback ports for the local network.
#pragma once

namespace corvane::localrun {

// A TCP port on 127.0.0.1 that was free at the moment of asking (the
// system's choice for port 0). Whoever binds it later retries on a clash.
int FreeLoopbackPort();

}  // namespace corvane::localrun
