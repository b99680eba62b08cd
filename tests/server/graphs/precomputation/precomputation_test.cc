/*
 * Runs the precomputation graphs on small batches with known inputs and compares their output with
 * values worked out directly in the group. A typical test builds a graph, links it to a round
 * buffer, feeds slots through Input, runs the graph and reads Output. The round buffer is the
 * shared state: it holds Z, the keys, the exponents and the permutation. Permute and strip meet in
 * it, since linking permute on the last node leaves key references there for strip. Refusals are
 * checked by calling Input or a module's Adapt directly.
 */
#include <gtest/gtest.h>

#include <set>

#include "crypto/cryptops/cryptops.h"
#include "gpumaths/gpumaths.h"
#include "server/graphs/graph_helpers.h"
#include "server/graphs/permute.h"
#include "server/graphs/precomputation/decrypt.h"
#include "server/graphs/precomputation/generate.h"
#include "server/graphs/precomputation/permute.h"
#include "server/graphs/precomputation/reveal.h"
#include "server/graphs/precomputation/share.h"
#include "server/graphs/precomputation/strip.h"
#include "server/services/errors.h"

namespace corvane::precomputation {
namespace {

using graphtest::Field;
using graphtest::Grp;

cyclic::Int Num(std::uint64_t v) { return Grp().NewIntFromUInt(v); }

::mixmessages::Slot FourFields(const std::string& ka, const std::string& ca, const std::string& kb,
                               const std::string& cb) {
  ::mixmessages::Slot s;
  s.set_encryptedpayloadakeys(ka);
  s.set_partialpayloadacyphertext(ca);
  s.set_encryptedpayloadbkeys(kb);
  s.set_partialpayloadbcyphertext(cb);
  return s;
}

TEST(GenerateGraphTest, FillsEveryExpandedSlotAndOutputsEmptySlots) {
  auto rng = graphtest::Rng();
  auto g = InitGenerateGraph(graphtest::Generator(4));
  auto buf = graphtest::BuildAndLink(*g, 10, rng.get());
  // Work is done in whole chunks of 4, so a batch of 10 is rounded up to 12 slots.
  ASSERT_EQ(g->GetExpandedBatchSize(), 12u);
  auto& gs = dynamic_cast<GenerateStream&>(*g->GetStream());
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(gs.Input(i, ::mixmessages::Slot()));
  // The index limit is the expanded size, so 12 is the first index refused; 10 and 11 would be
  // padding.
  EXPECT_TRUE(gs.Input(12, ::mixmessages::Slot()).error().Is(services::ErrIntOutsideBatch));

  auto out = graphtest::RunAll(*g);
  std::uint32_t delivered = 0;
  for (auto c : out) delivered += c.Len();
  // The padding is computed but not delivered: the chunks handed out add up to the 10 real slots.
  EXPECT_EQ(delivered, 10u);
  EXPECT_EQ(gs.Output(3).ByteSizeLong(), 0u);

  std::set<std::string> seen;
  for (const cyclic::IntBuffer* keys : {&buf->R, &buf->S, &buf->U, &buf->V}) {
    // The loop runs to 12, not 10, because the padding slots must get keys too.
    for (std::uint32_t i = 0; i < 12; ++i) {
      EXPECT_NE(keys->Get(i).Cmp(Num(1)), 0) << "slot " << i;
      seen.insert(Field(keys->Get(i)));
    }
  }
  // Four key buffers of 12 slots give 48 values; one repeated key, within a buffer or across two,
  // would make the set smaller.
  EXPECT_EQ(seen.size(), 48u) << "every key is drawn afresh";
  for (const cyclic::IntBuffer* exps : {&buf->Y_R, &buf->Y_S, &buf->Y_U, &buf->Y_V}) {
    for (std::uint32_t i = 0; i < 12; ++i) {
      EXPECT_NE(exps->Get(i).Cmp(Num(1)), 0);
      // The exponents are kept short, at most 256 bits, though the group itself is far larger.
      EXPECT_LE(exps->Get(i).BitLen(), 256);
    }
  }
}

TEST(ShareGraphTest, RaisesTheIncomingKeyToZAndRejectsKeysOutsideTheGroup) {
  auto g = InitShareGraph(services::NewGraphGenerator(1, {}, 1, 1, 0.0f));
  g->Build(1000);
  // The share graph works on one value for the whole round, so its batch stays 1 even when Build
  // is given 1000.
  EXPECT_EQ(g->GetBatchSize(), 1u);
  auto buf = round::NewBuffer(Grp(), 1000, 1000);
  Grp().SetUint64(buf->Z, 12345);
  g->Link(Grp(), buf.get(), static_cast<globals::UserRegistry*>(nullptr),
          static_cast<fastRNG::StreamGenerator*>(nullptr), static_cast<gpumaths::StreamPool*>(nullptr));
  auto& ss = dynamic_cast<ShareStream&>(*g->GetStream());

  const std::vector<std::uint8_t> p = Grp().GetPBytes();
  // These are the two edges of the valid range: the empty string carries no number, and p is the
  // smallest value too large for the group.
  for (const std::string& bad : {std::string(), std::string(p.begin(), p.end())}) {
    ::mixmessages::Slot s;
    s.set_partialroundpubliccypherkey(bad);
    EXPECT_TRUE(ss.Input(0, s).error().Is(services::ErrIntOutsideGroup));
    // The stream starts with key 1, and a refused input must leave that value in place.
    EXPECT_EQ(ss.PartialPublicCypherKey.Cmp(Num(1)), 0) << "key unchanged";
  }

  ::mixmessages::Slot s;
  s.set_partialroundpubliccypherkey(Field(Grp().GetGCyclic()));
  ASSERT_TRUE(ss.Input(0, s));
  auto out = graphtest::RunAll(*g);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], services::Chunk(0, 1));
  cyclic::Int want = Num(1);
  // The key given was g itself, so the expected share g^Z can come from ExpG, here with Z = 12345.
  Grp().ExpG(buf->Z, want);
  ::mixmessages::Slot o = ss.Output(0);
  EXPECT_EQ(o.index(), 0u);
  EXPECT_EQ(o.partialroundpubliccypherkey(), Field(want));
}

