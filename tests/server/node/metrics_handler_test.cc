// Metrics files: the round's file from the pattern, its JSON and permissions,
// and the removal of earlier files, which must touch nothing but the regular
// files the pattern's last element matches.
#include "server/node/metrics_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/fastrng/fastrng.h"
#include "primitives/utils/file.h"
#include "server/globals/user.h"
#include "server/internal/round/round.h"
#include "server/node/round.h"

namespace corvane::node {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own, removed with all its contents afterwards, so that
// files of one test can't satisfy or disturb another's checks.
class MetricsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters in place.
    char tmpl[] = "/tmp/corvane-metrics-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void Touch(const std::string& rel, const std::string& text = "x") const { std::ofstream(Path(rel)) << text; }
  // symlink_status looks at the link itself and doesn't follow it, so a symbolic link counts as
  // present whatever has become of its target.
  bool Exists(const std::string& rel) const { return fs::symlink_status(Path(rel)).type() != fs::file_type::not_found; }

  std::string dir_;
};

std::vector<measure::RoundMetrics> Records() {
  std::vector<measure::RoundMetrics> out(2);
  // The angle brackets are there for the escape check in the write test. No string in these
  // records may hold a space, since that test searches the whole compact text for one.
  out[0].NodeID = "node<0>";
  out[0].RoundID = 42;
  out[0].Index = 0;
  out[1].NodeID = "";  // a node that did not answer keeps an empty record
  out[1].Index = 1;
  return out;
}

TEST(MetricsFilePathTest, EveryStarIsTheRoundNumber) {
  EXPECT_EQ(MetricsFilePath("/var/log/node-*.json", 42), "/var/log/node-42.json");
  // Stars in directory names are replaced too when writing, whereas ClearMetricsLogs refuses a
  // pattern with a star before the last element.
  EXPECT_EQ(MetricsFilePath("r*/m-*-*.json", 7), "r7/m-7-7.json");
  EXPECT_EQ(MetricsFilePath("plain.json", 7), "plain.json");
  // The largest 64-bit round number: a signed or narrower conversion on the way would print
  // something else.
  EXPECT_EQ(MetricsFilePath("m*", 18446744073709551615u), "m18446744073709551615");
}

TEST_F(MetricsFilesTest, WritesTheRecordsAsOneArray) {
  // With the mask cleared, the modes read back below are the ones the writer asked for. Under a
  // common mask of 022 the 0777 directories would show as 0755. The mask belongs to the whole
  // process, so it is put back after the loop.
  const mode_t old = ::umask(0);
  const auto records = Records();
  for (bool whitespace : {false, true}) {
    ASSERT_TRUE(WriteMetricsFile(Path("a/b/node-*.json"), 42, records, whitespace));
    auto text = utils::ReadFile(Path("a/b/node-42.json"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, *measure::ToJSON(std::span<const measure::RoundMetrics>(records), whitespace));
    EXPECT_EQ(text->front(), '[');
    // Comparing the search result with the flag checks both forms: the line break and tab must be
    // there when whitespace is true and absent when it is false.
    EXPECT_EQ(text->find("\n\t{") != std::string::npos, whitespace) << *text;
    EXPECT_EQ(text->find(' ') == std::string::npos, !whitespace) << "compact form has no white space";
    EXPECT_NE(text->find("node\\u003c0\\u003e"), std::string::npos);
    auto back = measure::RoundMetricsListFromJSON(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), 2u);
  }
  ::umask(old);
  EXPECT_EQ(fs::status(Path("a/b/node-42.json")).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(Path("a/b")).permissions(), static_cast<fs::perms>(0777));
  EXPECT_EQ(fs::status(Path("a")).permissions(), static_cast<fs::perms>(0777));
}

