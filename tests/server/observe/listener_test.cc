// The metrics listener over real HTTP on 127.0.0.1, and its output checked
// by Prometheus' own promtool.
#include "server/observe/listener.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace corvane::observe {
namespace {

// Port 0 lets the system pick a free port, so tests do not collide. The real number has to be read
// from Port() after the start.
ListenAddress loopbackAny() { return *ParseListenAddress("127.0.0.1:0"); }

// Returns the first path that this user may execute, or an empty string when there is none, which
// makes the promtool test skip.
std::string promtoolPath() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST(ListenAddress, ParsesAndRefuses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
    const char* why;
  };
  // A null host marks text that must be refused, and why is then a fragment of the expected
  // message. Port 0 is valid, 65536 is one past the top of the range. An IPv6 host needs brackets,
  // since in ::1:8087 the port cannot be told from the address.
  const Case cases[] = {
      {"127.0.0.1:8087", "127.0.0.1", 8087, ""},
      {"0.0.0.0:9100", "0.0.0.0", 9100, ""},
      {"localhost:0", "localhost", 0, ""},
      {"[::1]:8087", "::1", 8087, ""},
      {"127.0.0.1", nullptr, 0, "no port"},
      {":8087", nullptr, 0, "no host"},
      {"127.0.0.1:", nullptr, 0, "no port"},
      {"127.0.0.1:65536", nullptr, 0, "not a number from 0 to 65535"},
      {"127.0.0.1:80x", nullptr, 0, "not a number"},
      {"127.0.0.1:-1", nullptr, 0, "not a number"},
      {"example.org:80", nullptr, 0, "is not an IPv4 address"},
      {"::1:8087", nullptr, 0, "needs brackets"},
      {"[::1", nullptr, 0, "unclosed"},
      {"[1.2.3.4]:80", nullptr, 0, "not an IPv6 address"},
      {"300.1.1.1:80", nullptr, 0, "is not an IPv4 address"},
  };
  for (const Case& c : cases) {
    auto a = ParseListenAddress(c.text);
    if (c.host) {
      ASSERT_TRUE(a) << c.text << ": " << a.error().Text();
      EXPECT_EQ(a->Host, c.host);
      EXPECT_EQ(a->Port, c.port);
    } else {
      ASSERT_FALSE(a) << c.text;
      // Each refusal has to quote the rejected text together with the setting's name, besides
      // giving the specific reason checked next.
      EXPECT_NE(a.error().Text().find(std::string("invalid metrics.address \"") + c.text + "\""), std::string::npos)
          << a.error().Text();
      EXPECT_NE(a.error().Text().find(c.why), std::string::npos) << a.error().Text();
    }
  }
}

TEST(Listener, ServesMetricsHealthReadinessAndProfile) {
  // The listener gets a pointer to reg and a callback that refers to ready. Both are declared
  // before it, so they are destroyed after it.
  metrics::Registry reg;
  reg.Counters("corvane_test_calls_total", "Calls", {"method"}).With({"x"}).Inc(5);
  // Atomic because the test thread writes it while the listener reads it when answering a request.
  std::atomic<bool> ready{false};
  Settings s;
  s.Address = loopbackAny();
  s.Registry = &reg;
  s.Ready = [&] { return ready ? Readiness{true, ""} : Readiness{false, "not polled yet"}; };
  s.Profile = [](const std::string& path) { return ProfilePageResult{200, "page " + path}; };
  auto l = Listener::Start(std::move(s));
  ASSERT_TRUE(l) << l.error().Text();
  // The address asked for port 0, so a value above 0 shows that Port() gives the bound port and
  // not the configured one.
  ASSERT_GT((*l)->Port(), 0);
  EXPECT_EQ((*l)->Url(), "http://127.0.0.1:" + std::to_string((*l)->Port()));

  httplib::Client c("127.0.0.1", (*l)->Port());
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  auto m = c.Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m->body.find("corvane_test_calls_total{method=\"x\"} 5\n"), std::string::npos) << m->body;

  auto h = c.Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  auto r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "not ready: not polled yet\n");
  // The same listener has to answer differently from here on, so readiness must be asked for on
  // each request and not kept from the start.
  ready = true;
  r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  auto p = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->body, "page /debug/pprof/heap");
  auto missing = c.Get("/elsewhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The exact status is left open; a POST just must not be answered like a scrape.
  auto post = c.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
  (*l)->Stop();
  (*l)->Stop();
}

