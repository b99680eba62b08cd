// The round protocol of a receiving node, without transport: what a node
// does with a phase's output from the node before it, with the last node's
// round public key and precomputed values, and with the end of realtime,
// once the transport has placed the message (the round, the sender, and on
// a networked node the activity waits and the token).
//
// The networked receivers (server/io/phase.*, realtime.*) and the
// in-process network (server/node/inprocess) both call it, so both run one
// protocol: the same phase lookups, the same share-phase cut, the same
// checks of the values they store, the same stops of the process.
//
// Thread safety: every function may be called from any thread; they call
// only thread-safe operations of the round manager, the phases, the round
// buffer and the resource queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "mixmessages.pb.h"
#include "server/internal/phase/phase.h"
#include "server/internal/resource_queue.h"
#include "server/internal/round/round.h"

namespace corvane::io {

// The receiving node as the protocol sees it.
struct Receiver {
  // Its text ("[%v]" of log lines), its identifier and its round manager.
  internal::ResourceQueueInstance& Node;
  // The queue that runs its phases.
  internal::ResourceQueue& Queue;
  // The network's cMix group, when the node has one.
  std::optional<cyclic::Group> Group;
};

// A FromPhase of the wire as a phase type; a value outside the seven phases
// is refused before it is used as a name.
Result<phase::Type> PhaseOf(std::int32_t fromPhase);

// Feeds the batch's slots by position into the phase (the slots' own Index
// is not used). They are stored one by one and announced in runs of
// kPostRun; a refused slot still has the slots before it announced, then
// the error is returned:
//   "Error on Round %v, phase \"%s\" slot %d, contents: %v: <cause>".
Status PostPhase(phase::Phase& p, const mixmessages::Batch& batch);
inline constexpr std::uint32_t kPostRun = 8;

// Announces the stored slot indices to the phase's graph, each run of
// consecutive indices as one range (sorts `stored`, leaves it empty).
void AnnounceStored(phase::Phase& p, std::vector<std::uint32_t>& stored);

// Finds the phase that a message from `fromPhase` feeds (waiting for the
// state the response table asks for), records "Receive Header/Edge Checks"
// on it, logs "[%v]: RID %d <comm> FROM \"%s\" <toWord> \"%s\" RECIEVE/START"
// and offers it to the resource queue. A lookup that fails stops the process
// ("[%v]: Error on reception of <comm> comm, should be able to return: \n
// %+v"), unless the round was ended, which is an error.
Result<std::shared_ptr<phase::Phase>> AcceptPhase(const Receiver& to, const round::Round& rnd, phase::Type fromPhase,
                                                  std::string_view comm, std::string_view toWord);

// A phase's whole output (PostPhase): the phase it feeds accepted as above,
// the share phase cut to one slot carrying the group's generator, the batch
// fed. A batch the phase refuses stops the process.
Status AcceptBatch(const Receiver& to, const round::Round& rnd, mixmessages::Batch batch);

// The round public key (PostRoundPublicKey), sent by the round's last node:
// completes the share phase's verification and stores the key; on the first
// node it starts the precomputation's decrypt phase with a batch of identity
// elements. A key outside the group stops the process.
Status AcceptRoundPublicKey(const Receiver& to, round::Round& rnd, const std::string& key);

// The precomputed values (PostPrecompResult), sent by the round's last node:
// every value must lie in the cMix group and not be zero in any encoding,
// and all are checked before any is stored, so a refused result stores
// nothing. On success the reveal phase's verification is complete; moving
// the node to STANDBY is the caller's.
Status AcceptPrecompResult(const Receiver& to, round::Round& rnd,
                            const google::protobuf::RepeatedPtrField<mixmessages::Slot>& slots);

// The end of realtime (FinishRealtime), sent by the round's last node:
// completes the realtime permute's verification, logs the round's time and
// gives the round's measurements-ready signal. Releasing the round, the
// metrics and the move to COMPLETED are the caller's. `verified` runs once
// the verification is complete, before the end is logged.
Status AcceptFinishRealtime(const Receiver& to, round::Round& rnd,
                             const std::function<void(phase::Phase&)>& verified = nullptr);

}  // namespace corvane::io
