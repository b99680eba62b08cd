/*
 * Runs a mix network for a number of rounds and averages what each round cost in time, bytes and
 * messages. Senders are set up before the nodes join. Each round then goes through the same steps:
 * build one message per slot while the nodes precompute, wait for the first node's batch request,
 * post the batch, and compare what the last node's gateway received with what was sent. Sender
 * keys are stored by network index and put into each round's topology order when its messages are
 * built. A failure ends the run with an error, so a report covers all its rounds.
 */
#include "tools/netbench/benchmark.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "crypto/csprng/csprng.h"
#include "server/graphs/slots.h"
#include "server/internal/round/round.h"
#include "server/node/inprocess/benchmark.h"
#include "server/node/inprocess/clients.h"
#include "tools/client/client.h"
#include "tools/client/registered.h"

namespace corvane::netbench {

namespace {

using Clock = RoundRecord::Clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Gives 0 for no path and for a file that cannot be read, so a log not yet created counts as
// empty.
std::uint64_t fileSize(const std::string& path) {
  if (path.empty()) return 0;
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// A client of the benchmark: its identifier and its base key with node i
// of the network (by index, not by position in a round).
struct sender {
  id::User ID;
  std::vector<cyclic::Int> BaseKeys;
};

// Registers `count` clients with every node through that node's gateway
// (client::Registered, one client at a time so that each registration is
// timed alone); they share one RSA key (each has a salt, hence an
// identifier, of its own), since the key's generation is the client's
// cost, not the node's.
Status registerThroughGateways(Network& net, std::uint32_t count, std::vector<sender>& out,
                               std::vector<double>& times) {
  if (count == 0) return Ok();
  // This client only lends its key to the others and is not registered itself.
  auto first = client::Client::New();
  if (!first) return Fail(Wrap(first.error(), "client key"));
  const client::KeySigner endorse = net.Permissioning().ClientKeySigner();
  std::vector<client::NodeLink> links;
  for (std::uint32_t i = 0; i < net.Len(); ++i) links.push_back(client::ThroughGateway(net.Gateway(i)));
  for (std::uint32_t k = 0; k < count; ++k) {
    std::vector<std::uint8_t> salt(client::kSaltLen);
    if (auto r = csprng::NewSystemRNG()->Read(salt); !r) return Fail(r.error());
    auto c = client::Client::FromKey(first->Key(), salt);
    if (!c) return Fail(Wrap(c.error(), "client"));
    // Started after the salt and the client are made, so only the registration is timed. With 3
    // nodes, 0.6 s in all is recorded as 0.2 s.
    const auto start = Clock::now();
    auto reg = client::Registered::RegisterWithAll(std::move(*c), net.Group(), endorse, links);
    // Every node in turn: the time per node is the whole over the nodes.
    times.push_back(seconds(Clock::now() - start) / net.Len());
    if (!reg) return Fail(Wrapf(reg.error(), "registration of client {}", k));
    sender s;
    s.ID = reg->ID();
    for (std::uint32_t i = 0; i < net.Len(); ++i) {
      // Looked up by node identifier, which puts the keys in network index order whatever order
      // the links were served in. The copy is needed because reg ends with this iteration.
      const cyclic::Int* key = reg->BaseKey(net.Node(i).GetID());
      if (key == nullptr) return Fail(Errorf("client {} has no base key with node {}", k, i));
      s.BaseKeys.push_back(key->DeepCopy());
    }
    out.push_back(std::move(s));
  }
  return Ok();
}

// The other senders: a random base key stored directly in every node's
// registry.
void storeDirectly(Network& net, std::uint32_t count, std::vector<sender>& out) {
  for (std::uint32_t k = 0; k < count; ++k) {
    sender s;
    s.ID = id::NewUserFromUints({0, 0, 0x6e62, k + 1});
    for (std::uint32_t i = 0; i < net.Len(); ++i) {
      globals::UserRegistry& reg = *net.Node(i).GetDefinition().UserRegistry;
      auto user = reg.NewUser(net.Group());
      user->ID = s.ID;
      net.Group().Random(user->BaseKey);
      user->IsRegistered = true;
      // Copied before user is moved into the registry on the next line, after which it can no
      // longer be read here.
      s.BaseKeys.push_back(user->BaseKey.DeepCopy());
      reg.UpsertUser(std::move(user));
    }
    out.push_back(std::move(s));
  }
}

// Waits for some gateway to carry the first node's request for round r.
Result<std::pair<std::uint32_t, mixmessages::RoundInfo>> waitForBatchRequest(Network& net, id::Round r,
                                                                            std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  mixmessages::RoundInfo request;
  auto asked = [&](const gateway::Seen& s) {
    for (const auto& b : s.BatchRequests) {
      if (b.id() == r) {
        request = b;
        return true;
      }
    }
    return false;
  };
  while (Clock::now() < deadline) {
    for (std::uint32_t i = 0; i < net.Len(); ++i) {
      // The index tells the caller which gateway to post to. The 2 ms apply to each gateway, so a
      // fruitless pass over 5 takes about 10 ms.
      if (net.Gateway(i).WaitUntil(asked, 2ms)) return std::pair{i, request};
    }
    // From the REALTIME announcement on, the round's first gateway is
    // polled at once and again rather than at its loop's next tick.
    const auto rounds = net.Permissioning().Rounds();
    // Rounds are numbered from 1, so round r is at r - 1; the size check covers a round not
    // announced yet.
    if (r <= rounds.size() && rounds[r - 1].State == states::Round::REALTIME && !rounds[r - 1].Topology.empty()) {
      const int first = net.IndexOf(rounds[r - 1].Topology.front().String());
      // The result is dropped: a request this poll brings in is found by the next pass of the loop
      // above.
      if (first >= 0) (void)net.Gateway(static_cast<std::uint32_t>(first)).PollOnce();
    }
  }
  return Fail(Errorf("round {}: no batch request within the time limit; {}", r, net.Permissioning().Describe()));
}

// Every phase event of the round on every node, in milliseconds after
// `t0` (CORVANE_BENCH_TRACE).
void printTrace(const std::vector<std::shared_ptr<round::Round>>& rounds, const std::vector<int>& order,
                Clock::time_point t0Steady) {
  // The events carry the system clock; t0 is taken on the steady one.
  const auto t0 = std::chrono::system_clock::now() - (Clock::now() - t0Steady);
  // With the phase outermost, the lines of one phase at successive positions stand together, which
  // shows it moving through the round. A node without the phase gets no line.
  for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
    for (std::size_t pos = 0; pos < order.size(); ++pos) {
      const auto& r = rounds[static_cast<std::size_t>(order[pos])];
      auto p = r->GetPhase(static_cast<phase::Type>(t));
      if (!p) continue;
      std::string line = fmt::format("{} position {}:", phase::String(static_cast<phase::Type>(t)), pos);
      for (const auto& ev : (*p)->GetMeasure().GetEvents()) {
        // Events before t0 come out negative: one 12.5 ms earlier prints as -12.5.
        line += fmt::format(" [{} {:.1f}]", ev.Tag, std::chrono::duration<double, std::milli>(ev.Timestamp - t0).count());
      }
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
}

// Drops leading zero bytes, so that two encodings of a number padded to different lengths compare
// equal: bytes 0, 0, 5 become 5. When all are zero, find_first_not_of gives npos and min turns
// that into the length, which leaves an empty string.
std::string number(const std::string& f) { return f.substr(std::min(f.find_first_not_of('\0'), f.size())); }

}  // namespace

Result<BenchmarkReport> RunBenchmark(const BenchmarkConfig& cfg) {
  const Settings& s = cfg.Network;
  // The averages divide by the rounds, and the median and worst latency read from a list with one
  // entry per round.
  if (s.Rounds < 1) return Fail("the benchmark needs at least one round");
  auto started = Network::Start(s);
  if (!started) return Fail(started.error());
  Network& net = **started;
  const cyclic::Group& grp = net.Group();

  BenchmarkReport rep;
  // Registration comes first: the nodes serve it before they join, and
  // the rounds start as soon as every node has joined.
  std::vector<sender> senders;
  std::vector<double> regTimes;
  // Capped at the batch size, so the subtraction below cannot wrap and there is one sender per
  // slot: 10 registered in a batch of 100 leave 90 to store directly, 200 asked for leave none.
  const std::uint32_t registered = std::min(cfg.RegisteredClients, s.BatchSize);
  if (auto st = registerThroughGateways(net, registered, senders, regTimes); !st) return Fail(st.error());
  storeDirectly(net, s.BatchSize - registered, senders);
  rep.Registrations = static_cast<std::uint32_t>(regTimes.size());
  if (!regTimes.empty()) {
    double sum = 0;
    for (double t : regTimes) sum += t;
    rep.RegistrationMeanSeconds = sum / static_cast<double>(regTimes.size());
    rep.RegistrationWorstSeconds = *std::max_element(regTimes.begin(), regTimes.end());
  }

  // Taken after the registrations, so that what they logged is not counted as part of the rounds.
  const std::uint64_t logBefore = fileSize(cfg.LogFile);
  if (auto st = net.Join(); !st) return Fail(st.error());

  std::vector<double> phaseTotals(phase::NUM_PHASES, 0), bytes(phase::NUM_PHASES, 0),
      messages(phase::NUM_PHASES, 0);
  double precomp = 0, scheduling = 0, newBatchBytes = 0;
  for (id::Round r = 1; r <= s.Rounds; ++r) {
    // The round's messages are built while the nodes precompute, in the
    // topology order it was announced with.
    if (!net.Permissioning().WaitForRound(r, states::Round::PRECOMPUTING,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(cfg.RoundTimeout))) {
      return Fail(Errorf("round {}: not announced; {}", r, net.Permissioning().Describe()));
    }
    // order[j] is the network index of the node at position j: {2, 0, 1} means that node 2 is
    // first and node 1 last.
    std::vector<int> order;
    const auto announced = net.Permissioning().Rounds();
    for (const auto& n : announced[r - 1].Topology) {
      const int at = net.IndexOf(n.String());
      if (at < 0) return Fail(Errorf("round {}: node {} is not in the network", r, n.String()));
      order.push_back(at);
    }
    mixmessages::Batch batch;
    std::multiset<std::pair<std::string, std::string>> sent;
    Status built = Ok();
    // The thread writes batch, sent and built, which this thread leaves alone until the join.
    std::thread builder([&] {
      for (std::uint32_t k = 0; k < s.BatchSize; ++k) {
        inprocess::Client ordered;
        ordered.ID = senders[k].ID;
        for (int at : order) ordered.BaseKeys.push_back(senders[k].BaseKeys[static_cast<std::size_t>(at)].DeepCopy());
        std::vector<std::uint8_t> salt(32);
        if (auto rd = csprng::NewSystemRNG()->Read(salt); !rd) {
          built = Fail(rd.error());
          return;
        }
        cyclic::Int a = grp.NewInt(1), b = grp.NewInt(1);
        grp.Random(a);
        grp.Random(b);
        sent.insert({number(graphs::ElementField(a)), number(graphs::ElementField(b))});
        *batch.add_slots() = inprocess::BuildMessage(grp, ordered, salt, a, b);
      }
    });
    auto asked = waitForBatchRequest(net, r, cfg.RoundTimeout);
    // Joined before either result is looked at: returning with the thread still joinable would end
    // the process through std::terminate.
    builder.join();
    if (!asked) return Fail(asked.error());
    if (!built) return Fail(built.error());
    const auto requested = Clock::now();
    const mixmessages::RoundInfo& request = asked->second;
    if (static_cast<std::uint32_t>(request.topology_size()) != net.Len()) {
      return Fail(Errorf("round {}: a topology of {} nodes", r, request.topology_size()));
    }
    // The messages were built with keys in the announced order, so a request with another order
    // would not match them.
    for (std::size_t j = 0; j < order.size(); ++j) {
      if (net.IndexOf(request.topology(static_cast<int>(j))) != order[j]) {
        return Fail(Errorf("round {}: the batch request's topology is not the one announced", r));
      }
    }
    *batch.mutable_round() = request;
    // Every node holds the round at its realtime decrypt phase; the
    // phases' measurements outlive the buffers' release.
    std::vector<std::shared_ptr<round::Round>> rounds;
    for (std::uint32_t i = 0; i < net.Len(); ++i) {
      auto held = net.Node(i).GetRoundManager().GetRound(r);
      if (!held) return Fail(Wrapf(held.error(), "round {} on node {}", r, i));
      rounds.push_back(*held);
    }

    newBatchBytes += static_cast<double>(batch.ByteSizeLong());

    gateway::Gateway& out = net.Gateway(static_cast<std::uint32_t>(order.back()));
    // Counted before the post, so that batches of earlier rounds do not satisfy the wait: with 2
    // there already, it waits for a third.
    const std::size_t before = out.Snapshot().CompletedBatches.size();
    const auto posted = Clock::now();
    if (auto st = net.Gateway(asked->first).PostNewBatch(batch, grp); !st) {
      return Fail(Wrapf(st.error(), "round {}: PostNewBatch", r));
    }
    if (!out.WaitUntil([&](const gateway::Seen& seen) { return seen.CompletedBatches.size() > before; },
                       cfg.RoundTimeout)) {
      return Fail(Errorf("round {}: no completed batch at the last gateway; {}", r, net.Permissioning().Describe()));
    }
    const auto done = out.Snapshot().CompletedBatches.back();
    std::multiset<std::pair<std::string, std::string>> received;
    for (const auto& slot : done) received.insert({number(slot.payloada()), number(slot.payloadb())});
    // Compared as multisets, because mixing changes the order of the slots; a message that is
    // lost, altered or doubled makes them differ.
    if (received != sent) return Fail(Errorf("round {}: the completed batch does not hold every plaintext sent", r));
    if (!net.Permissioning().WaitForRoundCompleted(r, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          cfg.RoundTimeout))) {
      return Fail(Errorf("round {}: not completed; {}", r, net.Permissioning().Describe()));
    }

    const RoundRecord rec = net.Records().Get(r);
    if (std::getenv("CORVANE_BENCH_TRACE") != nullptr) {
      std::fprintf(stderr, "round %llu: posted at 0.0 ms, completed batch at %.1f ms\n",
                   static_cast<unsigned long long>(r),
                   rec.BatchCompleted ? std::chrono::duration<double, std::milli>(*rec.BatchCompleted - posted).count()
                                      : -1.0);
      printTrace(rounds, order, posted);
    }
    // These are optional values that the sums below dereference.
    if (!rec.PrecompStart || !rec.PrecompDone || !rec.BatchCompleted) {
      return Fail(Errorf("round {}: a milestone of the round was not recorded", r));
    }
    precomp += seconds(*rec.PrecompDone - *rec.PrecompStart);
    scheduling += seconds(requested - *rec.PrecompDone);
    rep.RealtimeLatencies.push_back(seconds(*rec.BatchCompleted - posted));
    for (const inprocess::PhaseTiming& pt : inprocess::PhaseSpans(rounds)) {
      phaseTotals[phase::Number(pt.Type)] += std::chrono::duration<double>(pt.Span).count();
    }
    for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
      bytes[t] += static_cast<double>(rec.Bytes[t]);
      messages[t] += static_cast<double>(rec.Messages[t]);
    }
  }
  // Read before Stop, so that what the nodes log while stopping is left out.
  const std::uint64_t logAfter = fileSize(cfg.LogFile);
  net.Stop();

