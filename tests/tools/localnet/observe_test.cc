// What the local network shows of itself: a real Prometheus scraping a
// three-node network, the picture of its rounds rendered by headless
// Chromium, and a run of rounds until SIGTERM.
#include "tools/localnet/observe.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "primitives/log/log.h"
#include "tools/localnet/process.h"
#include "tools/localnet/runner.h"

namespace corvane::localrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist gives an empty string, so a test may poll for output before the child
// process has written any.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test works in a new directory of its own, which takes the logs, pictures and network files
// and is removed afterwards, also when the test failed.
class LocalnetObserved : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-observe-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The stand-ins in this process speak only of what stops them.
    log::SetStdoutThreshold(log::Level::Fatal);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // A network small enough for a test: three nodes, ten slots a batch. The counts of 3 expected
  // below follow from Nodes. It uses base_, so it may be called only after SetUp.
  Options Small(int rounds) {
    Options o;
    o.Nodes = 3;
    o.Batch = 10;
    o.Rounds = rounds;
    o.GroupBits = 2048;
    o.ServerBinary = CORVANE_BIN;
    o.BaseDir = base_;
    o.NodeTiming = {{"notStartedPause", "100ms"}};
    o.IdleSample = 0ms;
    o.StartupLimit = 60s;
    o.RoundLimit = 60s;
    o.Out = nullptr;
    return o;
  }
  std::string base_;
};

// The result of an instant query: (labels, value) of each series.
std::vector<std::pair<nlohmann::json, double>> Query(const std::string& url, const std::string& q) {
  std::vector<std::pair<nlohmann::json, double>> out;
  // The port is what follows the last colon: an address ending in ":9090" gives 9090. An empty
  // address would make stoi throw, so callers check for that first.
  const auto port = std::stoi(url.substr(url.rfind(':') + 1));
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  c.set_read_timeout(2);
  auto r = c.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
  // Each failure, from a refused connection to an unreadable body, gives an empty list. A polling
  // caller simply tries again, and the check after the run reads an empty list as a server that
  // has stopped.
  if (!r || r->status != 200) return out;
  // The last argument turns exceptions off; bad JSON then comes back as a discarded value, tested
  // on the next line.
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (doc.is_discarded() || doc.value("status", "") != "success") return out;
  // Prometheus gives an instant value as a pair of timestamp and number, with the number written
  // as a string, hence element 1 and stod.
  for (const auto& s : doc["data"]["result"]) out.emplace_back(s["metric"], std::stod(s["value"][1].get<std::string>()));
  return out;
}

bool RunsAsRoot() { return ::geteuid() == 0; }

