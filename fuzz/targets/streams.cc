// Peer slots fed into every stream kind's Input, as the receiving endpoints
// feed them.
//
// The streams of every phase are linked once to round buffers of a 2048-bit
// group (a batch of 4; the last node's streams to a buffer of their own).
// Each input picks a stream kind and an index (also past the batch), and
// builds the slot's fields: bytes of a length from the input, or values at
// the edges (the prime, the prime minus or plus one, zero bytes, 31, 32 and
// 33 bytes). Properties: a refused slot changes nothing any Output shows;
// the error is the one the first failing check names (index, then the
// element fields, then sender and salt lengths); an accepted slot's element
// fields come out as the values that went in, and every element any Output
// shows lies below the prime.
#include <any>
#include <memory>
#include <string>
#include <vector>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/fastrng/fastrng.h"
#include "fuzz.h"
#include "gpumaths/gpumaths.h"
#include "mixmessages.pb.h"
#include "server/globals/user.h"
#include "server/graphs/precomputation/decrypt.h"
#include "server/graphs/precomputation/generate.h"
#include "server/graphs/precomputation/permute.h"
#include "server/graphs/precomputation/reveal.h"
#include "server/graphs/precomputation/share.h"
#include "server/graphs/precomputation/strip.h"
#include "server/graphs/realtime/decrypt.h"
#include "server/graphs/realtime/identify.h"
#include "server/graphs/realtime/permute.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace {

using corvane::fuzz::Check;
namespace cyclic = corvane::cyclic;
namespace services = corvane::services;
namespace pre = corvane::precomputation;
namespace rt = corvane::realtime;
using Slot = ::mixmessages::Slot;

// The slot index is drawn from 0 to 7 further down. For a kind whose expanded size stays at 4,
// indexes 0 to 3 fall inside the batch and 4 to 7 must be refused.
constexpr std::uint32_t kBatch = 4;

// These values index World::graphs and World::sizes, so their order must match the list of Init
// calls in the World constructor. A new kind goes before NumKinds, in the same place in both
// lists, and needs its own rules in the checks below.
enum Kind { Generate, Share, PreDecrypt, PrePermute, Reveal, Strip, RtDecrypt, RtPermute, Identify, NumKinds };

// Link receives raw pointers to the buffers, the registry and the generator held here, so a World
// must stay at one address and outlive its streams.
struct World {
  cyclic::Group grp = cyclic::Modp2048();
  std::unique_ptr<corvane::fastRNG::StreamGenerator> rng =
      corvane::fastRNG::NewStreamGenerator(10000, 1, corvane::csprng::NewSystemRNG);
  corvane::globals::UserMap registry;
  std::shared_ptr<corvane::round::Buffer> buf, lastBuf;
  std::vector<std::shared_ptr<services::Graph>> graphs;
  // One entry for each kind, in enum order. The extra permute graph at the end of graphs has none.
  std::vector<std::uint32_t> sizes;
  std::string prime;

  World() {
    auto gen = services::NewGraphGenerator(
        4, [](const std::string&, const std::string&, const corvane::Error&) {}, 1, 4, 0.0f);
    auto shareGen = services::NewGraphGenerator(
        1, [](const std::string&, const std::string&, const corvane::Error&) {}, 1, 1, 0.0f);
    // Listed in the order of Kind. Share comes from a generator of its own, and its result is
    // later read from slot 0.
    graphs = {pre::InitGenerateGraph(gen), pre::InitShareGraph(shareGen), pre::InitDecryptGraph(gen),
              pre::InitPermuteGraph(gen),  pre::InitRevealGraph(gen),     pre::InitStripGraph(gen),
              rt::InitDecryptGraph(gen),   rt::InitPermuteGraph(gen),     rt::InitIdentifyGraph(gen)};
    for (auto& g : graphs) g->Build(kBatch);
    buf = corvane::round::NewBuffer(grp, kBatch, graphs[Generate]->GetExpandedBatchSize());
    buf->InitCryptoFields(grp);
    lastBuf = corvane::round::NewBuffer(grp, kBatch, graphs[Generate]->GetExpandedBatchSize());
    lastBuf->InitCryptoFields(grp);
    lastBuf->InitLastNode();
    // The cast gives the null pointer the StreamPool* type, which a bare nullptr would not have.
    auto* pool = static_cast<corvane::gpumaths::StreamPool*>(nullptr);
    // The last node's permuted key lists view its permute stream's buffers.
    auto lastPermute = pre::InitPermuteGraph(gen);
    lastPermute->Build(kBatch);
    // Linked before the loop, so that lastBuf already has its permuted key lists when Strip and
    // Identify are linked to it.
    lastPermute->Link(grp, lastBuf.get(), static_cast<corvane::globals::UserRegistry*>(&registry), rng.get(), pool);
    for (int k = 0; k < NumKinds; ++k) {
      const bool last = k == Strip || k == Identify;
      graphs[k]->Link(grp, (last ? lastBuf : buf).get(), static_cast<corvane::globals::UserRegistry*>(&registry),
                      rng.get(), pool);
      sizes.push_back(graphs[k]->GetExpandedBatchSize());
    }
    // No kind selects this entry. It holds the graph for as long as the World lives, because
    // lastBuf keeps views into its stream's buffers.
    graphs.push_back(lastPermute);
    prime = corvane::graphs::ToField(grp.GetPBytes());
  }
};

