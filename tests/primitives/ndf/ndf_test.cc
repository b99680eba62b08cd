// The network definition document: its JSON form, canonical bytes and
// partial form against the known answers of vectors.py, the reading rules,
// document texts with signature lines, and the group texts.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "primitives/ndf/ndf.h"
#include "testing/vectors.h"

namespace corvane::ndf {
namespace {

using testing::Hex;
using testing::Unhex;
using testing::Vectors;

const char* kVectors = "tests/primitives/ndf/vectors.txt";

// Turns a hex column of the vector file into the raw bytes it stands for, kept in a string because
// the readers take text.
std::string Text(const std::string& hex) {
  auto b = Unhex(hex);
  return {b.begin(), b.end()};
}

// Each row gives a name, the input document, its expected JSON, the expected canonical bytes and
// the expected partial JSON. The texts are stored as hex and decoded before comparing, while the
// canonical bytes in column 4 are compared as hex. Column 3 is not read here.
TEST(Marshal, KnownAnswers) {
  for (const auto& row : Vectors(kVectors, "marshal")) {
    SCOPED_TRACE(row[0]);
    auto doc = Unmarshal(Text(row[1]));
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    auto json = doc->Marshal();
    ASSERT_TRUE(json.has_value()) << json.error().Text();
    EXPECT_EQ(*json, Text(row[2]));
    EXPECT_EQ(Hex(doc->Serialize()), row[4]);
    auto partial = doc->StripNdf().Marshal();
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(*partial, Text(row[5]));
    // The JSON form reads back to the same document (zones and absent
    // against empty kept), except that a zone of offset 0 is written "Z"
    // and so reads back as UTC.
    auto back = Unmarshal(*json);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    NetworkDefinition want = *doc;
    if (want.Timestamp.Offset == 0) want.Timestamp.UTC = true;
    EXPECT_EQ(*back, want);
  }
}

TEST(Serialize, TimestampWithZone) {
  // 2019-06-04T20:48:48-07:00 begins with the version, the seconds since
  // year 1, the nanoseconds and the offset of -420 minutes.
  auto doc = Unmarshal(R"({"Timestamp":"2019-06-04T20:48:48-07:00"})");
  ASSERT_TRUE(doc.has_value());
  // Thirty hex digits are the first 15 bytes: 1 of version, 8 of seconds, 4 of nanoseconds and 2
  // of offset. The last two, fe5c, are -420 as a signed 16-bit number.
  EXPECT_EQ(Hex(doc->Serialize()).substr(0, 30), "010000000ed48932a000000000fe5c");
  // "Z" is UTC (-1), "+00:00" a zone of offset 0; both write "Z".
  struct Case {
    const char* json;
    const char* zone;
  };
  for (const Case& c : {Case{R"({"Timestamp":"2019-06-04T20:48:48Z"})", "ffff"},
                        Case{R"({"Timestamp":"2019-06-04T20:48:48+00:00"})", "0000"},
                        Case{R"({"Timestamp":"2019-06-04T20:48:48-00:00"})", "0000"},
                        Case{"{}", "ffff"}}) {
    auto d = Unmarshal(c.json);
    ASSERT_TRUE(d.has_value()) << c.json;
    // Digits 26 to 29 are bytes 13 and 14, the offset in minutes. The empty document gives ffff
    // too, so an absent timestamp counts as UTC and not as a zone of offset 0.
    EXPECT_EQ(Hex(d->Serialize()).substr(26, 4), c.zone) << c.json;
    EXPECT_NE(d->Marshal()->find("Z\""), std::string::npos) << c.json;
  }
}

TEST(SerializeDeathTest, ZonesWithoutABinaryForm) {
  // The offset is stored as whole minutes in 16 signed bits, with -1 reserved for UTC. So 30
  // seconds is no whole minute, -60 seconds would be -1 and read as UTC, and 40000 minutes is
  // above the limit of 32767.
  for (std::int32_t offset : {30, -60, 60 * 40000}) {
    NetworkDefinition d;
    d.Timestamp.UTC = false;
    d.Timestamp.Offset = offset;
    EXPECT_DEATH(d.Serialize(), "Failed to marshal NetworkDefinition timestamp") << offset;
  }
}

TEST(Marshal, YearsOutsideTheTextForm) {
  NetworkDefinition d;
  // Seconds count from the start of year 1, and year 0 is a leap year of 366 days. Going back 366
  // days lands on its first day, and one day more falls in a negative year, which four digits
  // cannot show.
  d.Timestamp.Seconds = -366 * 86400;  // 0000-01-01 is still written
  ASSERT_TRUE(d.Marshal().has_value());
  EXPECT_EQ(d.Marshal()->substr(0, 35), R"({"Timestamp":"0000-01-01T00:00:00Z")");
  d.Timestamp.Seconds = -367 * 86400;
  EXPECT_FALSE(d.Marshal().has_value());
  // About 10020 years, past the last four-digit year. The LL suffix keeps the product from
  // overflowing a 32-bit int.
  d.Timestamp.Seconds = 10000LL * 366 * 86400;
  EXPECT_FALSE(d.Marshal().has_value());
}

TEST(StripNdf, NodesKeepOnlyTheirIdentifiers) {
  // Relies on the first marshal row holding three nodes; the assertion below stops the test if
  // that row changes.
  auto doc = Unmarshal(Text(Vectors(kVectors, "marshal")[0][1]));
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc->Nodes && doc->Nodes->size() == 3);
  NetworkDefinition partial = doc->StripNdf();
  ASSERT_TRUE(partial.Nodes);
  ASSERT_EQ(partial.Nodes->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*partial.Nodes)[i].ID, (*doc->Nodes)[i].ID);
    EXPECT_TRUE((*partial.Nodes)[i].Address.empty());
    EXPECT_TRUE((*partial.Nodes)[i].TlsCertificate.empty());
  }
  EXPECT_EQ(partial.Gateways, doc->Gateways);
  EXPECT_EQ(partial.CMIX, doc->CMIX);
  EXPECT_EQ(partial.Timestamp, doc->Timestamp);
  // The original is untouched.
  EXPECT_FALSE((*doc->Nodes)[0].Address.empty());
}

