/*
 * Pins down the one-line text form of messages and the parser that reads it back. Most cases go
 * through expectText, which prints a message, compares the text exactly, parses it into a fresh
 * message and compares the two encodings. AllKinds supplies field kinds that the network schema
 * may not use, such as maps, enums and floating point. The parser is also tested by itself, on
 * standard text that the printer does not produce and on broken text.
 */
#include "comms/mixmessages/text.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comms/mixmessages/mixmessages.h"
#include "textform_test.pb.h"

namespace corvane::mixmessages {
namespace {

using corvanetest::AllKinds;

// Map entries have no fixed order on the wire, so two equal messages could serialize differently.
// Deterministic mode sorts them by key, which makes the byte strings comparable.
std::string deterministic(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // The stream hands out buffer space ahead of what is written. Trim() gives back the unused part,
  // without which the returned string could carry extra bytes at its end.
  coded.Trim();
  return out;
}

// Prints `m`, checks the text, then reads it back into a fresh message of
// the same type and checks that nothing was lost.
void expectText(const google::protobuf::Message& m, const std::string& want) {
  std::string text = CompactTextString(m);
  EXPECT_EQ(text, want);
  // Line breaks inside values must come out escaped, so that the text can go into a single log
  // line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  std::unique_ptr<google::protobuf::Message> back(m.New());
  auto st = UnmarshalText(text, *back);
  ASSERT_TRUE(st) << st.error().Text() << " in " << text;
  // Comparing bytes is stricter than comparing numbers: -0.0 equals 0.0 as a number, but only -0.0
  // is encoded.
  EXPECT_EQ(deterministic(*back), deterministic(m)) << text;
}

TEST(CompactText, NdfExample) {
  NDF ndf;
  ndf.set_ndf("{}");
  ASSERT_TRUE(SetNonce(ndf, std::string(1, '\x01')));
  expectText(ndf, "Ndf:\"{}\" Signature:<Nonce:\"\\001\" > ");
}

TEST(CompactText, EmptyMessageGivesEmptyText) {
  expectText(RoundInfo(), "");
  expectText(Ping(), "");
}

TEST(CompactText, RoundInfoWithRepeatedAndNestedFields) {
  RoundInfo ri;
  ri.set_id(5);
  ri.set_updateid(7);
  ri.set_state(1);
  ri.set_batchsize(32);
  ri.add_topology("n1");
  ri.add_topology("n2");
  ri.add_timestamps(10);
  // A singular zero would be skipped, but an element of a repeated field always counts, so the
  // zero is printed and keeps its position. The empty error element added below likewise appears
  // as "Errors:<>".
  ri.add_timestamps(0);
  ri.add_timestamps(30);
  ri.add_errors()->set_error("e");
  ri.add_errors();
  ri.mutable_signature()->set_nonce("\x01");
  ri.mutable_signature()->set_signature("sig");
  expectText(ri,
             "ID:5 UpdateID:7 State:1 BatchSize:32 Topology:\"n1\" Topology:\"n2\" "
             "Timestamps:10 Timestamps:0 Timestamps:30 Errors:<Error:\"e\" > Errors:<> "
             "Signature:<Nonce:\"\\001\" Signature:\"sig\" > ");
}

TEST(CompactText, StreamHeaders) {
  BatchInfo bi;
  bi.mutable_round()->set_id(3);
  bi.set_fromphase(2);
  bi.set_batchsize(4);
  expectText(bi, "Round:<ID:3 > FromPhase:2 BatchSize:4 ");

  AuthenticatedMessage auth;
  auth.set_id("AAAA-Gateway");
  auth.set_token(std::string("\x00\xff", 2));
  expectText(auth, "ID:\"AAAA-Gateway\" Token:\"\\000\\377\" ");

  Batch b;
  // Calling the mutable accessor is enough to make the sub-message present, so it prints as "<>"
  // although nothing in it is set.
  b.mutable_round();
  b.set_fromphase(-1);
  b.add_slots()->set_index(1);
  b.mutable_slots(0)->add_kmacs("k");
  b.mutable_slots(0)->add_kmacs("");
  expectText(b, "Round:<> FromPhase:-1 slots:<Index:1 KMACs:\"k\" KMACs:\"\" > ");

  // An Any prints like an ordinary message with its own fields and is not expanded into the packed
  // one. Ping encodes to no bytes, so the value field is empty and left out.
  AuthenticatedMessage wrapped;
  *wrapped.mutable_message() = *PackAny(Ping());
  expectText(wrapped, "Message:<type_url:\"type.googleapis.com/mixmessages.Ping\" > ");
}

TEST(CompactText, Escapes) {
  struct Case {
    std::string in, out;
  };
  std::string printable;
  for (int c = 0x20; c <= 0x7e; ++c) {
    if (c != '"' && c != '\\') printable += static_cast<char>(c);
  }
  // Only tab, newline, carriage return, quote and backslash have short escapes; the other bytes
  // outside printable ASCII take three octal digits. The fixed width matters when a digit follows:
  // a zero byte and then "1" prints as \0001. A shorter \01 would read back as the single byte 1.
  const std::vector<Case> cases = {
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"'", "'"},
      {std::string(1, '\0'), "\\000"},
      {"\x01", "\\001"},
      {"\x07\x08\x0b\x0c", "\\007\\010\\013\\014"},
      {"\x1f", "\\037"},
      {"\x7f", "\\177"},
      {"\x80", "\\200"},
      {"\xff", "\\377"},
      {std::string("a\0" "1", 3), "a\\0001"},
      {printable, printable},
  };
  for (const auto& c : cases) {
    AllKinds m;
    m.set_raw(c.in);
    expectText(m, "Raw:\"" + c.out + "\" ");
  }
  // Every byte value at once: printable ASCII out, the same bytes back.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  AllKinds every;
  every.set_raw(all);
  std::string text = CompactTextString(every);
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << int(c);
  AllKinds back;
  ASSERT_TRUE(UnmarshalText(text, back));
  EXPECT_EQ(back.raw(), all);