// On the round's first node g^Z is computed while the nodes generate; the
// share step takes it when the key it is given is g, and computes key^Z
// itself otherwise. The result is the same either way.
TEST(ShareGraphTest, APowerOfGComputedAheadIsTakenOnlyForG) {
  for (bool givenG : {true, false}) {
    SCOPED_TRACE(givenG ? "key g" : "key 3");
    auto g = InitShareGraph(services::NewGraphGenerator(1, {}, 1, 1, 0.0f));
    g->Build(10);
    auto buf = round::NewBuffer(Grp(), 10, 10);
    buf->InitCryptoFields(Grp());  // a full-size Z
    // Z must already be set here, because the power computed ahead is g^Z for the Z held at this
    // moment.
    buf->StartPowerOfG(Grp());
    g->Link(Grp(), buf.get(), static_cast<globals::UserRegistry*>(nullptr),
            static_cast<fastRNG::StreamGenerator*>(nullptr), static_cast<gpumaths::StreamPool*>(nullptr));
    auto& ss = dynamic_cast<ShareStream&>(*g->GetStream());
    const cyclic::Int key = givenG ? Grp().GetGCyclic().DeepCopy() : Num(3);
    ::mixmessages::Slot s;
    s.set_partialroundpubliccypherkey(Field(key));
    ASSERT_TRUE(ss.Input(0, s));
    ASSERT_EQ(graphtest::RunAll(*g).size(), 1u);
    cyclic::Int want = Num(1);
    // The expected value is worked out without the power computed ahead, so the same check serves
    // both keys.
    Grp().Exp(key, buf->Z, want);
    EXPECT_EQ(ss.Output(0).partialroundpubliccypherkey(), Field(want));
    // Taken once, and only for g.
    cyclic::Int left = Num(1);
    // Take succeeds only while the power is still there. With key g the share step has used it up,
    // so this second Take fails; with key 3 it is untouched and Take yields it.
    EXPECT_EQ(buf->ZPowerOfG.Take(Grp(), left), !givenG);
    if (!givenG) {
      cyclic::Int gz = Num(1);
      Grp().Exp(Grp().GetGCyclic(), buf->Z, gz);
      EXPECT_EQ(left.Cmp(gz), 0);
    }
    buf->Erase();
  }
}

