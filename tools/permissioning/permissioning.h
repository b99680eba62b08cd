// The permissioning server stand-in: what the nodes of a test network
// register with and poll.
//
// It serves mixmessages.Registration and Generic (the token handshake) over
// TLS on a ProtoComms of its own, with the identifier "Permissioning":
//   - RegisterNode: a plain message. The registration code is compared in
//     constant time with the configured ones; each code registers one node
//     (the same node may register again with its code). The node gets a host
//     (its identifier text, its server certificate) so that it can run the
//     token handshake and have its polls authenticated.
//   - Once every code was used, the network definition is built: node i and
//     gateway i are the registration of code i, node Address =
//     ServerAddress:ServerPort, gateway Address = GatewayAddress:GatewayPort,
//     Registration = this server's address and certificate, E2e and Cmix the
//     configured groups exactly as given, Timestamp = now. The full and the
//     partial (StripNdf) documents are each sent as an NDF message whose Ndf
//     bytes are the JSON text, signed (SHA-256 of the compact text with the
//     signature cleared, RSA-PSS) with the server's key.
//   - Poll (enveloped, authenticated by token): before the definition exists
//     it answers "Permissioning server does not have an ndf to give";
//     afterwards FullNDF / PartialNDF when the node's hash differs from the
//     document's (hashes are dataStructures::GenerateNDFHash), and every
//     round update with an UpdateID above LastUpdate, oldest first. The
//     poll's Activity is recorded as the node's report.
//   - PollNdf: the full document when the hash differs, an empty NDF when
//     it is current, the "does not have an ndf" error before.
//   - RegisterUser: the endorsement of a client's public key PEM text
//     (client::SignClientKey) when the user registration code matches.
//
// The round scheduler runs on the reports (one activity change per poll, in
// order): once every node reported WAITING (or COMPLETED) it announces
// round r (round and update identifiers from 1, one update sequence) in
// PRECOMPUTING with the topology rotated by r - 1 (every node takes every
// position); once every member reported STANDBY after that, REALTIME with
// Timestamps[3] = now in whole seconds plus RealtimeDelay; once every member
// reported COMPLETED after that, the round is complete (a COMPLETED update
// is announced when AnnounceCompleted is set) and the next one may start, up
// to MaxRounds. A poll carrying a round error (signed by the node) fails
// the node's current round, and so does the round's deadline
// (RoundDeadline from its announcement): it is announced FAILED with the
// errors, and no round follows. Every update is signed; FailRound and
// BadSignatureRound inject faults. With AnswerOnChange, the polls of the
// members waiting for the others are held until the round moves on (at
// most that long).
//
// Tests wait for events with the Wait* calls (a condition variable with a
// deadline), never by sleeping.
//
// Thread safety: every public operation may be called from any thread; the
// state sits behind one lock, and gRPC handlers run on gRPC's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "comms/connect/comms.h"
#include "comms/connect/timing.h"
#include "comms/mixmessages/mixmessages.h"
#include "crypto/signature/rsa/rsa.h"
#include "primitives/current/activity.h"
#include "primitives/id/id.h"
#include "primitives/ndf/ndf.h"
#include "primitives/states/round.h"
#include "tools/client/client.h"

namespace corvane::permissioning_standin {

// The host identifier the nodes know this server by.
inline constexpr const char* kPermissioningId = "Permissioning";
// The error of a poll that comes before the network definition exists.
inline constexpr const char* kNoNdf = "Permissioning server does not have an ndf to give";

struct Config {
  // Listening address; port 0 lets the system choose.
  std::string Address = "127.0.0.1:0";
  // The Registration address published in the definition; empty: the host
  // of Address with the port bound.
  std::string PublicAddress;
  // TLS certificate and key (PEM); the key also signs the documents, the
  // round updates and client keys.
  std::string CertPem;
  std::string KeyPem;
  // One code per expected node; node i of the definition registered with
  // code i.
  std::vector<std::string> RegistrationCodes;
  // The code RegisterUser takes; empty: RegisterUser refuses every request.
  std::string UserRegistrationCode;
  // The groups of the definition, texts exactly as given.
  ndf::Group Cmix;
  ndf::Group E2E;

  // Round scheduling. Schedule off: only AddUpdate announces anything.
  bool Schedule = true;
  int MaxRounds = 1;
  std::uint32_t BatchSize = 1;
  // Added to now for Timestamps[3] of REALTIME updates.
  std::chrono::seconds RealtimeDelay{0};
  bool AnnounceCompleted = true;
  // Hold the first round until Release: a runner registers its clients
  // first, so that the rounds' figures are not those of a loaded machine.
  bool Hold = false;
  // A round not completed this long after it was announced is failed and
  // announced FAILED with the error "round R did not complete within its
  // deadline of D"; 0: no deadline.
  std::chrono::milliseconds RoundDeadline{std::chrono::seconds(60)};
  // A poll from a member of the current round that already gave the
  // report the round waits for (STANDBY in PRECOMPUTING, COMPLETED in
  // REALTIME) is answered when the next update is announced, or after
  // this long at most, instead of at once: every member then hears of the
  // round's next step when the last member's report makes it, not at its
  // own next poll. 0: every poll is answered at once. Keep it within the
  // nodes' poll period, which bounds how late they would have heard.
  std::chrono::milliseconds AnswerOnChange{0};
  // Round announced as FAILED (state 5) instead of PRECOMPUTING; 0: none.
  std::uint64_t FailRound = 0;
  // Round whose updates carry a signature that does not verify; 0: none.
  std::uint64_t BadSignatureRound = 0;
  // The definition's documents carry a signature that does not verify.
  bool BadNdfSignature = false;