// With no Profile callback the profile path is a plain 404. With no Ready callback /readyz answers
// 503, so a missing check counts as not ready.
TEST(Listener, ProfilePagesAreOffUnlessAsked) {
  Settings s;
  s.Address = loopbackAny();
  auto l = Listener::Start(std::move(s));
  ASSERT_TRUE(l);
  httplib::Client c("127.0.0.1", (*l)->Port());
  auto p = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 404);
  auto r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
}

// Clients that connect and send nothing hold a worker each for the read
// limit at most; with fewer of them than workers, a scrape still answers.
TEST(Listener, IdleConnectionsDoNotHoldTheScrape) {
  Settings s;
  s.Address = loopbackAny();
  auto l = Listener::Start(std::move(s));
  ASSERT_TRUE(l);
  std::vector<int> idle;
  // Three connections are opened and kept open without sending a byte. The number has to stay
  // below the listener's worker count, or the request below would wait for a read limit to run
  // out.
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>((*l)->Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  httplib::Client c("127.0.0.1", (*l)->Port());
  // The short limits turn a blocked listener into a failure: if no worker is free within 2
  // seconds, Get gives an empty result and the assertion after it fails.
  c.set_connection_timeout(2);
  c.set_read_timeout(2);
  auto r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : idle) ::close(fd);
}

TEST(Listener, APortInUseIsAClearError) {
  // A port held by a plain socket of ours.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed struct leaves the port at 0, so bind picks a free one and getsockname then reports
  // which. The socket has to stay open until Start has returned, because it is what keeps the port
  // taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The port is stored in network byte order and has to be converted before it goes into the
  // address text.
  const int port = ntohs(a.sin_port);
  Settings s;
  s.Address = *ParseListenAddress("127.0.0.1:" + std::to_string(port));
  auto l = Listener::Start(std::move(s));
  ::close(fd);
  ASSERT_FALSE(l);
  // The message carries the full address and the system's own text for the error, so the whole
  // string is compared.
  EXPECT_EQ(l.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

// Prometheus' promtool accepts what the endpoint serves: every metric
// type, labels that need escapes, histograms.
TEST(Listener, PromtoolAcceptsTheOutput) {
  const std::string promtool = promtoolPath();
  if (promtool.empty()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  metrics::Registry reg;
  reg.Counters("corvane_rounds_total", "Rounds by outcome", {"outcome"}).With({"completed"}).Inc(3);
  reg.Counters("corvane_rounds_total", "Rounds by outcome", {"outcome"}).With({"failed"});
  // After C++ unescaping the label value holds a quote, a backslash and a real newline, and the
  // help text ends in a backslash. Written out raw, the newline would split the sample over two
  // lines and the quote would end the value early.
  reg.Counters("corvane_odd_total", "Odd label \"values\"\\", {"v"}).With({"a\"b\\c\nd"}).Inc();
  reg.Gauges("corvane_last_round_id", "Last round").With().Set(12);
  auto& h = reg.Histograms("corvane_phase_duration_seconds", "Phases", {"phase"});
  // The values run from 0.0005 to 75, so observations are spread widely over the histogram's
  // range.
  for (double v : {0.0005, 0.003, 0.2, 2.0, 75.0}) h.With({"PrecompShare"}).Observe(v);
  // The samples of this gauge come from a callback instead of stored values. The handle stays in
  // scope until after the scrape.
  auto handle = reg.AddCollector("corvane_activity", "Activity", metrics::Type::Gauge, [](metrics::Emitter& e) {
    e.Sample(1, {"state"}, {"WAITING"});
    e.Sample(0, {"state"}, {"ERROR"});
  });
  Settings s;
  s.Address = loopbackAny();
  s.Registry = &reg;
  auto l = Listener::Start(std::move(s));
  ASSERT_TRUE(l);
  httplib::Client c("127.0.0.1", (*l)->Port());
  auto m = c.Get("/metrics");
  ASSERT_TRUE(m);
  const std::string file = ::testing::TempDir() + "/observe_metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << m->body;
  // Errors are sent to the same pipe as normal output, so that promtool's complaints show up in
  // the failure message.
  const std::string cmd = promtool + " check metrics < " + file + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // The output has been read to its end before this call. The result is the wait status, which is
  // 0 only when the command exited normally with code 0.
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out << "\n" << m->body;
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace corvane::observe
