// Network namespaces joined by delayed links, for running a local network
// as if its nodes were far apart.
//
// One run makes a host namespace and one namespace per node. Each has a tap
// device "wan0" with an address of the run's own /24 in 10.213.0.0/16 (the
// host .254, node i .(i+1)), and nothing else but loopback: no default route,
// so no packet of a namespace can leave the run's /24. The host's tap is a
// port of the run's central switch (vde_switch); each node's tap is a port
// of a switch of its own, joined to the central one by a wirefilter that
// adds the link's delay and jitter in both directions. Two nodes are thus
// two links apart, a node and the host one. A route "unreachable" for the
// run's /24 in the namespace the run was made from keeps any socket opened
// there by mistake from sending those addresses anywhere.
//
// The switches and wirefilters are child processes that read their console
// from a pipe the Network holds: when the Network (or the whole process)
// ends, they see the end of their input and leave. Everything else the run
// makes (namespaces, the route, the state directory under
// /run/corvane-netns/<run>) is listed in the run's manifest before it is
// made, removed by Remove (or the destructor) in reverse order, and, should
// the process die first, by CleanupLeftovers, which every Create runs for
// the runs of the same prefix whose owner process is gone. Nothing but what
// a manifest lists is ever removed.
//
// A partition of a node is an nftables table in the node's namespace that
// drops every packet in and out of its tap: its peers see silence, as on a
// cut wire, and its own sockets are not told either.
//
// Needs root, iproute2, nftables and the vde2 switch and wirefilter
// (`Available` says which is missing). Not thread-safe: one thread drives a
// Network; SocketIn and Wrap may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace corvane::netns {

// The index of the host namespace where a node index is asked for.
inline constexpr int kHost = -1;

// A link's added one-way delay and its random variation (uniform within
// delay ± jitter), the same in both directions.
struct Link {
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
};

// Reads "DELAY[:JITTER]" with Go-style durations ("25ms", "25ms:5ms",
// "1.5ms"). Negative values, a jitter above the delay and delays past an
// hour are refused.
Result<Link> ParseLink(std::string_view text);

struct Options {
  int nodes = 1;
  Link link;  // on every node's link
  // Names of namespaces and the state directory start with it; at most 6
  // characters of [a-z0-9].
  std::string prefix = "cvn";
  std::filesystem::path stateRoot = "/run/corvane-netns";
  // How long Create waits for the switches and for each link to carry a
  // TCP connection.
  std::chrono::milliseconds startLimit{10000};
};

// Ok when this process can make namespaces and links: root, the programs
// found, and a namespace can be made and removed. Otherwise the reason.
Status Available();

class Network {
 public:
  static Result<std::unique_ptr<Network>> Create(const Options& options);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Removes everything the run made; later calls do nothing. Errors are
  // collected: every step is tried, the first failure is returned.
  Status Remove();

  const std::string& RunId() const { return runId_; }
  int Nodes() const { return static_cast<int>(nodes_.size()); }
  // Node i's namespace name, or the host's for kHost.
  std::string Namespace(int i) const;
  // Node i's address, or the host's for kHost ("10.213.K.n").
  std::string Address(int i) const;
  // The run's subnet, "10.213.K.0/24".
  std::string Subnet() const;
  // argv run inside node i's (or the host's) namespace:
  // {"/usr/sbin/ip", "netns", "exec", <namespace>, argv...}.
  std::vector<std::string> Wrap(int i, std::vector<std::string> argv) const;
  // Moves the calling thread into the host namespace. Threads it starts
  // afterwards are there too; threads started before stay where they were.
  Status EnterHost() const;
  // Moves the calling thread back into the namespace the run was made from.
  Status EnterRoot() const;
  // A socket (close-on-exec) made in node i's (or the host's) namespace; it
  // stays there whichever thread uses it. The caller owns the descriptor.
  Result<int> SocketIn(int i, int domain, int type) const;

  // Cuts node i off the network (every packet in or out of its tap is
  // dropped), or heals it.
  Status Partition(int i, bool on);
  bool Partitioned(int i) const;

  // The pids of the run's switch and wirefilter processes.
  std::vector<pid_t> Processes() const;

 private:
  struct Child {
    pid_t pid = -1;
    int console = -1;  // write end of the child's standard input
    std::string what;
  };
  struct Space {
    std::string name;
    std::string address;
    int fd = -1;  // the namespace, for setns
    bool partitioned = false;
  };

  Network() = default;
  Status Build(const Options& options);
  Status AddSpace(Space& space);
  Result<Child> StartChild(const std::vector<std::string>& argv, int nsFd,
                           const std::string& what);
  Status WaitForSocket(const std::filesystem::path& path, const Child& child,
                       std::chrono::steady_clock::time_point deadline);
  Status CheckLinks(std::chrono::milliseconds limit);
  Status Record(std::string_view line);
  const Space& SpaceAt(int i) const;

  std::string prefix_;
  std::string runId_;
  std::filesystem::path stateRoot_;
  std::filesystem::path dir_;
  int subnet_ = -1;
  int rootNs_ = -1;
  bool routeAdded_ = false;
  Space host_;
  std::vector<Space> nodes_;
  std::vector<Child> children_;
  std::vector<std::string> madeNamespaces_;
  bool removed_ = false;
};

// Removes what runs of `prefix` left under `stateRoot` whose owner process
// has ended: their processes (by the pid and start time their manifest
// recorded), namespaces, route and state directory. Returns how many runs
// were removed. Live runs are left alone.
Result<int> CleanupLeftovers(const std::string& prefix,
                             const std::filesystem::path& stateRoot = "/run/corvane-netns");

}  // namespace corvane::netns