TEST(DecodeNDF, KnownAnswers) {
  for (const auto& row : Vectors(kVectors, "decode")) {
    SCOPED_TRACE(row[0]);
    auto d = DecodeNDF(Text(row[1]));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    // A dash in the vector file marks a document without a signature, which decodes to empty
    // bytes.
    EXPECT_EQ(Hex(d->Signature), row[2] == "-" ? "" : row[2]);
    EXPECT_EQ(d->Ndf.Marshal().value(), Text(row[3]));
  }
}

TEST(DecodeNDF, Errors) {
  struct Case {
    std::string text;
    const char* why;
  };
  // Each text must give an error rather than a partly filled document. The reason beside it is
  // printed when a check fails and is not compared with the error. The last text is balanced JSON
  // nested 20000 deep, which must be refused without exhausting the stack.
  const Case cases[] = {
      {"{}\nnot*base64", "signature line that is not Base64"},
      {"{}\n\nAQI", "signature line with missing padding"},
      {"{\"Nodes\":[}", "broken JSON"},
      {"{} {}", "text after the JSON object"},
      {"[]", "a JSON array"},
      {"\"x\"", "a JSON string"},
      {R"({"Nodes":1})", "a number for a list"},
      {R"({"Nodes":[1]})", "a number for a node"},
      {R"({"Nodes":[{"Id":[256]}]})", "a byte above 255"},
      {R"({"Nodes":[{"Id":[-1]}]})", "a negative byte"},
      {R"({"Nodes":[{"Id":[1.0]}]})", "a fraction for a byte"},
      {R"({"Nodes":[{"Id":["1"]}]})", "a text for a byte"},
      {R"({"Nodes":[{"Id":"AQ*D"}]})", "an identifier that is not Base64"},
      {R"({"Nodes":[{"Id":true}]})", "a boolean for bytes"},
      {R"({"Udb":{"Id":{}}})", "an object for bytes"},
      {R"({"Timestamp":5})", "a number for the time"},
      {R"({"Timestamp":"2019-06-04 20:48:48Z"})", "a time without T"},
      {R"({"Timestamp":"2019-13-04T20:48:48Z"})", "month 13"},
      {R"({"Timestamp":"2019-06-04T20:48:48"})", "a time without zone"},
      {R"({"Timestamp":"2019-06-04T20:48:48+24:00"})", "an offset of 24 hours"},
      {R"({"Registration":{"Address":5}})", "a number for an address"},
      {R"({"Registration":[]})", "a list for the registration"},
      {R"({"Cmix":{"Prime":0}})", "a number for a prime"},
      {std::string(20000, '[') + std::string(20000, ']'), "nesting too deep"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeNDF(c.text).has_value()) << c.why;
  }
}