// Inputs share this one World, so whatever an accepted slot wrote is still in the streams when the
// next input runs.
World& world() {
  static World* w = new World();  // lives for the whole run
  return *w;
}

// A first byte below 200 is itself the length asked for. The values 200 to 255 select an edge case
// by remainder: 200 % 12 is 8 and asks for 32 bytes, 204 % 12 is 0 and asks for 256. That range
// covers all twelve remainders.
std::string field(corvane::fuzz::Input& in) {
  const std::string& p = world().prime;
  const std::uint8_t b = in.Byte();
  if (b < 200) return in.Bytes(b);
  switch (b % 12) {
    case 0: return in.Bytes(256);
    // The extra zero in front of 256 bytes makes the field longer than the prime, so it must be
    // refused even when its value is small.
    case 1: return std::string(1, '\0') + in.Bytes(256);
    case 2: return p;
    case 3: {
      std::string q = p;
      // The prime is odd, so its last byte is not zero and the subtraction needs no borrow. The
      // result is the largest value a field may hold.
      q.back() = static_cast<char>(q.back() - 1);
      return q;
    }
    case 4: {
      std::string q = p;
      q.back() = static_cast<char>(q.back() + 1);
      return q;
    }
    case 5: return std::string(1, '\0') + p;
    // Lengths 0 and 1 are refused by inGroup. Two or three zero bytes pass, since the rule singles
    // out just the one-byte zero, and they stand for the value zero.
    case 6: return std::string(in.Byte() % 4, '\0');
    case 7: return in.Bytes(31);
    case 8: return in.Bytes(32);
    case 9: return in.Bytes(33);
    case 10: return std::string(1, '\x01');
    default: return in.Bytes(300);
  }
}

// The value of big-endian bytes, without leading zeros.
std::string minimal(const std::string& b) {
  // Nothing is found both for an empty string and for one of zeros alone, so both become empty: 00
  // 05 gives 05, and 00 00 gives the empty string.
  std::size_t nz = b.find_first_not_of('\0');
  return nz == std::string::npos ? std::string() : b.substr(nz);
}

// With leading zeros gone, a shorter value is smaller, and equal lengths compare byte by byte as
// unsigned values. This needs a prime without leading zeros. Unlike inGroup it accepts an empty
// field, which counts as zero.
bool below(const std::string& bytes, const std::string& p) {
  std::string v = minimal(bytes);
  return v.size() < p.size() || (v.size() == p.size() && v < p);
}

// The group's in-group rule for a field (csprng.InGroup): not empty, not
// the single byte 0, and below the prime.
bool inGroup(const std::string& f, const std::string& p) {
  if (f.empty() || f == std::string(1, '\0') || f.size() > p.size()) return false;
  // No zeros are stripped here: the raw length counts. A shorter field is below the prime whatever
  // it holds, and at equal length byte order is numeric order.
  return f.size() < p.size() || f < p;
}

