/*
 * Runs the realtime decrypt, permute and identify graphs on batches of two to four slots, and
 * checks the keygen adapter's answer to a stream of the wrong type. The decrypt fixture links a
 * four-slot graph to a registry with one registered user, whose base key the tests use to compute
 * valid codes and expected keys. Each graph test feeds slots through Input, runs the graph, then
 * reads the results from the stream's key buffers or from Output. The permute and identify tests
 * write small integers into the round buffer before linking, so the expected products can be
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include "crypto/cmix/cmix.h"
#include "crypto/cryptops/cryptops.h"
#include "crypto/hash/hash.h"
#include "server/globals/user.h"
#include "server/graphs/graph_helpers.h"
#include "server/graphs/keygen.h"
#include "server/graphs/slots.h"
#include "server/graphs/realtime/decrypt.h"
#include "server/graphs/realtime/identify.h"
#include "server/graphs/realtime/permute.h"
#include "server/services/errors.h"

namespace corvane::realtime {
namespace {

using graphtest::Field;
using graphtest::Grp;

cyclic::Int Num(std::uint64_t v) { return Grp().NewIntFromUInt(v); }

std::string Bytes32(char c) { return std::string(32, c); }

// The copy has no length check of its own, so s must not be longer than 32 bytes; a shorter s
// would leave zeros at the end of the ID.
id::User UserOf(const std::string& s) {
  std::array<std::uint8_t, 32> b{};
  std::copy(s.begin(), s.end(), b.begin());
  return id::User(b);
}

// Computes the code that a sender holding this base key would attach for this salt. The salt goes
// in raw, not hashed, and each call uses a fresh hash object so nothing carries over between
// codes.
std::string Kmac(const std::string& salt, const cyclic::Int& base) {
  auto h = hash::NewCMixHash();
  auto k = cmix::GenerateKMAC(graphs::FieldBytes(salt), base, **h);
  return std::string(k.begin(), k.end());
}

::mixmessages::Slot Message(const std::string& sender, const std::string& salt, std::vector<std::string> kmacs) {
  ::mixmessages::Slot s;
  s.set_senderid(sender);
  s.set_salt(salt);
  // Payloads A and B differ, and both are small group members, so the product expected for A can
  // be built from 5 alone.
  s.set_payloada(Field(Num(5)));
  s.set_payloadb(Field(Num(7)));
  for (auto& k : kmacs) s.add_kmacs(k);
  return s;
}

class RealtimeDecryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph = InitDecryptGraph(graphtest::Generator(4));
    buf = graphtest::BuildAndLink(*graph, 4, nullptr, &registry);
    // A cast to a reference throws on the wrong stream type, so setup stops here instead of
    // leaving a null pointer for the tests.
    stream = &dynamic_cast<KeygenDecryptStream&>(*graph->GetStream());
    auto u = registry.NewUser(Grp());
    u->ID = UserOf(sender);
    Grp().Random(u->BaseKey);
    u->IsRegistered = true;
    // The copy has to be taken before u is moved into the registry below; the tests need the same
    // base key to compute codes and expected keys.
    base = u->BaseKey.DeepCopy();
    registry.UpsertUser(std::move(u));
  }

  // Recomputes a slot's key apart from the graph. The first key comes from the salt itself, the
  // second from the hash of the salt; both use the same base key.
  cyclic::Int Derived(const std::string& salt, bool second) {
    std::vector<std::uint8_t> s(salt.begin(), salt.end());
    if (second) {
      auto h = hash::NewCMixHash();
      (*h)->Write(s);
      s = (*h)->Sum();
    }
    cyclic::Int k = Num(1);
    cmix::NodeKeyGen(Grp(), s, base, k);
    return k;
  }

  globals::UserMap registry;
  std::shared_ptr<services::Graph> graph;
  std::shared_ptr<round::Buffer> buf;
  KeygenDecryptStream* stream = nullptr;
  const std::string sender = Bytes32('\x11');
  cyclic::Int base;
};

TEST_F(RealtimeDecryptTest, InputChecksEveryFieldBeforeStoringAny) {
  const std::vector<std::uint8_t> pb = Grp().GetPBytes();
  struct Case {
    const char* name;
    std::uint32_t index;
    ::mixmessages::Slot slot;
    const Error* want;
  };
  std::vector<Case> cases;
  // Index 4 is one past the last of the four slots, 0 to 3.
  cases.push_back({"beyond the expanded batch", 4, Message(sender, Bytes32('s'), {}), &services::ErrIntOutsideBatch});
  auto outside = Message(Bytes32('\x01'), Bytes32('s'), {});
  // The prime itself is the smallest value above the group's range. Payload A stays a valid 5 in
  // this case, so storing it before payload B is checked would show up below.
  outside.set_payloadb(std::string(pb.begin(), pb.end()));
  cases.push_back({"payload B is p", 0, outside, &services::ErrIntOutsideGroup});
  cases.push_back({"31-byte sender", 1, Message(std::string(31, '\x01'), Bytes32('s'), {}), &globals::ErrUserIDTooShort});
  cases.push_back({"33-byte salt", 2, Message(Bytes32('\x01'), std::string(33, 's'), {}),
                   &globals::ErrSaltIncorrectLength});
  for (const Case& c : cases) {
    auto st = stream->Input(c.index, c.slot);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Text();
    // The case with index 4 has no slot to look at afterwards.
    if (c.index < 4) {
      // A fresh buffer holds 1 here, so a 1 after the failed call means the 5 was not written.
      EXPECT_EQ(stream->EcrPayloadA.Get(c.index).Cmp(Num(1)), 0) << c.name << ": nothing stored";
      EXPECT_TRUE(stream->Salts[c.index].empty()) << c.name;
      EXPECT_EQ(stream->Users[c.index], id::User()) << c.name;
    }
  }
  EXPECT_EQ(globals::ErrSaltIncorrectLength.Text(), "salt of incorrect length, must be 256 bits");
  EXPECT_EQ(globals::ErrUserIDTooShort.Text(), "User id length too short");
}

// Slot 0: a matching first code; 1: unknown sender; 2: a wrong first code;
// 3: matching again, right after the failures in the same chunk.
TEST_F(RealtimeDecryptTest, KeysOnlyVerifiedSendersAndConsumesOneCodePerNode) {
  const std::string salt = Bytes32('a');
  const std::string good = Kmac(salt, base);
  std::string wrong = good;
  // Flips one bit and keeps the length, so the code can fail only by its content.
  wrong[5] = static_cast<char>(wrong[5] ^ 0x40);
  // Input accepts all four slots: an unknown sender or a wrong code is not an input error, and
  // only shows in the keys after the run.
  ASSERT_TRUE(stream->Input(0, Message(sender, salt, {good, "c2", "c3"})));
  ASSERT_TRUE(stream->Input(1, Message(Bytes32('\x22'), salt, {good, "c2"})));
  ASSERT_TRUE(stream->Input(2, Message(sender, salt, {wrong, "c2", "c3"})));
  ASSERT_TRUE(stream->Input(3, Message(sender, salt, {good})));
  graphtest::RunAll(*graph);

  const cyclic::Int a = Derived(salt, false), b = Derived(salt, true);
  EXPECT_NE(a.Cmp(b), 0) << "the second key uses the hashed salt";
  // Slots 0 and 3 share sender and salt, so they must get the same keys. Slot 3 also shows that
  // the failures in slots 1 and 2 leave no state behind.
  for (std::uint32_t i : {0u, 3u}) {
    EXPECT_EQ(stream->KeysPayloadA.Get(i).Cmp(a), 0) << i;
    EXPECT_EQ(stream->KeysPayloadB.Get(i).Cmp(b), 0) << i;
  }
  for (std::uint32_t i : {1u, 2u}) {
    // A key of 1 leaves the payload unchanged when multiplied in.
    EXPECT_EQ(stream->KeysPayloadA.Get(i).Cmp(Num(1)), 0) << i;
    EXPECT_EQ(stream->KeysPayloadB.Get(i).Cmp(Num(1)), 0) << i;
  }
  auto codes = [&](std::uint32_t i) {
    auto o = stream->Output(i);
    return std::vector<std::string>(o.kmacs().begin(), o.kmacs().end());
  };
  EXPECT_EQ(codes(0), (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(codes(1), (std::vector<std::string>{good, "c2"})) << "unknown sender: list untouched";
  // For a known sender the first code is removed even when it does not match.
  EXPECT_EQ(codes(2), (std::vector<std::string>{"c2", "c3"}));
  EXPECT_TRUE(codes(3).empty());

  // Payload = payload * key * R (R is 1 in a fresh buffer).
  cyclic::Int want = Num(5);
  // Builds 5 * a in the group, the value payload A of slot 0 must have after the run.
  Grp().Mul(want, a, want);
  EXPECT_EQ(stream->Output(0).payloada(), Field(want));
  EXPECT_EQ(stream->Output(1).payloada(), Field(Num(5)));
  EXPECT_EQ(stream->Output(0).senderid(), sender);
  EXPECT_EQ(stream->Output(0).salt(), salt);
}

TEST_F(RealtimeDecryptTest, UnregisteredSenderOrNoCodeGivesKeysOne) {
  auto u = registry.NewUser(Grp());
  u->ID = UserOf(Bytes32('\x33'));
  Grp().Random(u->BaseKey);
  const std::string salt = Bytes32('b');
  // The code is valid for this user's key, so only the missing registration can be what keeps the
  // key at 1.
  const std::string code = Kmac(salt, u->BaseKey);
  registry.UpsertUser(std::move(u));  // not registered
  ASSERT_TRUE(stream->Input(0, Message(Bytes32('\x33'), salt, {code})));
  ASSERT_TRUE(stream->Input(1, Message(sender, salt, {})));
  graphtest::RunAll(*graph);
  EXPECT_EQ(stream->KeysPayloadA.Get(0).Cmp(Num(1)), 0);
  EXPECT_EQ(stream->KeysPayloadA.Get(1).Cmp(Num(1)), 0);
  EXPECT_EQ(stream->Output(0).kmacs_size(), 1) << "the list is not shortened";
}

TEST(RealtimePermuteTest, MultipliesBySAndVAndPermutes) {
  auto g = InitPermuteGraph(graphtest::Generator(1));
  g->Build(2);
  auto buf = round::NewBuffer(Grp(), 2, 2);
  // Input slot 0 comes out at 1 and input slot 1 at 0.
  buf->Permutations = {1, 0};
  for (std::uint32_t i = 0; i < 2; ++i) {
    // The products expected below depend on SetUint64 writing through to the buffer: S becomes 10
    // and 11, V becomes 20 and 21.
    cyclic::Int s = buf->S.Get(i), v = buf->V.Get(i);
    Grp().SetUint64(s, 10 + i);
    Grp().SetUint64(v, 20 + i);
  }
  g->Link(Grp(), buf.get(), static_cast<globals::UserRegistry*>(nullptr),
          static_cast<fastRNG::StreamGenerator*>(nullptr), static_cast<gpumaths::StreamPool*>(nullptr));
  EXPECT_EQ(g->GetGenerator().GetOutputThreshold(), 1.0f);
  auto& ps = dynamic_cast<PermuteStream&>(*g->GetStream());
  for (std::uint32_t i = 0; i < 2; ++i) {
    ::mixmessages::Slot s;
    s.set_payloada(Field(Num(3 + i)));
    s.set_payloadb(Field(Num(5 + i)));
    s.set_senderid("not carried");
    ASSERT_TRUE(ps.Input(i, s));
  }
  ::mixmessages::Slot bad;
  bad.set_payloada(Field(Num(3)));
  // This call reuses slot 0, which already holds 3 and 5. The 5 * 20 expected below shows that the
  // failed call did not replace the stored second payload.
  EXPECT_TRUE(ps.Input(0, bad).error().Is(services::ErrIntOutsideGroup)) << "empty second payload";
  EXPECT_TRUE(ps.Input(2, ps.Output(0)).error().Is(services::ErrIntOutsideBatch));
  graphtest::RunAll(*g);
  ::mixmessages::Slot o1 = ps.Output(1);
  // Output 1 carries input slot 0: 3 * 10 = 30 and 5 * 20 = 100. Output 0 carries input slot 1: 4
  // * 11 = 44.
  EXPECT_EQ(o1.payloada(), Field(Num(3 * 10)));
  EXPECT_EQ(o1.payloadb(), Field(Num(5 * 20)));
  EXPECT_TRUE(o1.senderid().empty());
  EXPECT_EQ(ps.Output(0).payloada(), Field(Num(4 * 11)));
}

TEST(IdentifyTest, MultipliesThePermutedSlotsByThePrecomputationAtFullWidth) {
  auto buf = round::NewBuffer(Grp(), 3, 4);
  // Only three of the four slots are filled; the spare slot 3 maps to itself, so the real slots
  // permute among 0 to 2.
  buf->Permutations = {2, 0, 1, 3};
  for (std::uint32_t i = 0; i < 4; ++i) {
    cyclic::Int s = buf->S.Get(i), pa = buf->PayloadAPrecomputation.Get(i);
    Grp().SetUint64(s, 2);
    Grp().SetUint64(pa, 100 + i);
  }
  auto g = InitIdentifyGraph(graphtest::Generator(4));
  graphtest::BuildAndLink(*g, 3, nullptr, nullptr, false, buf);
  EXPECT_EQ(g->GetModuleByName("Identify").at(0)->StartThreshold, 1.0f);
  auto& is = dynamic_cast<IdentifyStream&>(*g->GetStream());
  for (std::uint32_t i = 0; i < 3; ++i) {
    ::mixmessages::Slot s;
    s.set_payloada(Field(Num(1 + i)));
    s.set_payloadb(Field(Num(1)));
    ASSERT_TRUE(is.Input(i, s));
  }
  graphtest::RunAll(*g);
  for (std::uint32_t j = 0; j < 3; ++j) {
    const std::uint32_t out = buf->Permutations[j];
    ::mixmessages::Slot o = is.Output(out);
    ASSERT_EQ(o.payloada().size(), 256u) << "left-padded to the prime's width";
    // The precomputation is picked by output position. Input 0 goes to 2 and gives 1 * 2 * 102 =
    // 204, input 1 goes to 0 and gives 2 * 2 * 100 = 400, input 2 goes to 1 and gives 3 * 2 * 101
    // = 606.
    const auto want = Num((1 + j) * 2 * (100 + out)).LeftpadBytes(256);
    EXPECT_EQ(o.payloada(), std::string(want.begin(), want.end())) << "input slot " << j;
    EXPECT_EQ(o.payloada()[0], '\0');
  }
}

TEST(KeygenAdapterTest, WrongStreamIsATypeAssert) {
  PermuteStream other;
  // The mismatch must come back as an error value; an exception from a failed cast would end the
  // test here.
  auto st = graphs::Keygen.Adapt(other, graphs::Keygen.Cryptop, services::Chunk(0, 0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(services::ErrTypeAssert));
}

}  // namespace
}  // namespace corvane::realtime