TEST(ShareGraphDeathTest, NeedsAGeneratorOfInputSizeOne) {
  // The share graph has a single slot to work on, so a generator with input size 4 is refused by
  // ending the process as soon as the graph is made.
  EXPECT_DEATH(InitShareGraph(graphtest::Generator(4)),
               "Share must have an input size of one, cannot generate off generator which requires larger");
}

// Decrypt then permute on one node with known keys and exponents: every
// output slot must hold R*S*g^(yr+ys) and K^(yr+ys), slot j at position
// Permutations[j].
TEST(DecryptPermuteTest, FoldsKeysUnderTheRoundKeyAndPermutesByReference) {
  const cyclic::Group& G = Grp();
  auto dg = InitDecryptGraph(graphtest::Generator(1, 2));
  auto pg = InitPermuteGraph(graphtest::Generator(1, 2));
  dg->Build(3);
  pg->Build(3);
  auto buf = round::NewBuffer(G, 3, 3);
  buf->InitLastNode();
  // The permutation must be in place before permute is linked, because linking lays out the
  // references to the permuted keys by it.
  buf->Permutations = {2, 0, 1};
  for (std::uint32_t i = 0; i < 3; ++i) {
    for (cyclic::IntBuffer* b : {&buf->R, &buf->S, &buf->U, &buf->V}) {
      // Get returns a handle onto the buffer's own storage, so setting e changes the slot in the
      // buffer.
      cyclic::Int e = b->Get(i);
      G.SetUint64(e, 3 + i);
    }
    for (cyclic::IntBuffer* b : {&buf->Y_R, &buf->Y_S, &buf->Y_U, &buf->Y_V}) {
      cyclic::Int e = b->Get(i);
      G.SetUint64(e, 5 + i);
    }
  }
  auto link = [&](services::Graph& g) {
    g.Link(G, buf.get(), static_cast<globals::UserRegistry*>(nullptr),
           static_cast<fastRNG::StreamGenerator*>(nullptr), static_cast<gpumaths::StreamPool*>(nullptr));
  };
  link(*dg);
  link(*pg);
  // The round key arrives after linking; the adapters must see it.
  G.SetUint64(buf->CypherPublicKey, 7);

  auto& ds = dynamic_cast<DecryptStream&>(*dg->GetStream());
  // One is the neutral element: with every incoming field at 1, the output holds nothing but what
  // this node folds in.
  const std::string one(1, '\x01');
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(ds.Input(i, FourFields(one, one, one, one)));
  graphtest::RunAll(*dg);
  auto& ps = dynamic_cast<PermuteStream&>(*pg->GetStream());
  // Permute takes decrypt's output as its input, so the decrypt graph must have finished before
  // this loop reads it.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(ps.Input(i, ds.Output(i)));
  graphtest::RunAll(*pg);

  for (std::uint32_t j = 0; j < 3; ++j) {
    const std::uint64_t k = 3 + j, y = 5 + j;
    // R and S both hold k and both exponents are y, so the key part is k*k*g^(2y) and the cypher
    // is 7^(2y). For j = 0, k = 3 and y = 5 give 9*g^10 and 7^10, expected at position 2. U and V
    // hold the same numbers, so payload B must match payload A.
    cyclic::Int keys = Num(k * k), gy = Num(1), cypher = Num(1), twoY = Num(2 * y);
    G.ExpG(twoY, gy);
    G.Mul(keys, gy, keys);
    G.Exp(Num(7), twoY, cypher);
    ::mixmessages::Slot o = ps.Output(buf->Permutations[j]);
    EXPECT_EQ(o.encryptedpayloadakeys(), Field(keys)) << "input slot " << j;
    EXPECT_EQ(o.encryptedpayloadbkeys(), Field(keys));
    EXPECT_EQ(o.partialpayloadacyphertext(), Field(cypher));
    EXPECT_EQ(o.partialpayloadbcyphertext(), Field(cypher));
    // The last node's buffer keeps references to the permuted keys.
    EXPECT_EQ(buf->PermutedPayloadAKeys[buf->Permutations[j]].Cmp(keys), 0);
  }
}

