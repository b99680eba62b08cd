// Namespaces joined by delayed links: the delay is there, a partition drops
// traffic and heals, and nothing a run made outlives it.
#include "tools/netns/netns.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane::netns {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "cvt";
// The run left behind on purpose has a prefix of its own: a cleanup by a
// test running at the same time must not remove it before it is looked at.
constexpr const char* kDeadPrefix = "cvtd";

TEST(ParseLink, Cases) {
  struct Case {
    const char* text;
    bool ok;
    long long delayUs, jitterUs;
  } cases[] = {
      {"25ms", true, 25000, 0},     {"25ms:5ms", true, 25000, 5000}, {"1.5ms", true, 1500, 0},
      {"0", true, 0, 0},            {"1s:250ms", true, 1000000, 250000},
      {"", false, 0, 0},            {"25", false, 0, 0},              {"x", false, 0, 0},
      {"-1ms", false, 0, 0},        {"5ms:6ms", false, 0, 0},         {"5ms:-1ms", false, 0, 0},
      {"2h", false, 0, 0},          {"5ms:", false, 0, 0},            {"5ms:1ms:1ms", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto link = ParseLink(c.text);
    EXPECT_EQ(link.has_value(), c.ok) << c.text;
    if (link && c.ok) {
      EXPECT_EQ(link->delay.count(), c.delayUs) << c.text;
      EXPECT_EQ(link->jitter.count(), c.jitterUs) << c.text;
    }
  }
}

// Skips the test (with the reason) where namespaces cannot be made.
#define SKIP_WITHOUT_NAMESPACES()                                          \
  do {                                                                     \
    auto available = Available();                                          \
    if (!available) GTEST_SKIP() << available.error().Text();              \
  } while (0)

std::unique_ptr<Network> MakeNetwork(int nodes, Link link) {
  Options o;
  o.nodes = nodes;
  o.link = link;
  o.prefix = kPrefix;
  auto net = Network::Create(o);
  EXPECT_TRUE(net.has_value()) << (net ? "" : net.error().Full());
  return net ? std::move(*net) : nullptr;
}

sockaddr_in AddressOf(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A listening socket on node i's address; its port.
std::pair<int, uint16_t> Listen(const Network& net, int i) {
  auto fd = net.SocketIn(i, AF_INET, SOCK_STREAM);
  EXPECT_TRUE(fd.has_value());
  if (!fd) return {-1, 0};
  sockaddr_in a = AddressOf(net.Address(i), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(*fd, 4), 0);
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {*fd, ntohs(a.sin_port)};
}

// Connects from node i's namespace; -1 when no connection within `limit`.
int ConnectFrom(const Network& net, int from, const std::string& ip, uint16_t port,
                milliseconds limit) {
  auto fd = net.SocketIn(from, AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  if (!fd) return -1;
  sockaddr_in a = AddressOf(ip, port);
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(*fd);
    return -1;
  }
  pollfd p{*fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
      ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(*fd);
    return -1;
  }
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return *fd;
}

// Waits up to `limit` for one byte.
bool ReadByte(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &c, 1) == 1;
}

// Echoes every byte back on each accepted connection, until the listener is
// shut down or 30 s have passed.
class EchoServer {
 public:
  EchoServer(const Network& net, int node) {
    auto [fd, port] = Listen(net, node);
    listener_ = fd;
    port_ = port;
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    std::vector<int> conns;
    auto deadline = steady_clock::now() + 30s;
    while (!stop_ && steady_clock::now() < deadline) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns.push_back(c);
        }
      }
      for (size_t k = 1; k < fds.size(); k++) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[64];
        ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n > 0) (void)!::write(fds[k].fd, buf, static_cast<size_t>(n));
      }
    }
    for (int c : conns) ::close(c);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The shortest of five one-byte round trips on a connection, in ms.