TEST(Unmarshal, KeysWithoutRegardToCase) {
  struct Case {
    const char* json;
    const char* address;
  };
  // The key Registrations resembles a known one but must not overwrite it, so c stays. In the last
  // case a later null leaves the value already read, e, in place. The long s case uses an ordinary
  // literal because a raw one would not turn the byte escapes into bytes.
  for (const Case& c : {Case{R"({"registration":{"address":"a"}})", "a"},
                        Case{R"({"REGISTRATION":{"ADDRESS":"b"}})", "b"},
                        Case{R"({"rEgIsTrAtIoN":{"Address":"c"},"Registrations":{"Address":"x"}})", "c"},
                        // Long s (U+017F) is a case form of s.
                        Case{"{\"Regi\xC5\xBFtration\":{\"Addre\xC5\xBF\xC5\xBF\":\"d\"}}", "d"},
                        Case{R"({"Registration":{"Address":"e"},"Registration":null})", "e"}}) {
    auto d = Unmarshal(c.json);
    ASSERT_TRUE(d.has_value()) << c.json << ": " << d.error().Text();
    EXPECT_EQ(d->Registration.Address, c.address) << c.json;
  }
}

TEST(Node, Identifiers) {
  // The identifier takes the 32 bytes unchanged, here 1 to 32. A node without identifier bytes
  // gives the default identifier instead of failing.
  std::vector<std::uint8_t> b(32);
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  Node n{b, "", ""};
  EXPECT_EQ(n.GetNodeId().Bytes(), b);
  EXPECT_EQ(n.GetGatewayId().String(), n.GetNodeId().String() + "-Gateway");
  Node none;
  EXPECT_EQ(none.GetNodeId(), id::Node{});
}

TEST(Time, FromSystemClock) {
  using namespace std::chrono;
  NetworkDefinition d;
  // 120 milliseconds are written as .12, because trailing zeros of the fraction are dropped.
  d.Timestamp = TimeFromSys(system_clock::time_point{} + seconds(1559706528) + milliseconds(120));
  EXPECT_TRUE(d.Marshal()->starts_with(R"({"Timestamp":"2019-06-05T03:48:48.12Z",)"));
  // One nanosecond before 1970 must round down to second 59 with 999999999 nanoseconds. Cutting
  // toward zero would leave second 0 and a negative fraction.
  d.Timestamp = TimeFromSys(system_clock::time_point{} - nanoseconds(1));
  EXPECT_TRUE(d.Marshal()->starts_with(R"({"Timestamp":"1969-12-31T23:59:59.999999999Z",)"));
}

TEST(Group, StringIsTheJSONForm) {
  Group g{"0x17\n", "<b>", "5"};
  EXPECT_EQ(g.String(), R"({"Prime":"0x17\n","Small_prime":"\u003cb\u003e","Generator":"5"})");
  auto back = UnmarshalGroup(g.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, g);
  EXPECT_FALSE(UnmarshalGroup("[]").has_value());
  EXPECT_FALSE(UnmarshalGroup(R"({"Prime":1})").has_value());
}

}  // namespace
}  // namespace corvane::ndf