// Prometheus scrapes every node for the run: at its end its HTTP API says
// every node was up and each counted every round as completed (every node
// is in every round of this network). The picture of the same rounds,
// rendered by headless Chromium, is not blank.
TEST_F(LocalnetObserved, PrometheusCountsEveryRoundAndChromiumDrawsThem) {
  if (::access(PrometheusServer::kBinary, X_OK) != 0) {
    GTEST_SKIP() << PrometheusServer::kBinary << " is not installed (Debian package prometheus)";
  }
  constexpr int kRounds = 3;
  Options o = Small(kRounds);
  o.Prometheus = true;
  o.SvgPath = base_ + "/rounds.svg";
  std::vector<std::pair<nlohmann::json, double>> up, completed;
  std::string promUrl;
  // Runs inside Run, when the network is about to stop but Prometheus still answers. The answers
  // are kept in the outer variables because the server is gone once Run has returned.
  o.OnEvent = [&](const Event& e) {
    if (e.What != Event::Kind::Stopping) return;
    promUrl = e.PrometheusUrl;
    if (promUrl.empty()) return;
    // Scraped every second: the counts of the last round arrive within a
    // few scrapes.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      // Both lists are replaced on each pass. If the 30 seconds run out, the last answers remain,
      // and the assertions after the run show what was wrong with them.
      up = Query(promUrl, "up{job=\"corvane\"}");
      completed = Query(promUrl, "corvane_rounds_total{outcome=\"completed\"}");
      // The sizes must be checked first: with empty lists the two loops below would find nothing
      // to object to and the wait would end at once.
      bool done = up.size() == 3 && completed.size() == 3;
      for (const auto& [l, v] : up) done = done && v == 1;
      for (const auto& [l, v] : completed) done = done && v == kRounds;
      if (done) break;
      std::this_thread::sleep_for(200ms);
    }
  };
  Report r = localrun::Run(o);
  ASSERT_TRUE(r.Ok) << r.Failure;
  ASSERT_FALSE(promUrl.empty());
  EXPECT_EQ(r.PrometheusUrl, promUrl);
  ASSERT_EQ(up.size(), 3u);
  for (const auto& [labels, v] : up) EXPECT_EQ(v, 1) << labels.dump();
  ASSERT_EQ(completed.size(), 3u);
  for (const auto& [labels, v] : completed) EXPECT_EQ(v, kRounds) << labels.dump();
  ASSERT_EQ(r.MetricsUrls.size(), 3u);
  // Stopped with the network: nothing listens on its port any more.
  EXPECT_TRUE(Query(promUrl, "up").empty());

  ASSERT_EQ(r.SvgPath, o.SvgPath);
  const std::string svg = ReadText(r.SvgPath);
  // Phases from both the precomputation and the realtime half, so a picture that lacks one of them
  // fails.
  for (const char* phase : {"PrecompGeneration", "PrecompReveal", "RealDecrypt", "RealPermute"}) {
    EXPECT_NE(svg.find(phase), std::string::npos) << phase;
  }
  EXPECT_NE(svg.find("round 3 realtime"), std::string::npos);

  const std::string chromium = "/usr/bin/chromium";
  // The skip comes this late so that the Prometheus and SVG checks above still count on a machine
  // without Chromium.
  if (::access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  const std::string png = base_ + "/rounds.png";
  const std::string profile = base_ + "/chromium-profile";
  fs::create_directories(profile);
  std::vector<std::string> argv{chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                "--user-data-dir=" + profile, "--window-size=1200,300", "--screenshot=" + png,
                                "file://" + r.SvgPath};
  // Chromium does not start as root with its sandbox on. The flag goes in at position 1 because
  // position 0 is the program itself.
  if (RunsAsRoot()) argv.insert(argv.begin() + 1, "--no-sandbox");
  auto status = RunCommand(argv, base_ + "/chromium.log", 90s);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  // Chromium's own log is the failure text, since it tells why no picture was written.
  ASSERT_TRUE(fs::exists(png)) << ReadText(base_ + "/chromium.log");
  // The source directory is a string literal that the compiler joins with its neighbours. The
  // shell splits the command at blanks, which the temporary path does not contain.
  std::FILE* p = ::popen(("python3 " CORVANE_SOURCE_DIR "/tests/tools/localnet/png_stats.py " + png).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  // The line is read before the pipe is closed, and the assertion waits until after pclose, so a
  // failed read does not leave the pipe open.
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  ASSERT_TRUE(read);
  int colours = 0;
  double nonwhite = 0;
  // sscanf returns how many values it converted; with fewer than 2 the numbers below would still
  // be their initial zeros.
  ASSERT_EQ(std::sscanf(buf, "colours=%d nonwhite=%lf", &colours, &nonwhite), 2) << buf;
  // The seven phase colours, the text and the row backgrounds: many
  // colours, and a good share of the picture drawn.
  EXPECT_GE(colours, 8) << buf;
  EXPECT_GT(nonwhite, 0.05) << buf;
}

// `corvane localnet -r 0` runs rounds until SIGTERM, then stops every
// process, prints the table and exits 0.
TEST_F(LocalnetObserved, RoundsUntilSigterm) {
  const std::string outPath = base_ + "/command.txt";
  // TMPDIR points into the test's directory, so temporary files that the command places by it are
  // removed in TearDown too.
  auto child = Child::Spawn({CORVANE_BIN, "localnet", "-g", "2048", "-b", "10", "-r", "0", "--metrics", "--timing",
                             "notStartedPause=100ms", "--idle-seconds", "0"},
                            outPath, base_, {"TMPDIR=" + base_});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  bool twoRounds = false;
  // Ends on the second round's line, after 120 seconds, or as soon as the child has exited, so an
  // early crash does not cost the whole wait.
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end && !child->Exited();) {
    if (ReadText(outPath).find("round 2: ") != std::string::npos &&
        ReadText(outPath).find("delivered") != std::string::npos) {
      const std::string t = ReadText(outPath);
      // The two plain searches above are a cheap filter. The expression then asks for the complete
      // start of the line, such as "round 2: 85 ms realtime", because the file may be read while
      // it is being written.
      if (std::regex_search(t, std::regex("round 2: [0-9]+ ms realtime"))) {
        twoRounds = true;
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(twoRounds) << ReadText(outPath);
  // Sent even when the rounds were not seen: the expectation above does not end the test, so the
  // child is still asked to stop.
  child->Signal(SIGTERM);
  const bool ended = child->WaitExit(120s);
  // A child that ignored the signal is stopped before the assertion below can leave the test. That
  // assertion also guards Status(), which is dereferenced after it.
  if (!ended) child->Stop(10s);
  const std::string text = ReadText(outPath);
  ASSERT_TRUE(ended) << text;
  EXPECT_TRUE(CleanExit(*child->Status())) << DescribeStatus(*child->Status()) << "\n" << text;
  EXPECT_NE(text.find("stopping: asked to stop"), std::string::npos) << text;
  EXPECT_NE(text.find("(stopped when asked)"), std::string::npos) << text;
  EXPECT_NE(text.find("round  topology"), std::string::npos) << text;
  EXPECT_NE(text.find("every message delivered"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("metrics: +node 0: http://127\\.0\\.0\\.1:[0-9]+/metrics"))) << text;
}

// Needs no network, so it does without the fixture and makes and removes its own directory.
TEST(RoundsPicture, SpansFromMetricsFiles) {
  char tmpl[] = "/tmp/corvane-svg-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/round-7.json";
  // The stream is a temporary, destroyed at the end of the statement, so the file is complete and
  // closed before it is read. Its cases are a phase with a start and a finish, one whose events
  // are null, one with a start only, and a node that the lookup below does not know.
  std::ofstream(file) << R"([{"NodeID":"A","RoundID":7,"PhaseMetrics":[
      {"PhaseName":"PrecompGeneration","Metrics":{"Events":[
        {"Tag":"Active","Timestamp":"2027-01-02T03:00:00.25Z"},
        {"Tag":"Finish Last Slot","Timestamp":"2027-01-02T03:00:00.75Z"}],"NodeId":"A"}},
      {"PhaseName":"RealPermute","Metrics":{"Events":null,"NodeId":"A"}}]},
    {"NodeID":"B","RoundID":7,"PhaseMetrics":[
      {"PhaseName":"RealDecrypt","Metrics":{"Events":[
        {"Tag":"Active","Timestamp":"2027-01-02T03:00:01Z"}],"NodeId":"B"}}]},
    {"NodeID":"stranger","RoundID":7,"PhaseMetrics":[]}])";
  // Cut-off JSON: it must be listed as unreadable without losing the spans of the good file.
  std::ofstream(dir + "/broken.json") << "[{";
  SpansRead read = ReadMetricsFiles({file, dir + "/broken.json"},
                                    [](const std::string& id) { return id == "A" ? 0 : id == "B" ? 1 : -1; });
  ASSERT_EQ(read.Unreadable.size(), 1u);
  // One span from A and one from B; the phase with null events gives none.
  ASSERT_EQ(read.Spans.size(), 2u);
  EXPECT_EQ(read.Spans[0].Node, 0);
  EXPECT_EQ(read.Spans[0].Round, 7u);
  EXPECT_EQ(read.Spans[0].Phase, "PrecompGeneration");
  // From 00.25 to 00.75 is half a second, so Start and End count in seconds, while the picture's
  // label below gives the same span as 500.0 ms.
  EXPECT_DOUBLE_EQ(read.Spans[0].End - read.Spans[0].Start, 0.5);
  EXPECT_EQ(read.Spans[1].Node, 1);
  EXPECT_EQ(read.Spans[1].Phase, "RealDecrypt");
  const std::string svg = RoundsSvg(read.Spans, {"node <0>", "node 1"});
  // rfind from position 0 can match only at the very start, so this checks what the text begins
  // with.
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  // Node names are escaped for XML; a raw "<0>" would be taken for a tag and break the picture.
  EXPECT_NE(svg.find("node &lt;0&gt;"), std::string::npos);
  EXPECT_NE(svg.find("round 7 PrecompGeneration on node &lt;0&gt;: 500.0 ms"), std::string::npos) << svg;
  EXPECT_NE(svg.find("round 7 precomp: 0.500 s"), std::string::npos) << svg;
  // B's phase has only its "Active" event, so it starts and ends at the same moment; it still
  // counts as a realtime phase, with length zero.
  EXPECT_NE(svg.find("round 7 realtime: 0.000 s"), std::string::npos) << svg;
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace corvane::localrun