TEST_F(MetricsFilesTest, ReplacesAnExistingFileAndReportsAFailedWrite) {
  // The old content is far longer than the new "[]", so a write that failed to truncate would
  // leave a tail of z.
  Touch("node-5.json", std::string(10000, 'z'));
  ASSERT_TRUE(WriteMetricsFile(Path("node-*.json"), 5, {}, false));
  EXPECT_EQ(*utils::ReadFile(Path("node-5.json")), "[]");

  // A regular file stands where the pattern needs a directory, so the path can't be created or
  // opened.
  Touch("file");
  auto st = WriteMetricsFile(Path("file/node-*.json"), 5, Records(), false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("failed to write metrics log file " + Path("file/node-5.json") + ": ", 0), 0u)
      << st.error().Text();

  // JSON has no form for NaN, so marshalling fails. It has to happen before the file is opened, or
  // an empty node-6.json would be left behind.
  std::vector<measure::RoundMetrics> bad(1);
  bad[0].RTDurationMilli = std::numeric_limits<double>::quiet_NaN();
  auto nan = WriteMetricsFile(Path("node-*.json"), 6, bad, false);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Text().rfind("failed to JSON marshal round metrics: ", 0), 0u);
  EXPECT_FALSE(Exists("node-6.json"));
}

// The identifiers differ only in byte 31, and equal arguments give equal identifiers, so NodeAt(1)
// can be called again wherever the same node is meant.
id::Node NodeAt(std::uint8_t i) {
  std::array<std::uint8_t, id::ArrIDLen> b{};
  b[31] = i;
  return id::Node(b);
}

TEST_F(MetricsFilesTest, GatherMetricsWritesOneRecordPerNodeOfTheRound) {
  const cyclic::Group grp = cyclic::Modp2048();
  globals::UserMap users;
  auto rng = fastRNG::NewStreamGenerator(10000, 2, csprng::NewSystemRNG);
  auto topology = connect::NewCircuit({NodeAt(0), NodeAt(1), NodeAt(2)});
  // The handlers do nothing because no phase is run here: the round only has to exist in the
  // manager for GatherMetrics to find it.
  auto none = [](id::Round, phase::GenericInstance*, const phase::GetChunk&, const phase::GetMessage&) -> Status {
    return Ok();
  };
  const phase::TransmissionHandlers handlers{none, none, none, none, none};
  auto gen = services::NewGraphGenerator(
      4, [](const std::string&, const std::string&, const Error&) {}, 1, 4, 0.0f);
  auto [phases, responses] =
      NewRoundComponents(gen, *topology, NodeAt(1), std::chrono::seconds(5), nullptr, false, handlers);
  auto r = round::New(grp, &users, 9, std::move(phases), std::move(responses), topology, NodeAt(1), 4, rng.get(),
                      nullptr, "127.0.0.1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  round::Manager manager;
  manager.AddRound(*r);

  int calls = 0;
  // Takes the place of the network query and counts its calls. It returns the records together
  // with a failed status, leaving entry 1 blank, as when one of three nodes can't be reached.
  GetMeasures gather = [&](const connect::Circuit& c, id::Round rid) {
    ++calls;
    EXPECT_EQ(rid, 9u);
    std::vector<measure::RoundMetrics> out(static_cast<std::size_t>(c.Len()));
    for (int i = 0; i < c.Len(); ++i) {
      if (i == 1) continue;  // did not answer
      out[static_cast<std::size_t>(i)].NodeID = c.GetNodeAtIndex(i).String();
      out[static_cast<std::size_t>(i)].Index = i;
    }
    return std::make_pair(out, Status(Fail("Could not contact cMix node")));
  };
  // The failed status from gather must not lose the answers that did arrive: the call succeeds and
  // the file still holds three records, in topology order.
  ASSERT_TRUE(GatherMetrics(manager, 9, gather, Path("m/round-*.json"), true));
  auto back = measure::RoundMetricsListFromJSON(*utils::ReadFile(Path("m/round-9.json")));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].NodeID, NodeAt(0).String());
  EXPECT_EQ((*back)[1], measure::RoundMetrics{}) << "the node that did not answer";
  EXPECT_EQ((*back)[2].Index, 2);

  // Round 10 was never added, so the lookup fails first: the count stays at 1 and no file appears.
  auto missing = GatherMetrics(manager, 10, gather, Path("m/round-*.json"), true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "Failed to get round with id 10: Could not find Round ID: 10");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Exists("m/round-10.json"));
}