TEST(PermuteStreamTest, KeepsKeyReferencesOnlyOnTheLastNode) {
  for (bool last : {false, true}) {
    auto g = InitPermuteGraph(graphtest::Generator(4));
    auto buf = graphtest::BuildAndLink(*g, 10, nullptr, nullptr, last);
    auto& ps = dynamic_cast<PermuteStream&>(*g->GetStream());
    if (!last) {
      // Only the last node needs the permuted keys again, for strip; elsewhere the lists stay
      // empty.
      EXPECT_TRUE(buf->PermutedPayloadAKeys.empty());
      EXPECT_TRUE(buf->PermutedPayloadBKeys.empty());
      continue;
    }
    ASSERT_EQ(buf->PermutedPayloadAKeys.size(), 12u);
    cyclic::Int k = ps.KeysPayloadA.Get(4);
    // No graph is run here: the 99 written to the stream's slot 4 must show up at position
    // Permutations[4] at once, which proves the buffer holds references and not copies.
    Grp().SetUint64(k, 99);
    EXPECT_EQ(buf->PermutedPayloadAKeys[buf->Permutations[4]].Cmp(Num(99)), 0);
    // The stream writes through a pointer to the buffer's own list, so there is no second list to
    // keep in step.
    EXPECT_EQ(ps.KeysPayloadAPermuted, &buf->PermutedPayloadAKeys);
  }
}

TEST(PermuteGraphTest, HoldsItsOutputUntilTheWholeBatchIsDone) {
  auto g = InitPermuteGraph(graphtest::Generator(4));
  // A permutation can send any input slot to any output position, so a range of output positions
  // is sure to be complete only when the whole batch is. A threshold of 1.0 makes the output wait
  // for that.
  EXPECT_EQ(g->GetGenerator().GetOutputThreshold(), 1.0f);
  graphtest::BuildAndLink(*g, 10);
  EXPECT_EQ(g->GetOutputModule()->StartThreshold, 1.0f);
}

// Every four-field stream checks all fields before storing any.
TEST(FourFieldInputTest, RejectsAnyFieldOutsideTheGroupAndIndicesBeyondTheBatch) {
  const std::string ok = Field(Num(5));
  const std::vector<std::uint8_t> pb = Grp().GetPBytes();
  const std::string p(pb.begin(), pb.end());
  struct Case {
    std::string name;
    ::mixmessages::Slot slot;
    std::uint32_t index;
    const Error* want;
  };
  // Valid values run from 1 to p - 1, so an empty field, zero and p are all refused. The last case
  // has four good fields, which leaves the index as the only possible reason; 12 is the expanded
  // size of a batch of 10 in chunks of 4.
  const std::vector<Case> cases = {
      {"first key empty", FourFields("", ok, ok, ok), 0, &services::ErrIntOutsideGroup},
      {"second cypher is p", FourFields(ok, ok, ok, p), 1, &services::ErrIntOutsideGroup},
      {"zero byte", FourFields(ok, std::string(1, '\0'), ok, ok), 2, &services::ErrIntOutsideGroup},
      {"index at the expanded size", FourFields(ok, ok, ok, ok), 12, &services::ErrIntOutsideBatch},
  };
  for (bool permute : {false, true}) {
    auto g = permute ? InitPermuteGraph(graphtest::Generator(4)) : InitDecryptGraph(graphtest::Generator(4));
    graphtest::BuildAndLink(*g, 10);
    services::Stream& s = *g->GetStream();
    for (const Case& c : cases) {
      auto st = s.Input(c.index, c.slot);
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name;
      // Index 12 has no slot behind it, so there is nothing to read back.
      if (c.index < 12) {
        ::mixmessages::Slot out = s.Output(c.index);
        // Slots start at 1. In the second case the first three fields hold a valid 5 and only the
        // last is bad; storing field by field would leave that 5 here.
        EXPECT_EQ(out.encryptedpayloadakeys(), std::string(1, '\x01')) << c.name << ": nothing stored";
        EXPECT_EQ(out.partialpayloadacyphertext(), std::string(1, '\x01')) << c.name;
      }
    }
  }
}

