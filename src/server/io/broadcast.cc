/*
 * Fans one call out over threads and folds their failures into one status; the threads share only
 * a queue of errors, read after every thread is joined.
 */
#include "server/io/broadcast.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/queue.h"

namespace corvane::io {

Status Broadcast(const connect::Circuit& c, int from,
                 const std::function<Status(const std::shared_ptr<connect::Host>&)>& send) {
  const int n = c.Len();
  // Each thread sends at most one error, so a slot per node means TrySend never finds the queue
  // full.
  Queue<Error> errs(static_cast<std::size_t>(std::max(1, n)));
  std::vector<std::thread> threads;
  for (int i = from; i < n; ++i) {
    auto h = c.GetHostAtIndex(i);
    // The host is copied because it ends with the iteration.
    threads.emplace_back([&, h] {
      Status st = h ? send(h) : Status(Fail("a node of the round has no host"));
      if (!st) errs.TrySend(st.error());
    });
  }
  for (auto& t : threads) t.join();
  std::optional<Error> result;
  while (auto e = errs.TryReceive()) result = result ? Wrap(*result, e->Text()) : *e;
  if (result) return Fail(*result);
  return Ok();
}

Status AckStatus(const Result<mixmessages::Ack>& ack, std::string_view remoteFormat) {
  if (!ack) return Fail(ack.error());
  if (!ack->error().empty()) return Fail(Errorf(fmt::runtime(remoteFormat), ack->error()));
  return Ok();
}

}  // namespace corvane::io