TEST_F(MetricsFilesTest, ClearRemovesOnlyMatchingRegularFiles) {
  Touch("node-1.json");
  Touch("node-22.json");
  // The star also matches nothing at all, so this file is removed with the numbered ones.
  Touch("node-.json");
  Touch("other.txt");
  Touch("node-3.json.bak");
  // The directory's name fits the pattern, but it is no regular file. It stays, and so does the
  // matching file inside it.
  fs::create_directory(Path("node-dir.json"));
  Touch("node-dir.json/node-4.json");
  fs::create_directory(Path("keep"));
  Touch("keep/target");
  // The link's name fits as well. Neither the link nor the file it points to may go.
  fs::create_symlink(Path("keep/target"), Path("node-link.json"));

  ASSERT_TRUE(ClearMetricsLogs(Path("node-*.json")));
  for (const char* gone : {"node-1.json", "node-22.json", "node-.json"}) EXPECT_FALSE(Exists(gone)) << gone;
  for (const char* kept : {"other.txt", "node-3.json.bak", "node-dir.json", "node-dir.json/node-4.json",
                           "node-link.json", "keep/target"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
}

TEST_F(MetricsFilesTest, ClearRefusesPatternsThatReachBeyondTheMetricsFiles) {
  Touch("a.json");
  fs::create_directory(Path("sub"));
  Touch("sub/m-1.json");
  struct Case {
    std::string pattern;
    std::string text;
  };
  // The third pattern reaches the test directory by way of sub/.., and the error must name the
  // resolved directory. The last one names an existing file exactly and is refused all the same,
  // for want of a star.
  const Case cases[] = {
      {Path("*"), "would match every file of " + dir_},
      {Path("**"), "would match every file of " + dir_},
      {Path("sub/../*"), "would match every file of " + dir_},
      {Path("*/m-*.json"), "has a \"*\" before its last path element"},
      {Path("s*b/m-1.json"), "has a \"*\" before its last path element"},
      {Path("a.json"), "has no \"*\" in its last path element"},
  };
  for (const Case& c : cases) {
    auto st = ClearMetricsLogs(c.pattern);
    ASSERT_FALSE(st.has_value()) << c.pattern;
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
    EXPECT_NE(st.error().Text().find("; nothing removed"), std::string::npos) << st.error().Text();
  }
  // Both files lie within reach of some of the refused patterns, so their survival shows that the
  // refusal comes before any removal.
  EXPECT_TRUE(Exists("a.json"));
  EXPECT_TRUE(Exists("sub/m-1.json"));
}

TEST_F(MetricsFilesTest, ClearExpandsTheHomeDirectoryAndAcceptsNothingToDo) {
  Touch("m-1.json");
  Touch("m-x");
  const char* home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = home ? home : "";
  ::setenv("HOME", dir_.c_str(), 1);
  auto st = ClearMetricsLogs("~/m-*.json");
  // Both calls run before HOME is put back, and their results are checked only afterwards, so a
  // failing assertion can't leave later tests with the changed variable.
  auto bare = ClearMetricsLogs("~/*");
  // A variable that was unset is unset again, not left as an empty string.
  if (home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_FALSE(Exists("m-1.json"));
  EXPECT_FALSE(bare.has_value());
  // m-x lacks the .json ending, so the first pattern passes it by. Only the bare star could have
  // removed it, and that was refused after the home directory was expanded.
  EXPECT_TRUE(Exists("m-x"));
  EXPECT_TRUE(ClearMetricsLogs(""));
  EXPECT_TRUE(ClearMetricsLogs(Path("missing/m-*.json"))) << "no earlier run wrote there";
}

}  // namespace
}  // namespace corvane::node