  // Comms time limits (token lifetime, ...).
  connect::Timing Timing;
  // The clock of timestamps.
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
};

// A round as the scheduler sees it.
struct RoundStatus {
  std::uint64_t ID = 0;
  std::vector<id::Node> Topology;
  states::Round State = states::Round::PENDING;  // the last state announced
  bool Completed = false;                         // every member reported COMPLETED after REALTIME
  // Why it failed: the errors its nodes reported (each "node <id>: text"),
  // or the missed deadline; carried in the FAILED update.
  std::vector<std::string> Errors;
  // When the round was announced PRECOMPUTING (or FAILED), when the last
  // member's STANDBY report made it REALTIME, and when the last member's
  // COMPLETED report completed it (steady clock; the epoch when not yet).
  std::chrono::steady_clock::time_point AnnouncedAt, RealtimeAt, CompletedAt;
};

// A configuration from YAML text (the program's --config file):
//   address, publicAddress, certPath, keyPath (files read here),
//   registrationCodes (list), userRegistrationCode,
//   groups: {cmix: {prime, generator}, e2e: {prime, generator}},
//   schedule, rounds, batchSize, realtimeDelay (seconds),
//   announceCompleted, failRound, badSignatureRound, badNdfSignature,
//   roundDeadline (seconds, 0: none).
// Left-out keys keep the defaults of Config. Errors name the key.
Result<Config> LoadConfig(std::string_view yaml);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Starts serving. Errors: a configuration without codes, certificate or
  // key, groups that do not parse, and the comms' start errors.
  static Result<std::unique_ptr<Server>> Start(Config config);
  // Stops serving (also done by the destructor). Waiters are woken.
  void Shutdown();

  // "127.0.0.1:<port>" (the listening host with the bound port).
  std::string Address() const;
  int Port() const;
  const std::string& CertPem() const { return config_.CertPem; }
  rsa::PublicKey PublicKey() const { return key_.GetPublic(); }
  const rsa::PrivateKey& PrivateKey() const { return key_; }
  connect::ProtoComms& Comms() { return *comms_; }

  // The endorsement of a client's public key PEM text.
  Result<std::vector<std::uint8_t>> SignClientKey(std::string_view pem) const;
  // The same endorsement as a signer for client::Client, with this
  // server's key (the nodes check it against the permissioning
  // certificate's key); usable after the server is gone.
  client::KeySigner ClientKeySigner() const;

  // Whether every code was used (the definition exists).
  bool Ready() const;
  std::size_t Registered() const;
  // The documents and their signed messages; absent before Ready.
  std::optional<ndf::NetworkDefinition> FullNdf() const;
  std::optional<ndf::NetworkDefinition> PartialNdf() const;
  std::optional<mixmessages::NDF> FullNdfMessage() const;
  std::optional<mixmessages::NDF> PartialNdfMessage() const;

  // Every update announced so far, in UpdateID order.
  std::vector<mixmessages::RoundInfo> Updates() const;
  std::vector<RoundStatus> Rounds() const;
  // The activity changes a node reported, in order (a repeated report of the
  // same activity is not a change).
  std::vector<current::Activity> Reports(const id::Node& node) const;
  // How many polls the node made.
  std::uint64_t Polls(const id::Node& node) const;

  // Lets the scheduler announce rounds when the configuration held them
  // (or HoldAfter did).
  void Release();
  // Holds the scheduler once round `round` has ended (completed or
  // failed), until Release: the next round is not announced meanwhile.
  // Each call adds a round to hold after.
  void HoldAfter(std::uint64_t round);
  // The node went away (its process ended): its last report is forgotten,
  // so no round is announced with it until it reports WAITING again, as a
  // node started again does once it is back on the network.
  void NodeGone(const id::Node& node);

  // Announces `info` signed (badly when `corruptSignature`). UpdateID 0
  // takes the next one of the sequence; a larger one moves the sequence on;
  // one already announced is refused.
  Status AddUpdate(mixmessages::RoundInfo info, bool corruptSignature = false);

  // Each waits until its condition holds or `timeout` passes (or the server
  // shuts down); true when the condition holds.
  bool WaitForReady(std::chrono::milliseconds timeout) const;
  bool WaitForActivity(const id::Node& node, current::Activity activity, std::chrono::milliseconds timeout) const;
  // The node reported a change to `activity` at least `count` times.
  bool WaitForReports(const id::Node& node, current::Activity activity, std::size_t count,
                      std::chrono::milliseconds timeout) const;
  bool WaitForPolls(const id::Node& node, std::uint64_t polls, std::chrono::milliseconds timeout) const;
  bool WaitForRound(std::uint64_t round, states::Round state, std::chrono::milliseconds timeout) const;
  bool WaitForRoundCompleted(std::uint64_t round, std::chrono::milliseconds timeout) const;

  // One line per node: its identifier, last reported activity and polls;
  // then the current round. For the message of a test or demo that timed
  // out.
  std::string Describe() const;

 private:
  class Service;
  struct State;
  explicit Server(Config config);

  Status registerNode(const mixmessages::NodeRegistration& reg);
  Result<mixmessages::PermissionPollResponse> poll(const mixmessages::PermissioningPoll& poll,
                                                   const connect::Auth& auth);
  Result<mixmessages::NDF> pollNdf(const mixmessages::NDFHash& hash, const connect::Auth& auth);
  Result<mixmessages::UserRegistrationConfirmation> registerUser(const mixmessages::UserRegistration& reg);
  bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool(const State&)>& done) const;

  const Config config_;
  rsa::PrivateKey key_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<connect::ProtoComms> comms_;
};

}  // namespace corvane::permissioning_standin