// Serialized slots can be compared as plain strings, which is how a change in any slot is noticed,
// not just in the one addressed.
std::vector<std::string> outputs(services::Stream& s, std::uint32_t n) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(s.Output(i).SerializeAsString());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  (void)world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  corvane::fuzz::Input in(data, size);
  const int kind = in.Byte() % NumKinds;
  const std::uint32_t index = in.Byte() % 8;
  Slot slot;
  slot.set_index(index);
  // Every field is filled whatever the kind, so a stream also meets values in fields it should
  // ignore. The order of these reads decides what each input byte means; changing it gives saved
  // inputs another meaning.
  slot.set_encryptedpayloadakeys(field(in));
  slot.set_encryptedpayloadbkeys(field(in));
  slot.set_partialpayloadacyphertext(field(in));
  slot.set_partialpayloadbcyphertext(field(in));
  slot.set_partialroundpubliccypherkey(field(in));
  slot.set_senderid(field(in));
  slot.set_payloada(field(in));
  slot.set_payloadb(field(in));
  slot.set_salt(field(in));
  // Zero to three entries; only their number is compared afterwards.
  for (int k = in.Byte() % 4; k > 0; --k) slot.add_kmacs(in.Part(40));

  services::Stream& s = *w.graphs[kind]->GetStream();
  const std::uint32_t n = w.sizes[kind];
  // Taken before Input, because the slots may still hold values from earlier runs and cannot be
  // compared with a blank state.
  const auto before = outputs(s, n);
  auto st = s.Input(index, slot);

  // Which check must fail first.
  const std::string& p = w.prime;
  // Null means the slot must be accepted. Otherwise it points to the sentinel of the first check
  // that fails, so the order of the branches below is the order of checks expected from Input.
  const corvane::Error* want = nullptr;
  auto fields = [&](std::initializer_list<const std::string*> fs) {
    for (const std::string* f : fs) {
      if (!inGroup(*f, p)) return false;
    }
    return true;
  };
  // Share is exempt from the index check, so index 7 goes straight to its key check. Generate has
  // no field rule: with an index in range it must accept any slot.
  if (kind != Share && index >= n) {
    want = &services::ErrIntOutsideBatch;
  } else if (kind == Share) {
    if (!fields({&slot.partialroundpubliccypherkey()})) want = &services::ErrIntOutsideGroup;
  } else if (kind == PreDecrypt || kind == PrePermute) {
    if (!fields({&slot.encryptedpayloadakeys(), &slot.encryptedpayloadbkeys(), &slot.partialpayloadacyphertext(),
                 &slot.partialpayloadbcyphertext()})) {
      want = &services::ErrIntOutsideGroup;
    }
  } else if (kind == Reveal || kind == Strip) {
    if (!fields({&slot.partialpayloadacyphertext(), &slot.partialpayloadbcyphertext()})) {
      want = &services::ErrIntOutsideGroup;
    }
  } else if (kind == RtDecrypt || kind == RtPermute || kind == Identify) {
    if (!fields({&slot.payloada(), &slot.payloadb()})) {
      want = &services::ErrIntOutsideGroup;
    } else if (kind == RtDecrypt && slot.senderid().size() != 32) {
      // Any length other than 32 leads here, longer ones too. With good payloads, a 31-byte sender
      // and a 33-byte salt, this error wins over the salt's.
      want = &corvane::globals::ErrUserIDTooShort;
    } else if (kind == RtDecrypt && slot.salt().size() != 32) {
      want = &corvane::globals::ErrSaltIncorrectLength;
    }
  }

  if (want != nullptr) {
    Check(!st.has_value(), "a slot that fails a check was accepted");
    // Is searches the cause chain, so an error wrapped with context still matches its sentinel.
    Check(st.error().Is(*want), "the error is not the first failing check's");
    Check(outputs(s, n) == before, "a refused slot changed the stream");
    return 0;
  }
  Check(st.has_value(), "a slot that passes every check was refused");
  const auto after = outputs(s, n);
  for (const std::string& o : after) {
    Slot out;
    Check(out.ParseFromString(o), "an output slot decodes");
    for (const std::string* f : {&out.encryptedpayloadakeys(), &out.encryptedpayloadbkeys(),
                                 &out.partialpayloadacyphertext(), &out.partialpayloadbcyphertext(),
                                 &out.partialroundpubliccypherkey(), &out.payloada(), &out.payloadb()}) {
      // The looser test is needed because fields that a kind does not output are empty, which
      // inGroup would refuse.
      Check(below(*f, p), "an output shows an element not below the prime");
    }
  }
  Slot got;
  // For kinds other than Share the index is below n here, since larger ones returned above.
  got.ParseFromString(after[kind == Share ? 0 : index]);
  // Compares values, not encodings: 00 05 sent in and 05 read out are the same element.
  auto same = [](const std::string& a, const std::string& b) { return minimal(a) == minimal(b); };
  // Generate, PrePermute, Strip, RtPermute and Identify have no branch here; for them an accepted
  // slot is tested only by the bound check above.
  if (kind == PreDecrypt) {
    Check(same(got.encryptedpayloadakeys(), slot.encryptedpayloadakeys()) &&
              same(got.encryptedpayloadbkeys(), slot.encryptedpayloadbkeys()) &&
              same(got.partialpayloadacyphertext(), slot.partialpayloadacyphertext()) &&
              same(got.partialpayloadbcyphertext(), slot.partialpayloadbcyphertext()),
          "the decrypt stream does not carry the slot's fields");
  } else if (kind == Reveal) {
    Check(same(got.partialpayloadacyphertext(), slot.partialpayloadacyphertext()) &&
              same(got.partialpayloadbcyphertext(), slot.partialpayloadbcyphertext()),
          "the reveal stream does not carry the slot's fields");
  } else if (kind == Share) {
    Check(same(got.partialroundpubliccypherkey(), slot.partialroundpubliccypherkey()),
          "the share stream does not carry the key");
  } else if (kind == RtDecrypt) {
    // Sender and salt are compared byte for byte, as leading zeros are part of them; the payloads
    // are compared by value.
    Check(got.senderid() == slot.senderid() && got.salt() == slot.salt() && same(got.payloada(), slot.payloada()) &&
              same(got.payloadb(), slot.payloadb()) && got.kmacs_size() == slot.kmacs_size(),
          "the realtime decrypt stream does not carry the slot's fields");
  }
  return 0;
}
