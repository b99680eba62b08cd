/*
 * Checks the helper functions around the generated messages: the signature slot, the small
 * accessors, and encoding to bytes and to Any. The slot tests are typed, so one body runs for
 * every signable message and checks both the free functions and the Signable view over the same
 * object. The encoding tests walk the descriptors of the schema file, let fill() put values in by
 * reflection, and compare what comes back. A message added to the schema is therefore covered
 * without a new test, as long as fill() knows its field kinds.
 */
#include "comms/mixmessages/mixmessages.h"

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "comms/mixmessages/signable.h"
#include "primitives/log/log.h"

namespace corvane::mixmessages {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// ---- signature slots ----

template <typename M>
class SignatureSlot : public ::testing::Test {};
using SignableTypes = ::testing::Types<RoundInfo, RoundError, NDF>;
// Each TYPED_TEST body is compiled once per listed type, so it can only use calls that every one
// of them accepts. Differences between the types have to go through an overload such as
// nilSigText.
TYPED_TEST_SUITE(SignatureSlot, SignableTypes);

// Overload resolution on the message picks the expected error text. NDF differs from the other two
// by leaving out the word "value", so merging these overloads would break the shared test body.
std::string nilSigText(const RoundInfo&) { return "Cannot set signature to nil value"; }
std::string nilSigText(const RoundError&) { return "Cannot set signature to nil value"; }
std::string nilSigText(const NDF&) { return "Cannot set signature to nil"; }

// Reading or clearing an absent slot must not create the sub-message, because a present but empty
// signature field would already change the encoded bytes.
TYPED_TEST(SignatureSlot, AbsentSlotReadsEmptyAndClearChangesNothing) {
  TypeParam m;
  EXPECT_EQ(GetSig(m), "");
  EXPECT_EQ(GetNonce(m), "");
  ClearSig(m);
  EXPECT_FALSE(m.has_signature());
}

TYPED_TEST(SignatureSlot, NonceThenSignatureShareOneSlotAndClearKeepsNonce) {
  TypeParam m;
  ASSERT_TRUE(SetNonce(m, "nonce"));
  ASSERT_TRUE(m.has_signature());
  EXPECT_EQ(GetNonce(m), "nonce");
  EXPECT_EQ(GetSig(m), "");
  // The explicit length of 3 keeps the zero byte in the middle. Built from the bare literal, the
  // string would stop at "s" and the test would no longer cover binary signatures.
  ASSERT_TRUE(SetSig(m, std::string("s\0g", 3)));
  EXPECT_EQ(GetSig(m), std::string("s\0g", 3));
  EXPECT_EQ(GetNonce(m), "nonce");
  ClearSig(m);
  EXPECT_EQ(GetSig(m), "");
  EXPECT_EQ(GetNonce(m), "nonce");
}

TYPED_TEST(SignatureSlot, EmptyBytesFailAndChangeNothing) {
  TypeParam m;
  auto st = SetSig(m, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), nilSigText(m));
  st = SetNonce(m, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Cannot set nonce to nil");
  EXPECT_FALSE(m.has_signature());

  // The second half repeats the failing calls on a filled slot: a rejected empty value must not
  // wipe what is stored there.
  ASSERT_TRUE(SetSig(m, "sig"));
  ASSERT_TRUE(SetNonce(m, "n"));
  EXPECT_FALSE(SetSig(m, ""));
  EXPECT_FALSE(SetNonce(m, ""));
  EXPECT_EQ(GetSig(m), "sig");
  EXPECT_EQ(GetNonce(m), "n");
}

TYPED_TEST(SignatureSlot, SignableViewForwardsToTheMessage) {
  TypeParam m;
  Signable view(m);
  signature::GenericSignable& g = view;
  ASSERT_TRUE(g.SetNonce("\x01"));
  ASSERT_TRUE(g.SetSig("sig"));
  EXPECT_EQ(GetSig(m), "sig");
  g.ClearSig();
  EXPECT_EQ(g.GetSig(), "");
  EXPECT_EQ(g.GetNonce(), "\x01");
  EXPECT_EQ(g.String(), CompactTextString(m));
  // The nonce is a single byte of value 1, which the text form prints as a three-digit octal
  // escape. The signature is missing from the text because it was cleared above.
  EXPECT_NE(g.String().find("Signature:<Nonce:\"\\001\" > "), std::string::npos);
}

// ---- accessors ----

TEST(Accessors, RoundIdStateAndActivity) {
  RoundInfo ri;
  // All 64 bits are set, so an accessor that narrowed the ID on its way out would return a
  // different number.
  ri.set_id(0xFFFFFFFFFFFFFFFFull);
  ri.set_state(3);
  EXPECT_EQ(GetRoundId(ri), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(GetRoundState(ri), states::REALTIME);
  // A number that is not one of the named states must pass through unchanged instead of being
  // clamped or replaced.
  ri.set_state(42);
  EXPECT_EQ(states::Number(GetRoundState(ri)), 42u);

  // The null pointer and the empty poll must both read as NOT_STARTED, so callers need no check of
  // their own.
  EXPECT_EQ(GetCurrentActivityState(nullptr), current::NOT_STARTED);
  PermissioningPoll poll;
  EXPECT_EQ(GetCurrentActivityState(poll), current::NOT_STARTED);
  poll.set_activity(7);
  EXPECT_EQ(GetCurrentActivityState(&poll), current::CRASH);
}

TEST(Accessors, LogSwitchesSetBothThresholds) {
  // The thresholds are shared by the whole process. They are saved here and put back at the end so
  // that later tests log as before.
  auto out = log::StdoutThreshold();
  auto file = log::LogThreshold();
  DebugMode();
  EXPECT_EQ(log::StdoutThreshold(), log::Level::Debug);
  EXPECT_EQ(log::LogThreshold(), log::Level::Debug);
  TraceMode();
  EXPECT_EQ(log::StdoutThreshold(), log::Level::Trace);
  EXPECT_EQ(log::LogThreshold(), log::Level::Trace);
  log::SetStdoutThreshold(out);
  log::SetLogThreshold(file);
}

// ---- encoding, Any ----

// Gives every field of `m` a value that is not its zero: sub-messages are
// filled to `depth` levels, repeated fields get two elements.
void fill(Message& m, int depth) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      // Counting from 1 keeps the value away from zero, which proto3 would not encode. The two
      // elements of a repeated field also differ: at index 2 they get 3 and 4.
      int v = i + k + 1;
      bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          rep ? r->AddInt32(&m, f, -v) : r->SetInt32(&m, f, -v);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          // The shift binds tighter than the OR, so this is 2^40 plus v. It does not fit in 32
          // bits, and a truncated field would show up in the comparison.
          rep ? r->AddUInt64(&m, f, 1ull << 40 | v) : r->SetUInt64(&m, f, 1ull << 40 | v);
          break;
        case FieldDescriptor::CPPTYPE_STRING: {
          // Bytes fields start with a zero byte and 0xff to prove they are binary-clean. String
          // fields must hold valid UTF-8 in proto3, so they get only the name and number.
          std::string s = f->type() == FieldDescriptor::TYPE_BYTES ? std::string("\x00\xff", 2) : "";
          s += f->name() + std::to_string(v);
          rep ? r->AddString(&m, f, s) : r->SetString(&m, f, s);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // At depth 0 message fields stay unset, which bounds the recursion even if a type
          // contains itself.
          if (depth > 0) {
            Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
            fill(*sub, depth - 1);
          }
          break;
        default:
          // FAIL() returns only from the current call and needs a void function, which is why
          // fill() reports nothing to its caller.
          FAIL() << "field kind not in the schema: " << f->full_name();
      }
    }
  }
}

