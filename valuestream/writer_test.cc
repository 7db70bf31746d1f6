/*
 * Checks Encoder against exact bytes: which messages it writes, in what order, under which type
 * ids, and what it sends again after a failed write. Tests build values, encode them into a
 * StringSink or a FailingSink and compare the recorded writes, one entry per message. Where
 * hand-written bytes would prove too little, the recorded stream is fed to a Decoder and the
 * values are compared or counted. Ids and sent definitions build up inside an Encoder, so the
 * expected bytes depend on what the same Encoder wrote earlier in the test.
 */
#include "valuestream/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "valuestream/reader.h"
#include "valuestream/test_records.h"

namespace valuestream {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace valuestream::testing;

// A sink whose n-th write (counting from 1) fails.
class FailingSink : public Sink {
 public:
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  core::MaybeError Write(std::string_view message) override {
    // The count goes on rising after the failure, so exactly one write fails and a retry gets
    // through. The failed message never reaches `ok`, which therefore holds just what a reader
    // would receive.
    if (++calls_ == fail_at_) return core::Error("disk on fire");
    return ok.Write(message);
  }
  StringSink ok;

 private:
  int fail_at_;
  int calls_ = 0;
};

// 3C is the body length, 60. Signed numbers carry the sign in the lowest bit: 7F is -64, the
// negated id that marks a definition, and FF 80 is +64, where FF says that one number byte
// follows. These bytes hold only when the version reply is the first type on its stream.
const std::string kVersionDef = H("3C 7F 03 01 01 12") + "GetVersionResponse" +
                                H("01 FF 80 00 01 02 01 07") + "Version" + H("01 0C 00 01 0C") +
                                "BuildVersion" + H("01 0C 00 00 00");
// The body is 12 bytes: two for id 64, 01 for the step to the first field, 07 for the text length,
// seven of text and the 00 that ends the record. BuildVersion is empty and takes no bytes.
const std::string kVersionValue = H("0C FF 80 01 07") + "1.8.283" + H("00");
// Fits only a stream that has already given 64 to the version reply: FF 81 is -65 for this record,
// and FF 84 refers to its list as 66.
const std::string kBindingsDef = H("40 FF 81 03 01 01 1A") + "GetProcessBindingsResponse" +
                                 H("01 FF 82 00 01 02 01 04") + "Bind" + H("01 FF 84 00 01 09") +
                                 "Namespace" + H("01 0C 00 00 00");
const std::string kStringListDef =
    H("16 FF 83 02 01 01 08") + "[]string" + H("01 FF 84 00 01 0C 00 00");
// After id 65 come the step to field Bind, a list count of 1 and the text length 0C, which is 12.
const std::string kBindingsValue = H("12 FF 82 01 01 0C") + "0.0.0.0:5432" + H("00");

Value Bindings(std::vector<std::string> binds, std::string ns) {
  std::vector<Value> elems;
  for (auto& b : binds) elems.push_back(Value::String(b));
  return Value::Record(
      GetProcessBindingsResponse(),
      {Value::List(Type::SliceOf(Type::String()), std::move(elems)), Value::String(std::move(ns))});
}

TEST(EncoderTest, HelperRepliesByteForByte) {
  StringSink sink;
  Encoder enc(sink);
  ASSERT_EQ(enc.Encode(VersionReply("1.8.283", "")), core::Ok());
  EXPECT_THAT(sink.writes(), ElementsAre(kVersionDef, kVersionValue));

  sink.clear();
  ASSERT_EQ(enc.Encode(Bindings({"0.0.0.0:5432"}, "")), core::Ok());
  EXPECT_THAT(sink.writes(), ElementsAre(kBindingsDef, kStringListDef, kBindingsValue));

  // Later replies carry no definitions; an empty reply is a bare terminator.
  sink.clear();
  ASSERT_EQ(enc.Encode(Bindings({}, "")), core::Ok());
  ASSERT_EQ(enc.Encode(VersionReply("1.8.283", "")), core::Ok());
  EXPECT_THAT(sink.writes(), ElementsAre(H("03 FF 82 00"), kVersionValue));
}

TEST(EncoderTest, BindingsReplyAndItsListTakeConsecutiveIdsWhicheverComesFirst) {
  StringSink sink;
  Encoder enc(sink);
  ASSERT_EQ(enc.Encode(Bindings({}, "HN=abc")), core::Ok());
  EXPECT_EQ(enc.TypeId(GetProcessBindingsResponse()), 64);
  // TypeId gives an unknown type the next free id, so a list type that the encoder had not already
  // numbered would answer 66 here.
  EXPECT_EQ(enc.TypeId(Type::SliceOf(Type::String())), 65);
  ASSERT_EQ(sink.writes().size(), 3u);
  // The body is 63 bytes here against 64 in kBindingsDef, because -64 fits in one byte (7F) while
  // -65 needs two (FF 81).
  EXPECT_EQ(sink.writes()[0].substr(0, 2), H("3F 7F"));     // -64
  EXPECT_EQ(sink.writes()[1].substr(0, 3), H("16 FF 81"));  // -65
  // Only Namespace travels: field 1, delta 2.
  EXPECT_EQ(sink.writes()[2], H("0B FF 80 02 06") + "HN=abc" + H("00"));
  ASSERT_EQ(enc.Encode(VersionReply("1", "b")), core::Ok());
  EXPECT_EQ(enc.TypeId(GetVersionResponse()), 66);
}

TEST(EncoderTest, ZeroFieldsAreLeftOut) {
  StringSink sink;
  Encoder enc(sink);
  ASSERT_EQ(enc.Encode(Value(GetVersionResponse())), core::Ok());
  EXPECT_EQ(sink.writes().back(), H("03 FF 80 00"));
  ASSERT_EQ(enc.Encode(VersionReply("", "# Built x")), core::Ok());
  // The step 02 goes from before the first field straight to the second, past the empty Version.
  EXPECT_EQ(sink.writes().back(), H("0E FF 80 02 09") + "# Built x" + H("00"));
}

TEST(EncoderTest, TextIsWrittenByteForByte) {
  StringSink sink;
  Encoder enc(sink);
  // The explicit length keeps the zero byte and the x after it; without it the string would end at
  // the zero. The bytes FF FE are not valid UTF-8, so any text conversion would show.
  std::string odd("\xff\xfe\0x", 4);
  ASSERT_EQ(enc.Encode(VersionReply(odd, "")), core::Ok());
  EXPECT_EQ(sink.writes().back(), H("09 FF 80 01 04") + odd + H("00"));
}

TEST(EncoderTest, AgentRequestsSplitTheFirstEnvelopeOfAKind) {
  StringSink sink;
  Encoder enc(sink);
  Value version = Value::Envelope(kVersionArgsName, Value(GetVersionArgs()), ZrProc());
  ASSERT_EQ(enc.Encode(version), core::Ok());
  std::string name = kVersionArgsName;
  // 10 is +8, the id under which an envelope travels. The single length byte for the name is right
  // only while the name is shorter than 128 bytes. The message stops after the definition, and the
  // next one resumes with the concrete id 64, a byte count of 1 and the empty record's 00.
  std::string first = H("10 00") + static_cast<char>(name.size()) + name + H("7F 03 01 01 0E") +
                      "GetVersionArgs" + H("01 FF 80 00 00 00");
  EXPECT_THAT(sink.writes(), ElementsAre(Msg(first), H("04 FF 80 01 00")));

  sink.clear();
  ASSERT_EQ(enc.Encode(version), core::Ok());
  // With the definition already sent nothing splits the envelope, but the name is still written in
  // full.
  EXPECT_THAT(sink.writes(), ElementsAre(Msg(H("10 00") + static_cast<char>(name.size()) + name +
                                             H("FF 80 01 00"))));

  // The process-bindings request: its 13-byte record follows id and count.
  sink.clear();
  ASSERT_EQ(
      enc.Encode(Value::Envelope(kBindingsArgsName, BindingsArgs(1234, 1, "pg", true), ZrProc())),
      core::Ok());
  ASSERT_EQ(sink.writes().size(), 2u);
  // FE announces a two-byte number: 09 A4 is 2468, which is 1234 doubled because the lowest bit
  // holds the sign. By the same rule the 1 is written as 02, whereas the text length 02 is
  // unsigned and stands for itself.
  EXPECT_EQ(sink.writes()[1], Msg(H("FF 82 0D 01 FE 09 A4 01 02 01 02 70 67 01 01 00")));
}

TEST(EncoderTest, EmptyEnvelopeAtTopLevel) {
  StringSink sink;
  Encoder enc(sink);
  ASSERT_EQ(enc.Encode(Value::EmptyEnvelope(ZrProc())), core::Ok());
  // After the envelope id 8 and its 00, the last 00 is a name of length zero, and no value follows
  // it.
  EXPECT_THAT(sink.writes(), ElementsAre(H("03 10 00 00")));
}

TEST(EncoderTest, IdsAndDefinitionOrder) {
  // A record's id comes before its fields' types; a list or map gets its id
  // after its parts. Definitions go out depth first from the record.
  const Type* ints = Type::SliceOf(Type::Int());
  const Type* m = Type::MapOf(Type::String(), ints);
  const Type* rec = Type::Struct("t.Rec", {{"M", m}, {"Flag", Type::Bool()}});
  StringSink sink;
  Encoder enc(sink);
  ASSERT_EQ(enc.Encode(Value(rec)), core::Ok());
  EXPECT_EQ(enc.TypeId(rec), 64);
  EXPECT_EQ(enc.TypeId(ints), 65);
  EXPECT_EQ(enc.TypeId(m), 66);
  ASSERT_EQ(sink.writes().size(), 4u);
  // The offset 1 skips the length prefix, which is one byte for bodies under 128 bytes.
  EXPECT_EQ(sink.writes()[0].substr(1, 1), H("7F"));     // -64: the record
  EXPECT_EQ(sink.writes()[1].substr(1, 2), H("FF 83"));  // -66: the map
  EXPECT_EQ(sink.writes()[2].substr(1, 2), H("FF 81"));  // -65: the list
  EXPECT_EQ(sink.writes()[3], H("03 FF 80 00"));

  // A record that refers to itself through a list.
  Type* node = Type::DeclareStruct("t.Node");
  node->SetFields({{"Name", Type::String()}, {"Kids", Type::SliceOf(node)}});
  ASSERT_EQ(enc.Encode(Value(node)), core::Ok());
  EXPECT_EQ(enc.TypeId(node), 67);
  EXPECT_EQ(enc.TypeId(Type::SliceOf(node)), 68);
}

TEST(EncoderTest, FailedDefinitionIsSentAgain) {
  {
    SCOPED_TRACE("the record's definition fails");
    FailingSink sink(1);
    Encoder enc(sink);
    EXPECT_EQ(enc.Encode(VersionReply("1.8.283", "")), core::Error("disk on fire"));
    EXPECT_THAT(sink.ok.writes(), IsEmpty());
    ASSERT_EQ(enc.Encode(VersionReply("1.8.283", "")), core::Ok());
    EXPECT_THAT(sink.ok.writes(), ElementsAre(kVersionDef, kVersionValue));
  }
  {
    SCOPED_TRACE("the list's definition fails; the record's stays written");
    // Writes 1 and 2 are the version reply, 3 is the bindings record's definition and 4 the
    // list's. The retry must send the list's definition and the value, but not the record's
    // definition a second time.
    FailingSink sink(4);
    Encoder enc(sink);
    ASSERT_EQ(enc.Encode(VersionReply("1.8.283", "")), core::Ok());
    EXPECT_EQ(enc.Encode(Bindings({"0.0.0.0:5432"}, "")), core::Error("disk on fire"));
    EXPECT_THAT(sink.ok.writes(), ElementsAre(kVersionDef, kVersionValue, kBindingsDef));
    ASSERT_EQ(enc.Encode(Bindings({"0.0.0.0:5432"}, "")), core::Ok());
    EXPECT_THAT(sink.ok.writes(), ElementsAre(kVersionDef, kVersionValue, kBindingsDef,
                                              kStringListDef, kBindingsValue));

    // What reached the sink is a well-formed stream.
    StringSource src(sink.ok.data());
    Decoder dec(src);
    ASSERT_TRUE(dec.Decode(GetVersionResponse()).ok());
    auto got = dec.Decode(GetProcessBindingsResponse());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, Bindings({"0.0.0.0:5432"}, ""));
  }
  {
    SCOPED_TRACE("a definition inside an enclosing envelope's message that fails");
    const Type* item = Type::Struct("t.Item", {{"A", Type::Int()}});
    const Type* box = Type::Struct("t.Box", {{"In", Type::Interface()}});
    Value held = Value::Envelope("t.Item", Value::Record(item, {Value::Int(7, Type::Int())}));
    Value v = Value::Envelope("t.Box", Value::Record(box, {held}));
    Value empty_box = Value::Envelope("t.Box", Value(box));
    // Writes 1 and 2 send t.Box; write 3, the one message of `v`, carries
    // t.Item's definition and fails.
    FailingSink sink(3);
    Encoder enc(sink);
    ASSERT_EQ(enc.Encode(empty_box), core::Ok());
    EXPECT_EQ(enc.Encode(v), core::Error("disk on fire"));
    // The retry has to carry t.Item's definition again. Had the encoder counted it as sent when it
    // was placed in the failed message, the decoder below would meet an id that was never defined.
    ASSERT_EQ(enc.Encode(v), core::Ok());
    StringSource src(sink.ok.data());
    Decoder dec(src);
    dec.Register("t.Box", box);
    dec.Register("t.Item", item);
    for (const Value& want : {empty_box, v}) {
      auto got = dec.Decode(Type::Interface());
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(EncoderTest, MessageTooBigIsRefusedWhole) {
  StringSink sink;
  Encoder enc(sink, 64);
  auto err = enc.Encode(VersionReply(std::string(100, 'x'), ""));
  ASSERT_TRUE(err.failed());
  // 105 is two bytes of id, one field step, one length byte, 100 of text and the closing 00.
  EXPECT_EQ(err.error().message(), "encoder: message too big (105 bytes)");
  // The definition (60 bytes) went out; the value did not.
  EXPECT_THAT(sink.writes(), ElementsAre(kVersionDef));
  ASSERT_EQ(enc.Encode(VersionReply("1.8.283", "")), core::Ok());
  EXPECT_THAT(sink.writes(), ElementsAre(kVersionDef, kVersionValue));
}

TEST(EncoderTest, ValuesThatCannotBeEncoded) {
  const Type* hidden = Type::Struct("t.Hidden", {{"secret", Type::String()}, {"F", Type::Func()}});
  // Its list stays empty in the case below, so no t.Hidden value exists and the refusal must come
  // from walking the types.
  const Type* holder = Type::Struct("t.Holder", {{"List", Type::SliceOf(hidden)}});
  const Type* ptr = Type::PointerOf(GetVersionResponse());
  struct Case {
    const char* what;
    Value value;
    std::string error;
  } cases[] = {
      {"no type", Value(), "cannot encode a value without a type"},
      {"no transmitted field", Value(hidden),
       "type t.Hidden has fields but none of them is transmitted"},
      {"reached only through a type", Value(holder),
       "type t.Hidden has fields but none of them is transmitted"},
      {"null pointer at top level", Value(ptr),
       "cannot encode nil pointer of type *types.GetVersionResponse"},
      {"null pointer in an envelope", Value::Envelope("v", Value(ptr)),
       "cannot encode nil pointer of type *types.GetVersionResponse inside an envelope"},
      {"null pointer element", Value::List(Type::SliceOf(ptr), {Value(ptr)}),
       "cannot encode nil pointer of type *types.GetVersionResponse"},
      {"envelope without a name", Value::Envelope("", Value::Int(1)),
       "envelope holds a value but has no registered name"},
      {"field of the wrong type", Value::Record(GetVersionResponse(), {Value::Int(3)}),
       "value of type int64 where string is expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringSink sink;
    Encoder enc(sink);
    auto err = enc.Encode(c.value);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.error().message(), c.error);
    // An empty sink shows that the checks run before the first definition goes out, even when the
    // fault lies deep in the value.
    EXPECT_THAT(sink.writes(), IsEmpty());
  }
}

TEST(EncoderTest, ConcurrentEncodesKeepDefinitionsWithTheirValues) {
  StringSink sink;
  Encoder enc(sink);
  std::vector<const Type*> types;
  for (int i = 0; i < 8; ++i) {
    // The eight records share one list type, so both threads need its definition although it is
    // sent once, by whichever comes first.
    types.push_back(Type::Struct("t.R" + std::to_string(i),
                                 {{"A", Type::SliceOf(Type::Int())}, {"B", Type::Int()}}));
  }
  // The threads take the even and the odd types. A failed ASSERT_EQ leaves only this lambda, and
  // the total at the end then falls short as well.
  auto proper = [&](int first) {
    for (int i = first; i < 8; i += 2) {
      for (int n = 0; n < 20; ++n) {
        Value v(types[static_cast<size_t>(i)]);
        v.mutable_field(1) = Value::Int(n, Type::Int());
        ASSERT_EQ(enc.Encode(v), core::Ok());
      }
    }
  };
  std::thread a(proper, 0), b(proper, 1);
  a.join();
  b.join();
  StringSource src(sink.data());
  Decoder dec(src);
  // Only B is asked for, so one target type can receive all eight records.
  const Type* any = Type::Struct("t.Any", {{"B", Type::Int()}});
  int decoded = 0;
  for (;;) {
    auto v = dec.Decode(any);
    if (!v.ok()) {
      // Any other message means that the stream broke off early, for instance at a value that came
      // before its definition.
      EXPECT_EQ(v.error().message(), "EOF");
      break;
    }
    ++decoded;
  }
  // Eight types times 20 values; those with n = 0 are written as empty records and still count.
  EXPECT_EQ(decoded, 160);
}

}  // namespace
}  // namespace valuestream
