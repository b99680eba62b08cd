/*
 * Builds the answer to one gateway poll in a single pass and keeps nothing between calls. The
 * sender check and the readiness check both return before any queue is read, so a refused poll
 * uses up no batch request or finished batch. Definitions and round updates are copied from the
 * consensus object, while batch work is received from the instance's queues.
 */
#include "server/io/poll.h"

#include <limits>

#include "primitives/log/log.h"

namespace corvane::io {

namespace {

// Puts the holder's message into `out` when its hash differs from `hash`
// (a document built locally has no message: nothing is put).
template <typename Holder>
void putIfNewer(const Holder* holder, const std::string& hash, mixmessages::NDF* (mixmessages::ServerPollResponse::*field)(),
                mixmessages::ServerPollResponse& resp) {
  if (!holder) return;
  std::vector<std::uint8_t> have(hash.begin(), hash.end());
  // Equal hashes leave the response field unset, which is how the answer says that the gateway's
  // copy is current.
  if (holder->CompareHash(have)) return;
  auto pb = holder->GetPb();
  if (!pb) return;
  *(resp.*field)() = *pb;
}

}  // namespace

Result<mixmessages::ServerPollResponse> ReceivePoll(const mixmessages::ServerPoll& poll,
                                                    internal::Instance& instance, const connect::Auth& auth) {
  mixmessages::ServerPollResponse resp;
  std::string sender = auth.Sender ? auth.Sender->GetId() : std::string();
  if (!auth.IsFrom(instance.GetGatewayIdText())) {
    return Fail(Errorf("Failed to authenticate id: {}", sender));
  }
  if (!instance.IsReadyForGateway()) return Fail(std::string(kNoNdfToGive));

  auto& consensus = instance.GetConsensus();
  putIfNewer(consensus.GetPartialNdf(), poll.partial().hash(), &mixmessages::ServerPollResponse::mutable_partialndf,
             resp);
  putIfNewer(consensus.GetFullNdf(), poll.full().hash(), &mixmessages::ServerPollResponse::mutable_fullndf, resp);

  auto id = instance.GetID().Bytes();
  resp.set_id(std::string(id.begin(), id.end()));

  // An identifier beyond the store's signed range asks for nothing newer.
  std::int64_t last = poll.lastupdate() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? std::numeric_limits<std::int64_t>::max()
                          : static_cast<std::int64_t>(poll.lastupdate());
  // A lastupdate of 2^63 arrives here as 2^63-1, where a plain cast would give a negative number.
  for (const auto& u : consensus.GetRoundUpdates(last)) {
    if (u) *resp.add_updates() = *u;
  }

  if (auto req = instance.GetQueues().RequestNewBatch.Receive()) {
    *resp.mutable_batchrequest() = **req;
    log::Infof("[{}]: RID {} batch request handed to the gateway", instance.String(), (*req)->id());
  }
  // One receive per poll keeps the slots of two rounds from mixing in the answer's flat slot list.
  if (auto done = instance.GetQueues().CompletedBatch.Receive()) {
    for (const auto& s : (*done)->Round) *resp.add_slots() = s;
    log::Infof("[{}]: RID {} completed batch of {} slots handed to the gateway", instance.String(),
               (*done)->RoundID, (*done)->Round.size());
  }
  // Reached by every poll that passes both checks, so the signal must bear repeated sends.
  instance.GetGatewayFirstTime().Send();
  return resp;
}

}  // namespace corvane::io