  const double rounds = s.Rounds;
  // All messages of the run: 5 rounds of 100 slots make 500, by which the byte totals are divided.
  const double slots = static_cast<double>(s.BatchSize) * rounds;
  rep.Rounds = s.Rounds;
  rep.PrecompSeconds = precomp / rounds;
  rep.SchedulingSeconds = scheduling / rounds;
  std::vector<double> sorted = rep.RealtimeLatencies;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // The middle value, or the mean of the two middle ones: latencies of 1, 2, 4 and 5 give 3. The
  // sort works on a copy, so the report keeps its latencies in round order.
  rep.RealtimeMedian = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  rep.RealtimeWorst = sorted.back();
  for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
    rep.PhaseSeconds.emplace_back(static_cast<phase::Type>(t), phaseTotals[t] / rounds);
    rep.BytesPerSlot.push_back(bytes[t] / slots);
    rep.MessagesPerRound.push_back(messages[t] / rounds);
  }
  rep.NewBatchBytesPerSlot = newBatchBytes / slots;
  // A log that has become smaller, after a rotation say, would make the unsigned difference wrap,
  // so the report's figure is then left at its default.
  if (!cfg.LogFile.empty() && logAfter >= logBefore) {
    rep.LogBytesPerRound = static_cast<double>(logAfter - logBefore) / rounds;
  }
  return rep;
}

}  // namespace corvane::netbench