TEST(RevealTest, TakesTheZthRootOfBothCyphers) {
  const cyclic::Group& G = Grp();
  cyclic::Int z = Num(1);
  // A unique Zth root exists only when Z is coprime to the group order, so Z comes from the
  // group's own search and not from a fixed number.
  G.FindSmallCoprimeInverse(z, 256);
  for (bool zIsOne : {true, false}) {
    auto g = InitRevealGraph(graphtest::Generator(4));
    auto buf = graphtest::BuildAndLink(*g, 4);
    if (zIsOne) {
      G.SetUint64(buf->Z, 1);
    } else {
      G.Set(buf->Z, z);
    }
    auto& rs = dynamic_cast<RevealStream&>(*g->GetStream());
    std::vector<cyclic::Int> plain;
    for (std::uint32_t i = 0; i < 4; ++i) {
      plain.push_back(Num(1000 + i));
      cyclic::Int c = Num(1);
      // The cypher is m^Z, so the graph must give m back: 1000^Z goes in for slot 0 and 1000 comes
      // out.
      G.Exp(plain.back(), buf->Z, c);
      ::mixmessages::Slot s;
      s.set_partialpayloadacyphertext(Field(zIsOne ? plain.back() : c));
      s.set_partialpayloadbcyphertext(Field(zIsOne ? plain.back() : c));
      s.set_encryptedpayloadakeys("ignored");
      ASSERT_TRUE(rs.Input(i, s));
    }
    graphtest::RunAll(*g);
    for (std::uint32_t i = 0; i < 4; ++i) {
      ::mixmessages::Slot o = rs.Output(i);
      EXPECT_EQ(o.partialpayloadacyphertext(), Field(plain[i]));
      EXPECT_EQ(o.partialpayloadbcyphertext(), Field(plain[i]));
      EXPECT_TRUE(o.encryptedpayloadakeys().empty()) << "only the cypher fields";
    }
  }
}

TEST(StripTest, OutputsTheRevealedCypherOverTheKeptKey) {
  const cyclic::Group& G = Grp();
  auto pg = InitPermuteGraph(graphtest::Generator(4));
  auto buf = graphtest::BuildAndLink(*pg, 4, nullptr, nullptr, true);
  auto sg = InitStripGraph(graphtest::Generator(4));
  // Strip is given the buffer that permute was linked to, since the keys it divides by are reached
  // through the references permute left there. The permute graph is linked but never run.
  graphtest::BuildAndLink(*sg, 4, nullptr, nullptr, true, buf);
  G.SetUint64(buf->Z, 1);
  auto& ps = dynamic_cast<PermuteStream&>(*pg->GetStream());
  auto& ss = dynamic_cast<StripStream&>(*sg->GetStream());
  EXPECT_EQ(sg->GetModuleByName("StripInverse").at(0)->NumThreads, 5);

  // Kept encrypted keys E = 11 + i (written where the permute phase keeps
  // them), revealed cyphers C = 3.
  for (std::uint32_t i = 0; i < 4; ++i) {
    cyclic::Int ka = ps.KeysPayloadA.Get(i), kb = ps.KeysPayloadB.Get(i);
    G.SetUint64(ka, 11 + i);
    G.SetUint64(kb, 11 + i);
  }
  ::mixmessages::Slot bad;
  // Only the second cypher is set, so a check that looked at just one of the fields could miss the
  // empty first one.
  bad.set_partialpayloadbcyphertext(Field(Num(3)));
  EXPECT_TRUE(ss.Input(0, bad).error().Is(services::ErrIntOutsideGroup)) << "empty first cypher";
  for (std::uint32_t i = 0; i < 4; ++i) {
    ::mixmessages::Slot s;
    s.set_partialpayloadacyphertext(Field(Num(3)));
    s.set_partialpayloadbcyphertext(Field(Num(3)));
    ASSERT_TRUE(ss.Input(i, s));
  }
  graphtest::RunAll(*sg);
  for (std::uint32_t j = 0; j < 4; ++j) {
    // A key written at stream slot j is seen by strip at position Permutations[j], so its result
    // belongs there and not at j.
    const std::uint32_t out = buf->Permutations[j];
    cyclic::Int want = Num(1);
    // The result is C / E in the group, that is 3 times the inverse of 11 + j; for j = 0 it is 3 *
    // 11^-1 mod p.
    G.Inverse(Num(11 + j), want);
    G.Mul(want, Num(3), want);
    ::mixmessages::Slot o = ss.Output(out);
    EXPECT_EQ(o.encryptedpayloadakeys(), Field(want));
    EXPECT_EQ(o.encryptedpayloadbkeys(), Field(want));
    EXPECT_TRUE(o.partialpayloadacyphertext().empty()) << "only the key fields";
    // The result also stays in the round buffer, at the same permuted position as in the output.
    EXPECT_EQ(buf->PayloadAPrecomputation.Get(out).Cmp(want), 0);
  }
}

