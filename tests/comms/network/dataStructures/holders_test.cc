// The network definition holder and the set-once group holder: hashes
// against the known answers of tests/primitives/ndf/vectors.py, updates
// from NDF messages, the set-once rule, and readers racing an updater.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comms/network/dataStructures/group.h"
#include "comms/network/dataStructures/ndf.h"
#include "testing/vectors.h"

namespace corvane::dataStructures {
namespace {

using testing::Hex;
using testing::Unhex;
using testing::Vectors;

// The path is relative, so the test has to run from a directory in which it resolves.
const char* kVectors = "tests/primitives/ndf/vectors.txt";

// The vector files store texts as hex, which lets them hold line breaks and other bytes that would
// disturb a row format.
std::string Text(const std::string& hex) {
  auto b = Unhex(hex);
  return {b.begin(), b.end()};
}

mixmessages::NDF Message(const std::string& text) {
  mixmessages::NDF m;
  m.set_ndf(text);
  return m;
}

// In the "marshal" rows column 0 is the label, column 1 the document text in hex, and column 3 the
// expected hash in hex.
TEST(GenerateNDFHash, KnownAnswers) {
  for (const auto& row : Vectors(kVectors, "marshal")) {
    auto doc = ndf::Unmarshal(Text(row[1]));
    ASSERT_TRUE(doc.has_value()) << row[0];
    auto h = GenerateNDFHash(*doc);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(Hex(*h), row[3]) << row[0];
  }
  ndf::NetworkDefinition bad;
  // This timestamp can't be encoded. The failure must surface as an error with its own prefix, and
  // no hash may be returned.
  bad.Timestamp.Seconds = -400LL * 86400;  // before year 0
  auto h = GenerateNDFHash(bad);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Text().starts_with("Could not marshal NDF for hashing: ")) << h.error().Text();
}

TEST(Ndf, LocalDocumentThenUpdates) {
  const auto rows = Vectors(kVectors, "marshal");
  auto local = ndf::Unmarshal(Text(rows[1][1]));
  ASSERT_TRUE(local.has_value());
  auto holder = NewNdf(*local);
  ASSERT_TRUE(holder.has_value());
  Ndf& h = **holder;
  // The holder was built from a document, not from a message, so there is no message to hand out
  // until the first successful Update.
  EXPECT_EQ(h.GetPb(), nullptr);
  EXPECT_EQ(Hex(h.GetHash()), rows[1][3]);
  EXPECT_TRUE(h.CompareHash(Unhex(rows[1][3])));
  EXPECT_FALSE(h.CompareHash(Unhex(rows[0][3])));
  // An empty hash must not match, not even as a prefix of the stored one.
  EXPECT_FALSE(h.CompareHash({}));

  // Document texts with signature lines, in several layouts of one
  // document: each update replaces document, message and hash, and the
  // layouts share the hash of the re-encoding.
  std::string firstHash;
  for (const auto& row : Vectors(kVectors, "decode")) {
    SCOPED_TRACE(row[0]);
    auto m = Message(Text(row[1]));
    ASSERT_TRUE(h.Update(m).has_value());
    ASSERT_NE(h.GetPb(), nullptr);
    // The stored message keeps the received text unchanged, whereas the hash is taken over the
    // document encoded anew. That is why texts with different layouts can share one hash.
    EXPECT_EQ(h.GetPb()->ndf(), m.ndf());
    EXPECT_EQ(h.Get()->Marshal().value(), Text(row[3]));
    auto want = GenerateNDFHash(*h.Get());
    EXPECT_EQ(h.GetHash(), *want);
    // The json-blank-sig row has to come before the crlf row in the vector file; otherwise
    // firstHash would still be empty when it is compared.
    if (row[0] == "json-blank-sig") firstHash = Hex(h.GetHash());
    if (row[0] == "crlf") {
      EXPECT_EQ(Hex(h.GetHash()), firstHash);
    }
  }

  // A text that does not decode leaves everything as it was.
  const auto doc = h.Get();
  // Document and message are compared by pointer further down, so a failed update must keep the
  // very same objects and not replace them with equal copies.
  const auto pb = h.GetPb();
  const auto hash = h.GetHash();
  for (const char* text : {"{\"Nodes\":5}", "{}\n!!!", "", "[1,2]"}) {
    auto st = h.Update(Message(text));
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_TRUE(st.error().Text().starts_with("Could not decode the NDF: ")) << st.error().Text();
    EXPECT_EQ(h.Get(), doc);
    EXPECT_EQ(h.GetPb(), pb);
    EXPECT_EQ(h.GetHash(), hash);
  }
}

// Four readers call the getters while this thread switches between two documents. Hash and
// document are fetched by separate calls and may stem from different updates, so the hash is only
// required to be one of the two known values and is not matched against the document.
TEST(Ndf, ReadersRaceAnUpdater) {
  const auto rows = Vectors(kVectors, "marshal");
  const std::string texts[2] = {Text(rows[0][1]), Text(rows[3][1])};
  const std::string hashes[2] = {rows[0][3], rows[3][3]};
  auto holder = NewNdf(*ndf::Unmarshal(texts[0]));
  ASSERT_TRUE(holder.has_value());
  Ndf& h = **holder;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // The fixed limit ends the loop even if the flag is never seen, and the flag cuts it short
      // once the updates are done.
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        auto d = h.Get();
        auto json = d->Marshal();
        std::string hash = Hex(h.GetHash());
        if (!json || (hash != hashes[0] && hash != hashes[1])) bad.fetch_add(1);
        (void)h.CompareHash(Unhex(hashes[0]));
        (void)h.GetPb();
      }
    });
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(h.Update(Message(texts[i % 2])).has_value());
  stop = true;
  // The readers use locals of this test by reference, so they must finish before those go away and
  // before the final count is read.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Group, SetOnce) {
  const auto rows = Vectors(kVectors, "group");
  ASSERT_GE(rows.size(), 3u);
  // rows[1] and rows[2] write the same numbers differently ("0x" and a
  // line break against colons).
  const std::string small = Text(rows[0][0]);
  const std::string withPrefix = Text(rows[1][0]);
  const std::string withColons = Text(rows[2][0]);

  Group g;
  EXPECT_FALSE(g.Get().has_value());
  EXPECT_EQ(g.GetString(), "");
  ASSERT_TRUE(g.Update(withPrefix).has_value());
  ASSERT_TRUE(g.Get().has_value());
  // Both numbers are compared as base 16 text with the columns of the row: column 1 is the prime
  // and column 2 the generator.
  EXPECT_EQ(g.Get()->GetP().TextVerbose(16, 0), rows[1][1]);
  EXPECT_EQ(g.Get()->GetG().TextVerbose(16, 0), rows[1][2]);
  const auto fingerprint = g.Get()->GetFingerprint();

  struct Case {
    std::string text;
    bool accepted;
    const char* why;
  };
  // Once a group is set, acceptance depends on the numbers and not on the spelling, and the small
  // prime plays no part. A text that can't be read gets the same error as a different group. An
  // uppercase 0X is refused although the first text used 0x.
  const Case cases[] = {
      {withPrefix, true, "the same text"},
      {withColons, true, "the same numbers written otherwise"},
      {R"({"Prime":")" + rows[1][1] + R"(","Small_prime":"7","Generator":"2"})", true,
       "the same numbers with a small prime"},
      {small, false, "another group"},
      {R"({"Prime":")" + rows[1][1] + R"(","Generator":"3"})", false, "another generator"},
      {"not json", false, "not a group text"},
      {R"({"Prime":"0X)" + rows[1][1] + R"(","Generator":"2"})", false, "a prime with 0X"},
  };
  for (const Case& c : cases) {
    auto st = g.Update(c.text);
    EXPECT_EQ(st.has_value(), c.accepted) << c.why;
    if (!c.accepted) {
      EXPECT_EQ(st.error().Text(), "Attempt to modify an already initialized group") << c.why;
    }
    // Nothing changes either way.
    EXPECT_EQ(g.GetString(), withPrefix) << c.why;
    EXPECT_EQ(g.Get()->GetFingerprint(), fingerprint) << c.why;
  }
}

