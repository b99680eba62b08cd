#include "tools/wan/wan.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "server/node/handlers.h"

namespace corvane::wan {
namespace {

localrun::Report Failed(const localrun::Options& run, std::string why) {
  localrun::Report rep;
  rep.Failure = std::move(why);
  if (run.Out) std::fputs(fmt::format("FAILED: {}\n", rep.Failure).c_str(), run.Out), std::fflush(run.Out);
  return rep;
}

}  // namespace

localrun::Report Run(localrun::Options run, const Options& wan) {
  if (wan.PartitionNode >= run.Nodes) {
    return Failed(run, fmt::format("partition node {} is not one of the {} nodes", wan.PartitionNode, run.Nodes));
  }
  if (wan.NodePort < 1 || wan.NodePort > 65535) return Failed(run, fmt::format("node port {} is out of range", wan.NodePort));
  if (auto ok = netns::Available(); !ok) {
    return Failed(run, "wide-area run: " + ok.error().Text());
  }
  netns::Options no;
  no.nodes = run.Nodes;
  no.prefix = wan.Prefix;
  // Two links between nodes: half of the delay and of the jitter on each.
  no.link.delay = wan.between.delay / 2;
  no.link.jitter = wan.between.jitter / 2;
  auto made = netns::Network::Create(no);
  if (!made) return Failed(run, "wide-area run: " + made.error().Text());
  std::shared_ptr<netns::Network> net = std::move(*made);

  run.Placement.clear();
  for (int i = 0; i < run.Nodes; i++) {
    localrun::NodePlacement p;
    p.Host = net->Address(i);
    p.Port = wan.NodePort;
    // The gateway stand-ins run in this process, in the host namespace.
    p.GatewayHost = net->Address(netns::kHost);
    run.Placement.push_back(p);
  }
  run.PermissioningHost = net->Address(netns::kHost);
  // A gateway dials its node one link away: the first attempts are given
  // two units, four of the link's slowest round trips (TCP, TLS and the
  // HTTP/2 settings take about three).
  const auto slowestRoundTrip = 2 * (no.link.delay + no.link.jitter);
  run.GatewayDialUnit = std::max(run.GatewayDialUnit,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(2 * slowestRoundTrip));
  auto inner = run.WrapCommand;
  run.WrapCommand = [net, inner](int node, std::vector<std::string> argv) {
    if (inner) argv = inner(node, std::move(argv));
    return net->Wrap(node, std::move(argv));
  };
  run.Inject.PartitionNode = wan.PartitionNode;
  run.Inject.PartitionRound = wan.PartitionRound;
  run.Inject.PartitionPhase = wan.PartitionPhase;
  run.Partition = [net](int node) { return net->Partition(node, true); };
  // The nodes waiting for the partitioned one stop at their phase time
  // limit, which runs from each one's own phase start: the grace after the
  // failure covers it with room for the round's spread.
  if (wan.PartitionNode >= 0) {
    run.FailureGrace = std::max<std::chrono::milliseconds>(run.FailureGrace, node::kPhaseTimeout + std::chrono::seconds(3));
  }
  // When the run stops its processes, the partition is healed: the
  // partitioned node's gateway, whose poll hangs on the cut link, and the
  // node itself then stop as promptly as the others.
  auto observer = run.OnEvent;
  auto out = run.Out;
  run.OnEvent = [net, observer, out](const localrun::Event& e) {
    if (e.What == localrun::Event::Kind::Stopping) {
      for (int i = 0; i < net->Nodes(); i++) {
        if (!net->Partitioned(i)) continue;
        auto healed = net->Partition(i, false);
        if (!healed && out) std::fputs(fmt::format("wide area: {}\n", healed.error().Text()).c_str(), out);
      }
    }
    if (observer) observer(e);
  };

  if (run.Out) {
    std::string line = fmt::format(
        "wide area:     run {} in {}: host (stand-ins) {}, nodes", net->RunId(), net->Subnet(),
        net->Address(netns::kHost));
    for (int i = 0; i < run.Nodes; i++) line += fmt::format("{} {}", i ? "," : "", net->Address(i));
    line += fmt::format("; {} ms one-way between nodes (+/- {} ms), {} ms per link\n",
                        wan.between.delay.count() / 1000.0, wan.between.jitter.count() / 1000.0,
                        no.link.delay.count() / 1000.0);
    std::fputs(line.c_str(), run.Out);
    std::fflush(run.Out);
  }
  if (auto in = net->EnterHost(); !in) return Failed(run, "wide-area run: " + in.error().Text());
  localrun::Report rep = localrun::Run(run);
  auto back = net->EnterRoot();
  auto removed = net->Remove();
  if (!back || !removed) {
    std::string why = !back ? back.error().Text() : removed.error().Text();
    if (run.Out) std::fputs(fmt::format("wide area: removing the namespaces: {}\n", why).c_str(), run.Out);
    if (rep.Ok) {
      rep.Ok = false;
      rep.Failure = "wide-area run: removing the namespaces: " + why;
    }
  }
  return rep;
}

}  // namespace corvane::wan
