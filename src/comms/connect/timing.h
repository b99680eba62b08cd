// The time limits and bounds of the comms, in one record so that tests can
// shorten them. The defaults are the node's own values; production code
// never changes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace corvane::connect {

struct Timing {
  using Clock = std::chrono::system_clock;

  // Lifetime of an issued token, between RequestToken and its return in
  // AuthenticateToken; at least one second (tests move Now instead).
  std::chrono::seconds TokenTTL{180};
  // Deadline of every unary client call and of each handshake call.
  std::chrono::milliseconds CallTimeout{std::chrono::seconds(120)};
  // The unit of the dial attempts' limits: attempt i waits
  // min(2 * (i / 16 + 1), 15) units.
  std::chrono::milliseconds DialUnit{std::chrono::seconds(1)};
  // Longest graceful stop of the server before in-flight calls are
  // cancelled.
  std::chrono::milliseconds ShutdownGrace{std::chrono::seconds(30)};
  // Pause after the server stopped.
  std::chrono::milliseconds ShutdownWait{500};
  // Pause between RetrieveNdf's requests while the permissioning server has
  // no document.
  std::chrono::milliseconds NdfRetryWait{250};
  // Most threads the gRPC server runs at once, pollers included (its
  // resource quota): a call that would need one more is refused at once
  // with RESOURCE_EXHAUSTED ("Server Threadpool Exhausted") instead of
  // growing the thread count. A node's own traffic needs a few dozen; the
  // pollers take up to two per completion queue.
  int MaxServerThreads = 512;
  // The server's completion queues; 0 keeps gRPC's default (one per
  // logical processor). Tests with a small thread cap set 1.
  int ServerQueues = 0;
  // The receive limit of client channels in bytes; 0 keeps gRPC's default
  // (4 MiB). A gateway that collects completed batches raises it.
  int ClientMaxReceiveSize = 0;
  // The clock that token expiry is judged by.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };
};

}  // namespace corvane::connect