// The accelerator variants: their modules get the chunk input size and
// their adapters hand over the refusal of this build.
TEST(AcceleratorGraphTest, ChunkAdaptersReturnTheRefusal) {
  struct Case {
    std::shared_ptr<services::Graph> (*init)(const services::GraphGenerator&);
    const char* name;
    const services::Module* module;
  };
  const Case cases[] = {
      {InitDecryptGPUGraph, "PrecompDecryptGPU", &DecryptElgamalChunk},
      {InitPermuteGPUGraph, "PrecompPermuteGPU", &PermuteElgamalChunk},
      {InitRevealGPUGraph, "PrecompRevealGPU", &RevealRootCoprimeGPU},
      {InitStripGPUGraph, "PrecompStripGPU", &PrecompStripGPU},
  };
  for (const Case& c : cases) {
    auto g = c.init(graphtest::Generator(3));
    EXPECT_EQ(g->GetName(), c.name);
    // The streams point into the round buffer: keep it alive while they run.
    auto buf = graphtest::BuildAndLink(*g, 10, nullptr, nullptr, true);
    auto mods = g->GetModuleByName(c.module->Name);
    ASSERT_EQ(mods.size(), 1u) << c.name;
    // The chunk size belongs to the module and replaces the generator's input size of 3.
    EXPECT_EQ(mods[0]->InputSize, 129u) << c.name;
    EXPECT_EQ(mods[0]->NumThreads, 2);
    // The adapter is called by hand, without running the graph, so the refusal comes back as a
    // status that can be looked at.
    auto st = mods[0]->Adapt(*g->GetStream(), mods[0]->Cryptop, services::Chunk(0, 129));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(gpumaths::ErrStubbed)) << c.name;
  }
}

TEST(AdapterTest, WrongStreamOrCryptopIsATypeAssert) {
  auto dg = InitDecryptGraph(graphtest::Generator(4));
  graphtest::BuildAndLink(*dg, 4);
  // This stream is never linked and has no storage, so an adapter must check the type before it
  // touches a slot.
  GenerateStream other;
  const services::Module* defs[] = {&Generate, &Share, &DecryptElgamal, &PermuteElgamal, &RevealRootCoprime,
                                    &StripInverse, &StripMul2};
  for (const services::Module* m : defs) {
    // Generate would accept a GenerateStream, so it gets the decrypt stream instead; for the other
    // modules the GenerateStream is the wrong one. The chunk is empty, so the error can only come
    // from the type check.
    auto st = m->Adapt(m == &Generate ? *dg->GetStream() : static_cast<services::Stream&>(other), m->Cryptop,
                       services::Chunk(0, 0));
    ASSERT_FALSE(st) << m->Name;
    EXPECT_TRUE(st.error().Is(services::ErrTypeAssert)) << m->Name;
  }
  // Here the stream is right and only the cryptop is wrong, which shows that the two are checked
  // separately.
  auto st = DecryptElgamal.Adapt(*dg->GetStream(), &cryptops::Mul2, services::Chunk(0, 0));
  EXPECT_TRUE(st.error().Is(services::ErrTypeAssert)) << "wrong cryptop";
}

}  // namespace
}  // namespace corvane::precomputation