TEST(Encoding, EveryMessageRoundTripsThroughBinaryAndAny) {
  const auto* file = RoundInfo::descriptor()->file();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    SCOPED_TRACE(d->full_name());
    // The prototype is a shared, immutable default instance. New() makes a separate message that
    // the caller owns, hence the unique_ptr.
    std::unique_ptr<Message> m(factory->GetPrototype(d)->New());
    fill(*m, 2);
    std::string bytes = m->SerializeAsString();

    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(Unmarshal(bytes, *back));
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back));

    auto any = PackAny(*m);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->type_url(), "type.googleapis.com/" + d->full_name());
    EXPECT_EQ(any->value(), bytes);
    std::unique_ptr<Message> unpacked(m->New());
    ASSERT_TRUE(UnpackAnyTo(*any, *unpacked));
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *unpacked));
  }
}

TEST(Encoding, SlotsOfABatchAreFieldThree) {
  Batch b;
  b.add_slots()->set_index(1);
  // Tag (3 << 3 | 2) = 0x1a, length 2, then the slot: tag 0x08, value 1.
  EXPECT_EQ(b.SerializeAsString(), std::string("\x1a\x02\x08\x01", 4));
}

TEST(Encoding, AnyOfAnotherTypeFails) {
  RoundInfo ri;
  ri.set_id(9);
  auto any = PackAny(ri);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->type_url(), "type.googleapis.com/mixmessages.RoundInfo");

  auto batch = UnpackAny<Batch>(*any);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().Text(),
            "mismatched message type: got \"mixmessages.RoundInfo\", want \"mixmessages.Batch\"");

  auto good = UnpackAny<RoundInfo>(*any);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->id(), 9u);

  // A name that merely ends like the expected one is another type.
  Any other = *any;
  other.set_type_url("type.googleapis.com/othermixmessages.RoundInfo");
  EXPECT_FALSE(UnpackAny<RoundInfo>(other));
  // With an empty URL the Any names no type, so unpacking must fail although the value still holds
  // valid RoundInfo bytes.
  other.set_type_url("");
  EXPECT_FALSE(UnpackAny<RoundInfo>(other));
}

TEST(Encoding, TruncatedBytesFail) {
  RoundInfo ri;
  ri.set_id(1);
  ri.add_topology("a node identifier");
  std::string bytes = ri.SerializeAsString();
  // The encoding is 21 bytes: 2 for the ID, then tag, length and 17 characters of topology. Cuts
  // at 20 and 16 end inside the string, and a cut at 3 ends between tag and length. A cut at 2
  // would fall on a field boundary and decode without error, so it would not fit here.
  for (std::size_t cut : {bytes.size() - 1, bytes.size() - 5, std::size_t{3}}) {
    auto st = Unmarshal<RoundInfo>(std::string_view(bytes).substr(0, cut));
    ASSERT_FALSE(st) << cut;
    EXPECT_EQ(st.error().Text(), "could not decode mixmessages.RoundInfo: invalid wire-format data");
    Any any;
    any.set_type_url("type.googleapis.com/mixmessages.RoundInfo");
    any.set_value(bytes.substr(0, cut));
    EXPECT_FALSE(UnpackAny<RoundInfo>(any));
  }
  // Field number 0 does not exist in any message.
  EXPECT_FALSE(Unmarshal<RoundInfo>(std::string("\x00\x01", 2)));
}

}  // namespace
}  // namespace corvane::mixmessages