  AllKinds s;
  // String fields are escaped byte by byte like bytes fields, so the two UTF-8 bytes 0xc3 0xa9
  // become \303\251.
  s.set_str("h\xc3\xa9llo");
  expectText(s, "Str:\"h\\303\\251llo\" ");
}

TEST(CompactText, ScalarKinds) {
  struct Case {
    std::function<void(AllKinds&)> set;
    std::string want;
  };
  // Floating point prints the fewest digits that read back exactly: 0.1f gives 0.1, while 0.1 +
  // 0.2 needs seventeen digits. For doubles, 123456 and 0.0001 stay plain, while 1234567 and
  // 0.00001 switch to an exponent. An enum number without a name prints as the number. Map entries
  // come out sorted by key whatever the insertion order, and they show a zero value. Maybe shows
  // an explicitly set zero too, unlike I32.
  const std::vector<Case> cases = {
      {[](AllKinds& m) { m.set_i32(-5); }, "I32:-5 "},
      {[](AllKinds& m) { m.set_i32(std::numeric_limits<int32_t>::max()); }, "I32:2147483647 "},
      {[](AllKinds& m) { m.set_i64(std::numeric_limits<int64_t>::min()); },
       "I64:-9223372036854775808 "},
      {[](AllKinds& m) { m.set_u32(4294967295u); }, "U32:4294967295 "},
      {[](AllKinds& m) { m.set_u64(18446744073709551615ull); }, "U64:18446744073709551615 "},
      {[](AllKinds& m) { m.set_s32(-7); }, "S32:-7 "},
      {[](AllKinds& m) { m.set_s64(-8); }, "S64:-8 "},
      {[](AllKinds& m) { m.set_f32(7); }, "F32:7 "},
      {[](AllKinds& m) { m.set_f64(8); }, "F64:8 "},
      {[](AllKinds& m) { m.set_sf32(-9); }, "SF32:-9 "},
      {[](AllKinds& m) { m.set_sf64(-10); }, "SF64:-10 "},
      {[](AllKinds& m) { m.set_flag(true); }, "Flag:true "},
      {[](AllKinds& m) { m.set_fl(0.1f); }, "Fl:0.1 "},
      {[](AllKinds& m) { m.set_fl(1e6f); }, "Fl:1e+06 "},
      {[](AllKinds& m) { m.set_fl(16777216.0f); }, "Fl:1.6777216e+07 "},
      {[](AllKinds& m) { m.set_db(123456); }, "Db:123456 "},
      {[](AllKinds& m) { m.set_db(1234567); }, "Db:1.234567e+06 "},
      {[](AllKinds& m) { m.set_db(0.0001); }, "Db:0.0001 "},
      {[](AllKinds& m) { m.set_db(0.00001); }, "Db:1e-05 "},
      {[](AllKinds& m) { m.set_db(-2.5); }, "Db:-2.5 "},
      {[](AllKinds& m) { m.set_db(1.5e300); }, "Db:1.5e+300 "},
      {[](AllKinds& m) { m.set_db(0.1 + 0.2); }, "Db:0.30000000000000004 "},
      {[](AllKinds& m) { m.set_db(-0.0); }, "Db:-0 "},
      {[](AllKinds& m) { m.set_db(std::numeric_limits<double>::infinity()); }, "Db:inf "},
      {[](AllKinds& m) { m.set_db(-std::numeric_limits<double>::infinity()); }, "Db:-inf "},
      {[](AllKinds& m) { m.set_col(corvanetest::RED); }, "Col:RED "},
      {[](AllKinds& m) { m.set_col(static_cast<corvanetest::Colour>(7)); }, "Col:7 "},
      {[](AllKinds& m) { m.mutable_sub(); }, "Sub:<> "},
      {[](AllKinds& m) {
         m.mutable_sub()->set_a(1);
         m.mutable_sub()->set_b("x");
       },
       "Sub:<A:1 B:\"x\" > "},
      {[](AllKinds& m) {
         m.add_ri32(1);
         m.add_ri32(0);
         m.add_ri32(-1);
       },
       "RI32:1 RI32:0 RI32:-1 "},
      {[](AllKinds& m) {
         m.add_rstr("");
         m.add_rstr("a");
       },
       "RStr:\"\" RStr:\"a\" "},
      {[](AllKinds& m) {
         m.add_rsub();
         m.add_rsub()->set_a(2);
       },
       "RSub:<> RSub:<A:2 > "},
      {[](AllKinds& m) {
         m.add_rcol(corvanetest::RED);
         m.add_rcol(corvanetest::COLOUR_NONE);
       },
       "RCol:RED RCol:COLOUR_NONE "},
      {[](AllKinds& m) {
         (*m.mutable_counts())["b"] = 2;
         (*m.mutable_counts())["a"] = 0;
       },
       "Counts:<key:\"a\" value:0 > Counts:<key:\"b\" value:2 > "},
      {[](AllKinds& m) { m.set_maybe(0); }, "Maybe:0 "},
      // Zero scalars and empty strings are unset and skipped.
      {[](AllKinds& m) {
         m.set_i32(0);
         m.set_str("");
         m.set_flag(false);
         m.set_db(0.0);
       },
       ""},
  };
  for (const auto& c : cases) {
    AllKinds m;
    c.set(m);
    expectText(m, c.want);
  }
}

// The text "nan" carries neither sign nor payload bits, so the byte comparison in expectText would
// not be a fair check. NaN is also unequal to itself, hence isnan.
TEST(CompactText, NanPrintsAndReadsBack) {
  AllKinds m;
  m.set_db(std::nan(""));
  EXPECT_EQ(CompactTextString(m), "Db:nan ");
  AllKinds back;
  ASSERT_TRUE(UnmarshalText(CompactTextString(m), back));
  EXPECT_TRUE(std::isnan(back.db()));
}

// The printing order comes from the descriptor, so the order of the setter calls has no effect
// either.
TEST(CompactText, DeclarationOrderNotNumberOrder) {
  corvanetest::OutOfOrder m;
  m.set_first(1);
  m.set_second(2);
  expectText(m, "Second:2 First:1 ");
}

TEST(CompactText, AllFieldsTogether) {
  AllKinds m;
  m.set_u64(1);
  m.set_flag(true);
  m.set_raw("\"");
  m.mutable_sub()->set_b("\\");
  m.add_rstr("\t");
  expectText(m, "U64:1 Flag:true Raw:\"\\\"\" Sub:<B:\"\\\\\" > RStr:\"\\t\" ");
}

TEST(UnmarshalText, ReadsTheStandardFormsToo) {
  RoundInfo ri;
  // The printer writes none of these forms: a space after the colon, line breaks between fields,
  // braces without a colon, and hexadecimal escapes.
  ASSERT_TRUE(UnmarshalText("ID: 4\nTopology: \"a\"\nTopology: \"b\"\nSignature { Nonce: \"\\x01\" }\n", ri));
  EXPECT_EQ(ri.id(), 4u);
  EXPECT_EQ(ri.topology_size(), 2);
  EXPECT_EQ(ri.signature().nonce(), "\x01");
}

TEST(UnmarshalText, BadTextFailsAndLeavesMessageCleared) {
  // One fault per text: an unknown field, an open string, a negative value for an unsigned field,
  // a sub-message without its closing bracket, and a word in place of a number.
  for (const char* text : {"Bogus:1 ", "ID:\"unterminated", "ID:-1 ", "Signature:<Nonce:\"a\" ", "ID:x "}) {
    RoundInfo ri;
    // A value set beforehand shows whether the failed parse clears the target. A size of 0 also
    // proves that fields read before the error, such as the nonce in the fourth text, do not stay
    // behind.
    ri.set_updateid(9);
    auto st = UnmarshalText(text, ri);
    ASSERT_FALSE(st) << text;
    EXPECT_NE(st.error().Text().find("could not parse mixmessages.RoundInfo text: line 1"),
              std::string::npos)
        << st.error().Text();
    EXPECT_EQ(ri.ByteSizeLong(), 0u);
  }
}

}  // namespace
}  // namespace corvane::mixmessages