double ShortestRoundTrip(int fd) {
  double best = 1e9;
  for (int k = 0; k < 5; k++) {
    auto t0 = steady_clock::now();
    EXPECT_EQ(::write(fd, "x", 1), 1);
    EXPECT_TRUE(ReadByte(fd, 5s));
    best = std::min(best, std::chrono::duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  return best;
}

TEST(Network, DelayOnEveryLinkIsReal) {
  SKIP_WITHOUT_NAMESPACES();
  // Node to node crosses two links, host to node one; each packet waits
  // at least delay - jitter on each link it crosses. Only lower bounds are
  // asserted: the delay is a property of the link, the rest is the machine.
  struct Case {
    Link link;
  } cases[] = {{{0us, 0us}}, {{25ms, 0us}}, {{25ms, 5ms}}};
  for (const auto& c : cases) {
    auto net = MakeNetwork(2, c.link);
    ASSERT_NE(net, nullptr);
    EchoServer echo(*net, 1);
    int nodeToNode = ConnectFrom(*net, 0, net->Address(1), echo.port(), 5s);
    ASSERT_GE(nodeToNode, 0);
    int hostToNode = ConnectFrom(*net, kHost, net->Address(1), echo.port(), 5s);
    ASSERT_GE(hostToNode, 0);
    double nn = ShortestRoundTrip(nodeToNode);
    double hn = ShortestRoundTrip(hostToNode);
    ::close(nodeToNode);
    ::close(hostToNode);
    double floorMs = std::chrono::duration<double, std::milli>(c.link.delay - c.link.jitter).count();
    std::cout << "link " << c.link.delay.count() / 1000.0 << " ms +/- " << c.link.jitter.count() / 1000.0
              << " ms: node to node round trip " << nn << " ms, host to node " << hn << " ms\n";
    EXPECT_GE(nn, 4 * floorMs * 0.9);
    EXPECT_GE(hn, 2 * floorMs * 0.9);
  }
}

TEST(Network, PartitionDropsTrafficAndHeals) {
  SKIP_WITHOUT_NAMESPACES();
  auto net = MakeNetwork(2, {5ms, 0us});
  ASSERT_NE(net, nullptr);
  EchoServer echo(*net, 1);
  int conn = ConnectFrom(*net, 0, net->Address(1), echo.port(), 5s);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(::write(conn, "a", 1), 1);
  ASSERT_TRUE(ReadByte(conn, 5s));

  ASSERT_TRUE(net->Partition(1, true));
  EXPECT_TRUE(net->Partitioned(1));
  EXPECT_FALSE(net->Partitioned(0));
  // Nothing gets in or out: a byte on the open connection is not echoed, a
  // new connection to the node or from it is not made, and the host cannot
  // reach it either. Its peers are not refused, only unanswered.
  ASSERT_EQ(::write(conn, "b", 1), 1);
  EXPECT_FALSE(ReadByte(conn, 600ms));
  int refusedIn = ConnectFrom(*net, 0, net->Address(1), echo.port(), 600ms);
  EXPECT_LT(refusedIn, 0);
  auto [outListener, outPort] = Listen(*net, 0);
  int refusedOut = ConnectFrom(*net, 1, net->Address(0), outPort, 600ms);
  EXPECT_LT(refusedOut, 0);
  EXPECT_LT(ConnectFrom(*net, kHost, net->Address(1), echo.port(), 300ms), 0);
  // The other node still reaches the host.
  auto [hostListener, hostPort] = Listen(*net, kHost);
  int other = ConnectFrom(*net, 0, net->Address(kHost), hostPort, 5s);
  EXPECT_GE(other, 0);
  if (other >= 0) ::close(other);

  ASSERT_TRUE(net->Partition(1, false));
  EXPECT_FALSE(net->Partitioned(1));
  // The byte sent during the partition is retransmitted and echoed; new
  // connections are made again both ways.
  EXPECT_TRUE(ReadByte(conn, 15s));
  int healed = ConnectFrom(*net, 0, net->Address(1), echo.port(), 5s);
  EXPECT_GE(healed, 0);
  int healedOut = ConnectFrom(*net, 1, net->Address(0), outPort, 5s);
  EXPECT_GE(healedOut, 0);
  for (int fd : {conn, healed, healedOut, outListener, hostListener}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Shell(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  std::string out;
  FILE* p = ::popen((cmd + "2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Network, NamespacesAddressesAndTheHostThread) {
  SKIP_WITHOUT_NAMESPACES();
  auto net = MakeNetwork(3, {});
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->Nodes(), 3);
  std::vector<std::string> seen;
  for (int i : {kHost, 0, 1, 2}) {
    std::string ns = net->Namespace(i);
    EXPECT_EQ(ns.rfind(net->RunId(), 0), 0u) << ns;
    EXPECT_EQ(net->Address(i).rfind(net->Subnet().substr(0, net->Subnet().size() - 4), 0), 0u);
    // A command wrapped for a namespace runs there: it sees that
    // namespace's address and no other interface but loopback.
    std::string addrs = Shell(net->Wrap(i, {"/usr/sbin/ip", "-4", "-o", "addr", "show"}));
    EXPECT_TRUE(Contains(addrs, net->Address(i) + "/24")) << addrs;
    EXPECT_FALSE(Contains(addrs, "eth")) << addrs;
    std::string routes = Shell(net->Wrap(i, {"/usr/sbin/ip", "-4", "route", "show"}));
    EXPECT_FALSE(Contains(routes, "default")) << routes;
    seen.push_back(net->Address(i));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());

  EchoServer echo(*net, 2);
  // Outside the run's namespaces its subnet is unreachable at once: no
  // packet for it leaves by another route.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = AddressOf(net->Address(2), echo.port());
    errno = 0;
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(errno == EHOSTUNREACH || errno == ENETUNREACH) << std::strerror(errno);
    ::close(fd);
  }
  // A thread that entered the host namespace reaches the nodes with plain
  // sockets, and so do the threads it starts.
  std::atomic<int> reached{0};
  std::thread t([&] {
    ASSERT_TRUE(net->EnterHost());
    std::thread inner([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = AddressOf(net->Address(2), echo.port());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, "z", 1) == 1 &&
          ReadByte(fd, 5s)) {
        reached = 1;
      }
      ::close(fd);
    });
    inner.join();
    // Back where the run was made from, the run's addresses are
    // unreachable again.
    ASSERT_TRUE(net->EnterRoot());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = AddressOf(net->Address(2), echo.port());
    errno = 0;
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(errno == EHOSTUNREACH || errno == ENETUNREACH) << std::strerror(errno);
    ::close(fd);
  });
  t.join();
  EXPECT_EQ(reached.load(), 1);
}

bool ProcessOfRun(pid_t pid, const std::string& runId) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Contains(cmd, runId);
}

// What of a run is still there: its namespaces, route, state directory and
// processes.
std::vector<std::string> RemainsOf(const std::string& runId, const std::string& subnet,
                                   const std::vector<pid_t>& pids) {
  std::vector<std::string> left;
  if (Contains(Shell({"/usr/sbin/ip", "netns", "list"}), runId)) left.push_back("namespaces");
  if (Contains(Shell({"/usr/sbin/ip", "-4", "route", "show", "table", "all"}), subnet)) left.push_back("route");
  if (fs::exists(fs::path("/run/corvane-netns") / runId)) left.push_back("state directory");
  for (pid_t pid : pids) {
    if (ProcessOfRun(pid, runId)) left.push_back("pid " + std::to_string(pid));
  }
  return left;
}

TEST(Network, RemoveLeavesNothingAndLeftoversOfADeadRunAreCleaned) {
  SKIP_WITHOUT_NAMESPACES();
  std::string runId, subnet;
  std::vector<pid_t> pids;
  {
    auto net = MakeNetwork(2, {1ms, 0us});
    ASSERT_NE(net, nullptr);
    runId = net->RunId();
    subnet = net->Subnet();
    pids = net->Processes();
    ASSERT_EQ(pids.size(), 5u);  // the hub, two switches, two wirefilters
    EXPECT_EQ(RemainsOf(runId, subnet, pids).size(), 3 + pids.size());
    // A live run is not a leftover.
    auto cleaned = CleanupLeftovers(kPrefix);
    ASSERT_TRUE(cleaned);
    EchoServer echo(*net, 1);
    int fd = ConnectFrom(*net, 0, net->Address(1), echo.port(), 5s);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    ASSERT_TRUE(net->Remove());
    EXPECT_TRUE(RemainsOf(runId, subnet, pids).empty());
    ASSERT_TRUE(net->Remove());  // a second time does nothing
  }

  // A process that dies with its run made: its switches and wirefilters
  // leave with it (their console input ends); the rest is a leftover that
  // the next cleanup of the prefix removes.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    Options o;
    o.nodes = 2;
    o.prefix = kDeadPrefix;
    auto net = Network::Create(o);
    std::string line = net ? (*net)->RunId() + " " + (*net)->Subnet() + "\n" : "failed\n";
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);  // no Remove, no destructor
  }
  ::close(report[1]);
  std::string line;
  char buf[128];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_NE(line, "failed\n");
  auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos);
  std::string deadRun = line.substr(0, space);
  std::string deadSubnet = line.substr(space + 1, line.size() - space - 2);
  auto remains = RemainsOf(deadRun, deadSubnet, {});
  EXPECT_EQ(remains, (std::vector<std::string>{"namespaces", "route", "state directory"}));
  auto cleaned = CleanupLeftovers(kDeadPrefix);
  ASSERT_TRUE(cleaned) << cleaned.error().Text();
  EXPECT_GE(*cleaned, 1);
  EXPECT_TRUE(RemainsOf(deadRun, deadSubnet, {}).empty());
  // Nothing of the dead run's processes is left: no process names its run.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    EXPECT_FALSE(ProcessOfRun(pid, deadRun)) << "pid " << pid;
  }
}

TEST(Network, RefusesBadOptions) {
  struct Case {
    int nodes;
    const char* prefix;
    Link link;
  } cases[] = {
      {0, "cvt", {}},
      {251, "cvt", {}},
      {2, "", {}},
      {2, "Bad", {}},
      {2, "toolong", {}},
      {2, "a/b", {}},
      {2, "cvt", {1ms, 2ms}},
      {2, "cvt", {-1ms, 0ms}},
  };
  for (const auto& c : cases) {
    Options o;
    o.nodes = c.nodes;
    o.prefix = c.prefix;
    o.link = c.link;
    auto net = Network::Create(o);
    EXPECT_FALSE(net.has_value()) << c.nodes << " " << c.prefix;
  }
  EXPECT_FALSE(CleanupLeftovers("../x"));
}

}  // namespace
}  // namespace corvane::netns
