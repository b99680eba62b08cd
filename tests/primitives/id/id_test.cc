/*
 * Checks the 32-byte identifiers of nodes, gateways and users: text forms, decoding errors, wrong
 * lengths, construction from integers, registration codes and use as container keys. Many expected
 * values come from a vector file, where a row is picked by its kind and its columns are read by
 * position. The length test also reads the logger's output through a LogCapture, which changes
 * shared logger settings and so has to exist before the call it watches.
 */
#include "primitives/id/id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>

#include "primitives/log/log.h"
#include "testing/vectors.h"

namespace corvane::id {
namespace {

std::vector<std::vector<std::string>> vectors(const std::string& kind) {
  return testing::Vectors("tests/primitives/id/vectors.txt", kind);
}

std::array<std::uint8_t, ArrIDLen> fromHex(const std::string& hex) {
  std::array<std::uint8_t, ArrIDLen> out{};
  // EXPECT is used because ASSERT returns without a value and would not compile in a function that
  // returns an array.
  EXPECT_EQ(hex.size(), 2 * ArrIDLen);
  // Two hex digits make one byte, so "0a" at digits 2 and 3 sets out[1] to 10.
  for (std::size_t i = 0; i < ArrIDLen; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Captures what the logger writes to standard output at WARN and above.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    log::SetStdoutStream(file_);
    log::SetStdoutThreshold(log::Level::Warn);
  }
  // Sets a null stream and the Error threshold as fixed values, not those found at construction.
  // The stream is changed before the file is closed, so the logger does not keep a closed one.
  ~LogCapture() {
    log::SetStdoutStream(nullptr);
    log::SetStdoutThreshold(log::Level::Error);
    std::fclose(file_);
  }
  // Reads from the start each time and ends at the end of the file, so repeated calls return the
  // full text and later lines are still appended.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* file_;
};

TEST(Id, TextFormsMatchVectors) {
  for (const auto& v : vectors("text")) {
    Node node(fromHex(v[0]));
    EXPECT_EQ(node.String(), v[1]);
    EXPECT_EQ(fmt::format("{}", node), v[1]);
    EXPECT_EQ(User(fromHex(v[0])).String(), v[1]);
    auto back = NewNodeFromString(v[1]);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, node);
  }
  for (const auto& v : vectors("gateway")) {
    Node node(fromHex(v[0]));
    Gateway gw = node.NewGateway();
    EXPECT_EQ(gw.String(), v[1]);
    // A gateway identifier has the same bytes as its node; the type and the text tell them apart.
    EXPECT_EQ(gw.Bytes(), node.Bytes());
  }
  // 32 zero bytes are ten groups of three plus two bytes: 40 letters, then 3 letters and one
  // padding sign.
  EXPECT_EQ(Node().String(), std::string(43, 'A') + "=");
}

TEST(Id, ShortTextsLeaveTheTailZero) {
  for (const auto& v : vectors("decode")) {
    // A "-" in the vector file stands for the empty text, which has to decode without an error.
    auto node = NewNodeFromString(v[0] == "-" ? "" : v[0]);
    ASSERT_TRUE(node) << v[0] << ": " << node.error().Text();
    EXPECT_EQ(node->Array(), fromHex(v[1])) << v[0];
  }
}

TEST(Id, BadTextsFailWithPosition) {
  const std::string good = Node(fromHex(vectors("text")[2][0])).String();
  // An incomplete group is reported at its start, so "AAAAA" fails at byte 4, while a misplaced
  // character is reported where it stands, so "A===" fails at byte 1. The 48 letters are valid
  // Base64 but decode to 48 / 4 * 3 = 36 bytes, more than an identifier holds.
  struct Case {
    std::string text;
    std::string cause;
  } cases[] = {
      {good.substr(0, 5) + "*" + good.substr(6), "illegal base64 data at input byte 5"},
      {"AAA", "illegal base64 data at input byte 0"},
      {"AAAAA", "illegal base64 data at input byte 4"},
      {"A===", "illegal base64 data at input byte 1"},
      {"AA=A", "illegal base64 data at input byte 3"},
      {"AA==AAAA", "illegal base64 data at input byte 4"},
      {std::string(48, 'A'), "id text decodes to 36 bytes, more than 32"},
  };
  for (const auto& c : cases) {
    auto node = NewNodeFromString(c.text);
    ASSERT_FALSE(node) << c.text;
    EXPECT_EQ(node.error().Text(), "Failed to decode id: " + c.cause) << c.text;
  }
}

TEST(Id, NodeListStopsAtFirstBadEntry) {
  std::vector<std::string> texts = {Node().String(), "not base64!", Node().String()};
  auto list = NewNodeListFromStrings(texts);
  ASSERT_FALSE(list);
  // Two positions appear in the text: the entry's index in the list, counted from 0, and the byte
  // within that entry, here the space after "not".
  EXPECT_EQ(list.error().Text(),
            "Unable to convert id for index 1: Failed to decode id: illegal base64 data at input byte 3");

  texts.erase(texts.begin() + 1);
  texts.push_back(NewNodeFromBytes(std::vector<std::uint8_t>(32, 7)).String());
  auto ok = NewNodeListFromStrings(texts);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[2].Array()[31], 7);
}