TEST(Group, TextsThatGiveNoGroup) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The error prefix tells which step failed: reading the JSON, then the prime, then the
  // generator. The list "[]" is valid JSON of the wrong shape and fails in the first step, while a
  // missing generator is reported in the last.
  const Case cases[] = {
      {"{\"Prime\":", "Unable to update group: Unable to marshal new group: "},
      {"[]", "Unable to update group: Unable to marshal new group: "},
      {R"({"Prime":"xyz","Generator":"2"})", "Unable to update group: invalid group prime: "},
      {R"({"Prime":"0X17","Generator":"2"})", "Unable to update group: invalid group prime: "},
      {R"({"Prime":"17"})", "Unable to update group: invalid group generator: "},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh holder, because even a failed first Update occupies it.
    Group g;
    auto st = g.Update(c.text);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    // The text stays stored, the group absent; only the same text is taken
    // again.
    EXPECT_EQ(g.GetString(), c.text);
    EXPECT_FALSE(g.Get().has_value());
    EXPECT_TRUE(g.Update(c.text).has_value());
    // This group is well formed and would be taken by a fresh holder. It is refused here because
    // the earlier unusable text already counts as the one setting allowed.
    EXPECT_FALSE(g.Update(R"({"Prime":"17","Generator":"5"})").has_value());
  }
}

}  // namespace
}  // namespace corvane::dataStructures
