// Stream: the interface through which a graph's modules reach their data.
//
// Each graph owns one stream (shared with the phase that feeds it). The
// mixing graphs implement it per stream kind over the round's buffers; the
// engine itself never calls Input or Output, only Link (through
// Graph::Link) and hands the stream to every module's adapter.
//
// Thread safety expected of implementations: Input is called by several
// threads at once for distinct indices; adapters run on many worker threads
// at once over disjoint chunks; Output is called by the transmission thread
// for indices whose chunks the graph has delivered. Link is called once,
// before any of those.
#pragma once

#include <any>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace mixmessages {
class Slot;  // the wire slot (proto/mixmessages.proto, target corvane_proto)
}
namespace corvane::cyclic {
class Group;
}

namespace corvane::services {

class Stream {
 public:
  virtual ~Stream() = default;

  // A fixed name of the stream kind, e.g. "PrecompGenerateStream".
  virtual std::string GetName() const = 0;

  // Copies the fields this phase consumes from one incoming wire slot into
  // the stream's buffers at `index`.
  virtual Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) = 0;

  // Binds the stream to its group and to the round's buffers. `batchSize` is
  // the graph's expanded batch size; the meaning of each source value is
  // fixed per stream kind (the round passes, in this order, the round
  // buffer, the user registry, the random stream generator and, when there
  // is one, the accelerator stream pool). The group outlives the stream.
  virtual void Link(const cyclic::Group& grp, std::uint32_t batchSize,
                    std::span<const std::any> source) = 0;

  // Builds the outgoing wire slot for `index` from the stream's buffers.
  virtual ::mixmessages::Slot Output(std::uint32_t index) = 0;
};

}  // namespace corvane::services