TEST(Id, NodeFromBytesWarnsOnWrongLength) {
  std::vector<std::uint8_t> bytes(33);
  // Byte i holds i + 1, so a lost or shifted byte shows up in the checks below.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  {
    LogCapture cap;
    // 31 bytes are reported as 31 * 8 = 248 bits. The identifier is still built, with the missing
    // last byte left zero.
    Node shortNode = NewNodeFromBytes(std::span(bytes).first(31));
    EXPECT_NE(cap.Text().find("WARN "), std::string::npos);
    EXPECT_NE(cap.Text().find("NodeID create from too short byte slice of length 248 bits"), std::string::npos);
    EXPECT_EQ(shortNode.Array()[30], 31);
    EXPECT_EQ(shortNode.Array()[31], 0);
  }
  {
    LogCapture cap;
    Node longNode = NewNodeFromBytes(bytes);
    EXPECT_NE(cap.Text().find("NodeID create from too long byte slice of length 264 bits"), std::string::npos);
    // The first 32 bytes are kept and the 33rd is dropped, again with a warning and no error.
    EXPECT_EQ(longNode.Bytes(), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 32));
  }
  {
    LogCapture cap;
    Node exact = NewNodeFromBytes(std::span(bytes).first(32));
    // The exact length must log nothing at WARN or above.
    EXPECT_EQ(cap.Text(), "");
    EXPECT_EQ(exact.Array()[0], 1);
  }
}

TEST(Id, UsersFromUints) {
  for (const auto& v : vectors("uints")) {
    // Four 64-bit numbers supply 8 bytes each and so fill the 32 bytes exactly.
    User u = NewUserFromUints({std::stoull(v[0]), std::stoull(v[1]), std::stoull(v[2]), std::stoull(v[3])});
    EXPECT_EQ(u.Array(), fromHex(v[4]));
  }
}

TEST(Id, RegistrationCodesMatchVectors) {
  for (const auto& v : vectors("regcode")) {
    std::string code = User(fromHex(v[0])).RegistrationCode();
    EXPECT_EQ(code, v[1]);
    // This is the standard Base32 alphabet, so the check also rules out "=" padding and lower-case
    // letters.
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  }
}

TEST(Id, ValueSemantics) {
  User a = NewUserFromUints({0, 0, 0, 1});
  User b = a.DeepCopy();
  // Cmp returns true for equal identifiers, unlike a three-way comparison where 0 means equal.
  EXPECT_TRUE(a.Cmp(b));
  EXPECT_FALSE(a.Cmp(ZeroUser));
  EXPECT_EQ(ZeroUser.Bytes(), std::vector<std::uint8_t>(32, 0));
  // Identifiers that differ only in their last bytes must not collide in a
  // hash map.
  std::unordered_set<User> users;
  for (std::uint64_t i = 0; i < 100; ++i) users.insert(NewUserFromUints({0, 0, 0, i}));
  EXPECT_EQ(users.size(), 100u);
  std::map<Node, int> ordered{{Node(), 1}};
  EXPECT_EQ(ordered.count(Node()), 1u);
  // Node and User hold the same kind of bytes, so the compiler has to stop one from being passed
  // as the other. The size check below keeps the types free of additional members and virtual
  // functions.
  static_assert(!std::is_convertible_v<Node, User>);
  static_assert(sizeof(Node) == 32 && sizeof(Gateway) == 32 && sizeof(User) == 32);
}

}  // namespace
}  // namespace corvane::id
