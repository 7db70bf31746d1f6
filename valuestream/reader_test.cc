/*
 * Checks the stream decoder by feeding it bytes, some written by hand in hex and some produced by
 * the Encoder, and comparing the results or error texts. The helpers at the top build definition
 * messages and envelopes; the fixture puts them in a StringSource behind a new Decoder and reads
 * them back as text, one request at a time. Many tests put a plain version request after the bytes
 * under test, because a decoder that lost its place would fail on it. The last two tests do
 * without the fixture: one reads from a pipe, the other expects the process to die.
 */
#include "valuestream/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "valuestream/test_records.h"
#include "valuestream/writer.h"

namespace valuestream {
namespace {

using namespace valuestream::testing;

// One field of a hand-made struct definition. Both members are written unchecked, so a case can
// give an empty name or an id that has no definition, such as 99.
struct WireField {
  std::string name;
  int32_t id;
};

// The body of a definition message for a struct type, written by hand so
// that malformed descriptors can be made too.
std::string StructDef(int32_t id, std::string_view name, const std::vector<WireField>& fields) {
  std::string b;
  // A negative id marks the message as a definition of the positive id, which is written again
  // inside the descriptor.
  PutInt(&b, -int64_t{id});
  // Fields are sent as steps from the previous field number, which starts at -1, so 03 selects
  // field 2, the struct part. The two 01 bytes step into its common header and on to the name.
  b += H("03 01 01");
  PutBytes(&b, name);
  b += H("01");
  PutInt(&b, id);
  b += H("00");
  // A struct without fields gets no list at all, not a list of count 0: empty fields of a record
  // are left out.
  if (!fields.empty()) {
    b += H("01");
    PutUint(&b, fields.size());
    for (const auto& f : fields) {
      b += H("01");
      PutBytes(&b, f.name);
      b += H("01");
      PutInt(&b, f.id);
      b += H("00");
    }
  }
  b += H("00 00");
  return b;
}

// Body of an array (part 0), slice (1) or map (3) definition.
std::string ListDef(int part, int32_t id, int32_t elem, int64_t len = 0, int32_t key = 0) {
  std::string b;
  PutInt(&b, -int64_t{id});
  // Counted from -1, part 0 is sent as 01, part 1 as 02 and part 3 as 04; 03 is the struct part
  // that StructDef writes.
  PutUint(&b, static_cast<uint64_t>(part + 1));
  b += H("01 01 01 78 01");  // common header: name "x", id
  PutInt(&b, id);
  b += H("00");
  // The key must come before the element: each 01 means "the next field", so the order of writing
  // decides which is which.
  if (part == 3) {
    b += H("01");
    PutInt(&b, key);
  }
  b += H("01");
  PutInt(&b, elem);
  if (part == 0) {
    b += H("01");
    PutInt(&b, len);
  }
  b += H("00 00");
  return b;
}

// The first message of an envelope whose concrete type is new: it ends with
// the type's definition.
std::string FirstEnvelopeMsg(std::string_view name, std::string_view def) {
  // Signed numbers are sent doubled, so hex 10, which is 16, is type id 8, the envelope; 00 is the
  // zero step put before a value that is not a record. The concrete id and value follow in the
  // next message, which the caller appends.
  std::string b = H("10 00");
  PutBytes(&b, name);
  return Msg(b + std::string(def));
}

std::string Env(std::string_view name, int32_t id, std::string_view value) {
  return Msg(EnvelopeBody(name, id, value));
}

// These strings are initialised in the order they stand, so a definition must stay above the
// requests built from it. The tests repeat the ids in hex: FF 80 is 128, twice 64, and FF 82 is
// 130, twice 65.
const std::string kVersionArgsDef = StructDef(64, "GetVersionArgs", {});
// The second message has 4 bytes: FF 80 for id 64, 01 for a value one byte long, and 00 for a
// record with no fields sent.
const std::string kFirstVersionRequest =
    FirstEnvelopeMsg(kVersionArgsName, kVersionArgsDef) + H("04 FF 80 01 00");
const std::string kVersionRequest = Env(kVersionArgsName, 64, H("00"));
const std::string kBindingsArgsDef = StructDef(
    65, "GetProcessBindingsArgs", {{"Pid", 2}, {"Ppid", 2}, {"NameForLog", 6}, {"SortBinds", 1}});
// Each field starts with the step 01. FE announces two bytes, 09 A4, which is 2468, twice 1234,
// for Pid; 02 is Ppid 1; 02 70 67 is the text "pg"; 01 is true; 00 ends the record. These are 13
// bytes, the 0D in the request below.
const std::string kBindingsRecord = H("01 FE 09 A4 01 02 01 02 70 67 01 01 00");
const std::string kFirstBindingsRequest =
    FirstEnvelopeMsg(kBindingsArgsName, kBindingsArgsDef) + Msg(H("FF 82 0D") + kBindingsRecord);
const char kVersion[] = "types.GetVersionArgs{}";

class DecoderTest : public ::testing::Test {
 protected:
  // Starts a new stream with a new decoder, so definitions and registrations from an earlier Feed
  // are gone. A test that needs more names has to register them after this call.
  void Feed(std::string data, size_t max_read = static_cast<size_t>(-1)) {
    src_ = std::make_unique<StringSource>(std::move(data), max_read);
    dec_ = std::make_unique<Decoder>(*src_);
    dec_->Register(kBindingsArgsName, GetProcessBindingsArgs());
    dec_->Register(kVersionArgsName, GetVersionArgs());
  }
  // The next request, or its error text prefixed with "error: ".
  std::string Next() {
    auto env = dec_->DecodeEnvelope(ZrProc());
    if (!env.ok()) return "error: " + env.error().message();
    if (env->empty()) return "<nil>";
    return env->value.DebugString();
  }
  // Encodes `values` as an agent would and feeds them.
  void FeedEncoded(const std::vector<Value>& values) {
    // One Encoder writes all the values, so they form a single stream. A failed ASSERT_EQ returns
    // from this function only, before Feed.
    StringSink sink;
    Encoder enc(sink);
    for (const Value& v : values) ASSERT_EQ(enc.Encode(v), core::Ok());
    Feed(sink.data());
  }

  // Destroyed in reverse order at the end of a test, so the decoder goes before the source it
  // refers to.
  std::unique_ptr<StringSource> src_;
  std::unique_ptr<Decoder> dec_;
};

TEST_F(DecoderTest, RequestsAsTheAgentWritesThem) {
  Feed(kFirstVersionRequest + kVersionRequest + kFirstBindingsRequest +
       // Field 2 alone (delta 3), and no terminator at the end of the message.
       Env(kBindingsArgsName, 65, H("03 02 70 67")) +
       // Bytes left after the value are dropped with the message.
       Env(kVersionArgsName, 64, H("00 41 42 43")) + Msg(H("10 00 00")));
  EXPECT_EQ(Next(), kVersion);
  EXPECT_EQ(Next(), kVersion);
  EXPECT_EQ(Next(), BindingsArgs(1234, 1, "pg", true).DebugString());
  // The step 03 leads from -1 to field 2, NameForLog; the fields not sent come out as zero values.
  EXPECT_EQ(Next(), BindingsArgs(0, 0, "pg", false).DebugString());
  EXPECT_EQ(Next(), kVersion);
  // 10 00 00 is id 8, the zero step and a name of length 0, which makes an empty envelope.
  EXPECT_EQ(Next(), "<nil>");
  EXPECT_EQ(Next(), "error: EOF");
  EXPECT_EQ(Next(), "error: EOF");
}

TEST_F(DecoderTest, ShortReadsChangeNothing) {
  Feed(kFirstVersionRequest + kFirstBindingsRequest + kVersionRequest, 1);
  EXPECT_EQ(Next(), kVersion);
  EXPECT_EQ(Next(), BindingsArgs(1234, 1, "pg", true).DebugString());
  EXPECT_EQ(Next(), kVersion);
  EXPECT_EQ(Next(), "error: EOF");
}

// Each case is followed by a good request, which must decode: an error
// costs the rest of its message and nothing more.
TEST_F(DecoderTest, MalformedRequests) {
  const std::string N = kBindingsArgsName;
  const std::string V = kVersionArgsName;
  const std::string d65 = Msg(kBindingsArgsDef);
  // One byte over the longest name accepted; EnvelopeNamesAndKinds covers 1024 itself.
  std::string long_name;
  PutBytes(&long_name, std::string(1025, 'a'));
  std::string string_in_envelope;
  PutBytes(&string_in_envelope, "string");
  // A case may hold several messages, since a single Next reads through definitions until it has a
  // value. A definition with an empty field name, or with a field of the undefined type 99, is
  // therefore accepted on arrival and refused only when a value needs it. A field may also name
  // type 66 before 66 is defined.
  struct Case {
    const char* what;
    // Some of the numbers: FB 02 00 00 00 00 is five bytes holding 2^33, so the id is 2^32. In a
    // record of four fields a first step of 05 gives field 4, one past the last. F8 10 followed by
    // seven zero bytes counts 2^60 elements.
    std::string bytes;
    // The list of 2^60 empty records is a case of its own: a record may end with its message
    // without a terminator, so reading elements one by one need not run out of bytes. EOF is still
    // required.
    std::string error;
  } cases[] = {
      {"empty message", H("00"), "EOF"},
      {"definition with a byte left over", Msg(StructDef(65, "X", {}) + H("00")),
       "extra data in buffer"},
      {"definition of a predefined id", Msg(StructDef(63, "X", {})),
       "duplicate type received: id 63"},
      {"second definition of an id", Msg(kVersionArgsDef), "duplicate type received: id 64"},
      {"value of an undefined id", Msg(H("FF 8C 00")), "unknown type id 70 or corrupted data"},
      {"type id beyond 32 bits", Msg(H("FB 02 00 00 00 00 00")), "type id 4294967296 out of range"},
      {"bare record", Msg(StructDef(66, "GetVersionArgs", {})) + Msg(H("FF 84 00")),
       "local interface type types.ZrProc can only be decoded from remote interface type; "
       "received concrete type GetVersionArgs"},
      {"bare text", Msg(H("0C 00 02 68 69")),
       "local interface type types.ZrProc can only be decoded from remote interface type; "
       "received concrete type string"},
      {"single value framing", Msg(H("10 01 00")),
       "decode: corrupted data: non-zero delta for singleton"},
      {"name length above 2^31", Msg(H("10 00 FC 80 00 00 01")),
       "invalid type name length 2147483649"},
      {"name beyond the message", Msg(H("10 00 05 61 62")),
       "invalid type name length 5: exceeds input size"},
      {"name too long", Msg(H("10 00") + long_name + H("FF 80 01 00")),
       "name too long (1025 bytes): \"aaaaaaaaaaaaaaaaaaaa\"..."},
      {"unregistered name", Env("du-zave/types.Nope", 64, H("00")),
       "name not registered for interface: \"du-zave/types.Nope\""},
      {"concrete value not a record", Env(V, 6, H("00 02 68 69")),
       "type mismatch in decoder: want struct type types.GetVersionArgs; got non-struct"},
      {"concrete id undefined", Env(V, 90, H("00")), "unknown type id 90 or corrupted data"},
      {"concrete id 24, never used on the stream", Env(V, 24, H("00")),
       "unknown type id 24 or corrupted data"},
      {"basic kind of another type", Env("string", 2, H("00 04")),
       "decoding into local type string, received remote type int"},
      {"empty field name", Msg(StructDef(65, "Args", {{"", 2}})) + Env(N, 65, H("00")),
       "empty name for remote field of type Args"},
      {"Pid sent as text",
       Msg(StructDef(65, "GetProcessBindingsArgs", {{"Pid", 6}})) + Env(N, 65, H("00")),
       "wrong type (int64) for received field GetProcessBindingsArgs.Pid"},
      {"no field matches",
       Msg(StructDef(65, "GetProcessBindingsArgs", {{"Other", 2}, {"pid", 2}})) +
           Env(N, 65, H("00")),
       "type mismatch: no fields matched compiling decoder for GetProcessBindingsArgs"},
      {"delta of 2^63", d65 + Env(N, 65, H("F8 80 00 00 00 00 00 00 00 02 00")),
       "decode: corrupted data: negative delta"},
      {"field number beyond the fields", d65 + Env(N, 65, H("05 02 00")),
       "bad data: field numbers out of bounds"},
      {"text beyond the message", d65 + Env(N, 65, H("03 0A 70 67")),
       "invalid string length 10: exceeds input size 2"},
      {"integer beyond the message", d65 + Env(N, 65, H("01 FE 01")),
       "invalid uint data length 2: exceeds input size 1"},
      {"integer of nine bytes", d65 + Env(N, 65, H("01 F7 00 00 00 00 00 00 00 00 00")),
       "encoded unsigned integer out of range"},
      {"value cut after its delta", d65 + Env(N, 65, H("01")), "EOF"},
      {"extra field of an undefined type",
       Msg(StructDef(65, "GetProcessBindingsArgs", {{"Pid", 2}, {"Extra", 99}})) +
           Env(N, 65, H("02 00 00")),
       "bad data: undefined type 99"},
      {"extra field of the never used id 24",
       Msg(StructDef(65, "GetProcessBindingsArgs", {{"Pid", 2}, {"Extra", 24}})) +
           Env(N, 65, H("02 00 00")),
       "bad data: undefined type 24"},
      {"array count differs from its length",
       Msg(StructDef(65, "GetProcessBindingsArgs", {{"Pid", 2}, {"Extra", 66}})) +
           Msg(ListDef(0, 66, 2, 2)) + Env(N, 65, H("02 03 02 04 06 00")),
       "length mismatch in ignoreArray"},
      {"list count beyond the message",
       Msg(StructDef(65, "GetProcessBindingsArgs", {{"Pid", 2}, {"Extra", 66}})) +
           Msg(ListDef(1, 66, 2)) + Env(N, 65, H("02 F8 10 00 00 00 00 00 00 00 02 04")),
       "EOF"},
      {"records listed beyond the message",
       Msg(StructDef(65, "GetProcessBindingsArgs", {{"Pid", 2}, {"Extra", 66}})) +
           Msg(ListDef(1, 66, 67)) + Msg(StructDef(67, "Empty", {})) +
           Env(N, 65, H("02 F8 10 00 00 00 00 00 00 00")),
       "EOF"},
      {"list of a registered kind cut short",
       Msg(ListDef(1, 65, 2)) + Env("[]int", 65, H("00 03 02 04")), "EOF"},
      {"skipped envelope's value beyond the message",
       Msg(StructDef(65, "GetProcessBindingsArgs", {{"Pid", 2}, {"Extra", 8}})) +
           Env(N, 65, H("02") + string_in_envelope + H("0C 7F")),
       "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The leading request defines id 64, which the duplicate definition collides with; the
    // trailing one carries no definition and so relies on that one surviving the error.
    Feed(kFirstVersionRequest + c.bytes + kVersionRequest);
    EXPECT_EQ(Next(), kVersion);
    EXPECT_EQ(Next(), "error: " + c.error);
    EXPECT_EQ(Next(), kVersion);
    EXPECT_EQ(Next(), "error: EOF");
  }
}

TEST_F(DecoderTest, BrokenByteCounts) {
  // No good request follows here, as the start of the next message is lost. The first count is
  // 2^33 and is refused outright; FE promises a two-byte integer and has one byte; 05 promises
  // five bytes of message and has two.
  struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {H("F8 00 00 00 02 00 00 00 00"), "invalid message length"},
      {H("FE 01"), "unexpected EOF"},
      {H("05 10 00"), "unexpected EOF"},
      {H("F7 00"), "encoded unsigned integer out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Feed(kFirstVersionRequest + c.bytes);
    EXPECT_EQ(Next(), kVersion);
    EXPECT_EQ(Next(), "error: " + c.error);
  }
}

TEST_F(DecoderTest, DefinitionsBeforeAnErrorStayKnown) {
  // A bare record fails after its definition has been recorded.
  Feed(Msg(StructDef(65, "GetVersionArgs", {})) + Msg(H("FF 82 00")) +
       Env(kVersionArgsName, 65, H("00")));
  EXPECT_THAT(Next(), ::testing::StartsWith("error: local interface type"));
  // This stream lacks the usual first request, so id 65 can only be known from the definition
  // ahead of the failed value.
  EXPECT_EQ(Next(), kVersion);
}

TEST_F(DecoderTest, RecordsThatDifferFromTheLocalOnes) {
  const Type* item = Type::Struct("agent.Item", {{"A", Type::Int64()}, {"B", Type::String()}});
  // Declared first and given its fields afterwards, because the type of Kids needs a pointer to
  // the struct itself.
  Type* tree = Type::DeclareStruct("agent.Tree");
  tree->SetFields({{"Kids", Type::SliceOf(tree)}, {"N", Type::Int()}});
  const Type* box = Type::Struct("agent.Box", {{"In", Type::Interface()}});
  struct Extra {
    const char* what;
    const Type* type;
    Value value;
  } extras[] = {
      {"list of records", Type::SliceOf(item),
       Value::List(Type::SliceOf(item),
                   {Value::Record(item, {Value::Int(7), Value::String("x")}), Value(item)})},
      {"map", Type::MapOf(Type::String(), Type::Int64()),
       Value::Map(Type::MapOf(Type::String(), Type::Int64()),
                  {{Value::String("a"), Value::Int(1)}, {Value::String("b"), Value::Int(-2)}})},
      {"envelope", Type::Interface(), Value::Envelope("string", Value::String("hi"))},
      {"envelope of a new record type", Type::Interface(),
       Value::Envelope("agent.Box",
                       Value::Record(box, {Value::Envelope("int", Value::Int(3, Type::Int()))}))},
      {"array", Type::ArrayOf(3, Type::Int64()),
       Value::List(Type::ArrayOf(3, Type::Int64()), {Value::Int(1), Value::Int(2), Value::Int(3)})},
      {"marshaled", Type::Marshaled("agent.Stamp", Marshaling::kText),
       Value::Marshaled(Type::Marshaled("agent.Stamp2", Marshaling::kText), "")},
      {"self-referring record", tree,
       Value::Record(tree, {Value::List(Type::SliceOf(tree), {Value(tree), Value(tree)}),
                            Value::Int(4, Type::Int())})},
      {"complex", Type::Complex128(), Value::Complex({1.5, -2})},
      {"bytes", Type::Bytes(), Value::Bytes(std::string("\0\xff", 2))},
  };
  for (Extra& e : extras) {
    SCOPED_TRACE(e.what);
    // The row builds its value with another type than the row's own; this replaces it with one of
    // e.type, so the record below holds a value of its field's type.
    if (e.type->kind() == Kind::kMarshaled) e.value = Value::Marshaled(e.type, "2024-01-01");
    // Extra comes first, so skipping a byte too many or too few would spoil Pid and what follows.
    // It also shifts the field numbers, Pid being 1 here and not 0, which matching by name must
    // absorb.
    const Type* newer =
        Type::Struct("types.GetProcessBindingsArgs", {{"Extra", e.type},
                                                      {"Pid", Type::Int64()},
                                                      {"Ppid", Type::Int64()},
                                                      {"NameForLog", Type::String()},
                                                      {"SortBinds", Type::Bool()}});
    Value args = Value::Record(
        newer, {e.value, Value::Int(1234), Value::Int(1), Value::String("pg"), Value::Bool(true)});
    // Sent twice so that the same received type is also decoded when its definition and field plan
    // are already held.
    FeedEncoded({Value::Envelope(kBindingsArgsName, args, ZrProc()),
                 Value::Envelope(kBindingsArgsName, args, ZrProc())});
    dec_->Register("agent.Box", box);
    EXPECT_EQ(Next(), BindingsArgs(1234, 1, "pg", true).DebugString());
    EXPECT_EQ(Next(), BindingsArgs(1234, 1, "pg", true).DebugString());
    EXPECT_EQ(Next(), "error: EOF");
  }

  SCOPED_TRACE("version request with fields, bindings request without any");
  // Having no field in common is accepted when one side has no fields at all: first both received
  // fields are skipped, then all four local ones stay zero. If both sides have fields and none
  // match, MalformedRequests expects an error.
  const Type* fat_version =
      Type::Struct("types.GetVersionArgs", {{"Verbose", Type::Bool()}, {"Who", Type::String()}});
  const Type* no_fields = Type::Struct("types.GetProcessBindingsArgs", {});
  FeedEncoded({Value::Envelope(kVersionArgsName,
                               Value::Record(fat_version, {Value::Bool(true), Value::String("a")})),
               Value::Envelope(kBindingsArgsName, Value(no_fields))});
  EXPECT_EQ(Next(), kVersion);
  EXPECT_EQ(Next(), BindingsArgs(0, 0, "", false).DebugString());
}

TEST_F(DecoderTest, EnvelopeNamesAndKinds) {
  std::string name1024(1024, 'n');
  Feed(Env(name1024, 64, H("00")) + Env("string", 6, H("00 02 68 69")) + Msg(H("10 00 00")));
  // The first envelope names an id that is not defined: the name itself
  // passed the length check.
  EXPECT_EQ(Next(), "error: name not registered for interface: \"" + name1024 + "\"");
  auto text_env = dec_->DecodeEnvelope(ZrProc());
  ASSERT_TRUE(text_env.ok());
  EXPECT_EQ(core::text::Format("%T", text_env->kind()), "string");
  EXPECT_EQ(text_env->value, Value::String("hi"));
  auto empty = dec_->DecodeEnvelope(ZrProc());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(core::text::Format("%T", empty->kind()), "<nil>");

  Feed(FirstEnvelopeMsg(name1024, kVersionArgsDef) + H("04 FF 80 01 00"));
  dec_->Register(name1024, Type::Struct("t.Long", {}));
  auto got = dec_->DecodeEnvelope();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // %T gives the name of the type, not the long name it was registered under.
  EXPECT_EQ(core::text::Format("%T", got->kind()), "t.Long");
}

TEST_F(DecoderTest, EveryCutOfAStreamEndsCleanly) {
  // One inner list per request, one string per message. The order matters: the second and fourth
  // requests use ids that the first and third define.
  std::vector<std::vector<std::string>> requests = {
      {FirstEnvelopeMsg(kVersionArgsName, kVersionArgsDef), H("04 FF 80 01 00")},
      {kVersionRequest},
      {FirstEnvelopeMsg(kBindingsArgsName, kBindingsArgsDef), Msg(H("FF 82 0D") + kBindingsRecord)},
      {Env(kBindingsArgsName, 65, H("03 02 70 67 00"))},
      {Msg(H("10 00 00"))},
  };
  std::string stream;
  std::vector<size_t> request_ends;
  std::vector<size_t> boundaries = {0};
  for (const auto& r : requests) {
    for (const auto& m : r) {
      stream += m;
      boundaries.push_back(stream.size());
    }
    request_ends.push_back(stream.size());
  }
  // If the first message has n bytes, the first request ends at n + 5. A cut at n lies on a
  // message boundary but completes no request, and gives EOF; a cut at n + 3 gives unexpected EOF.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Feed(stream.substr(0, cut));
    size_t complete = 0;
    while (complete < request_ends.size() && request_ends[complete] <= cut) ++complete;
    for (size_t i = 0; i < complete; ++i)
      EXPECT_THAT(Next(), ::testing::Not(::testing::StartsWith("error")));
    bool at_boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    EXPECT_EQ(Next(), at_boundary ? "error: EOF" : "error: unexpected EOF");
    EXPECT_EQ(Next(), "error: EOF");
  }
}

TEST_F(DecoderTest, MemoryGrowsOnlyWithTheBytesReceived) {
  // A byte count just below 2^33 with only 100 kB behind it.
  Feed(H("F8 00 00 00 01 FF FF FF FF") + std::string(100000, 'x'));
  EXPECT_EQ(Next(), "error: unexpected EOF");
  // 1 MiB is about ten times the bytes received, which leaves room for a buffer that grows in
  // steps, yet far below the 8 GiB announced.
  EXPECT_LT(dec_->buffer_capacity(), size_t{1} << 20);
  EXPECT_EQ(Next(), "error: EOF");
}

// A value of the received type 66, a list of itself, nested `depth` deep.
std::string SelfListValue(int depth) {
  // 01 steps to Pid and 02 sets it to 1; the next 01 steps to Extra. Every further 01 is a list of
  // one element, itself such a list; the first 00 is the empty innermost list and the second ends
  // the record.
  return H("01 02 01") + std::string(static_cast<size_t>(depth), '\x01') + H("00 00");
}

TEST_F(DecoderTest, DeepNestingIsBounded) {
  // The local record has no Extra, so this nesting is walked while being skipped; the records
  // further down nest in values that are kept.
  const std::string self_list =
      Msg(StructDef(65, "GetProcessBindingsArgs", {{"Pid", 2}, {"Extra", 66}})) +
      Msg(ListDef(1, 66, 66));
  for (int depth : {10, 200, 100000}) {
    SCOPED_TRACE(depth);
    Feed(self_list + Env(kBindingsArgsName, 65, SelfListValue(depth)) + kFirstVersionRequest);
    if (depth == 10) {
      EXPECT_EQ(Next(), BindingsArgs(1, 0, "", false).DebugString());
    } else {
      EXPECT_EQ(Next(), "error: decode: values nested more than 100 levels deep");
    }
    EXPECT_EQ(Next(), kVersion);
  }

  // Local records that refer to themselves, and envelopes in envelopes.
  Type* node = Type::DeclareStruct("t.Node");
  node->SetFields({{"Name", Type::String()}, {"Kids", Type::SliceOf(node)}});
  const Type* box = Type::Struct("t.Box", {{"In", Type::Interface()}, {"N", Type::Int()}});
  auto nest_node = [&](int depth) {
    Value v = Value::Record(node, {Value::String("leaf")});
    for (int i = 0; i < depth; ++i) {
      v = Value::Record(node, {Value::String("n"), Value::List(Type::SliceOf(node), {v})});
    }
    return v;
  };
  auto nest_box = [&](int depth) {
    Value v = Value::Record(box, {Value::EmptyEnvelope(), Value::Int(7, Type::Int())});
    for (int i = 0; i < depth; ++i) {
      // N follows the nested envelope and changes by level: 7 innermost, then 0 up to depth - 1.
      // Comparing the values thus shows that decoding resumes at the right place after each inner
      // envelope.
      v = Value::Record(box, {Value::Envelope("t.Box", v), Value::Int(i, Type::Int())});
    }
    return v;
  };
  for (int depth : {10, 1000}) {
    SCOPED_TRACE(depth);
    for (const Value& v : {nest_node(depth), nest_box(depth)}) {
      StringSink sink;
      Encoder enc(sink);
      ASSERT_EQ(enc.Encode(v), core::Ok());
      ASSERT_EQ(enc.Encode(Value::Envelope(kVersionArgsName, Value(GetVersionArgs()))), core::Ok());
      Feed(sink.data());
      dec_->Register("t.Box", box);
      // v is a bare record and not an envelope, so it is read with Decode and its own type.
      auto got = dec_->Decode(v.type());
      if (depth == 10) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, v);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "decode: values nested more than 100 levels deep");
      }
      EXPECT_EQ(Next(), kVersion);
    }
  }
}

// The write end stays open, so a read past the bytes already sent blocks instead of reporting the
// end, and a decoder that wants more than its message hangs.
TEST(DecoderPipeTest, ReadsNoFurtherThanTheMessageInHand) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdSource src(fds[0]);
  Decoder dec(src);
  dec.Register(kVersionArgsName, GetVersionArgs());
  std::string two = kFirstVersionRequest + kVersionRequest;
  // Nothing reads yet, so both requests have to fit in the pipe's buffer or this write would
  // block.
  ASSERT_EQ(::write(fds[1], two.data(), two.size()), static_cast<ssize_t>(two.size()));
  // A separate thread lets the test put a time limit on a blocking decode. The future's destructor
  // waits for that thread, so a stuck one has to be released before the test can return.
  auto decode = [&] {
    return std::async(std::launch::async, [&] { return dec.DecodeEnvelope(); });
  };
  for (int i = 0; i < 2; ++i) {
    auto f = decode();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::close(fds[1]);  // unblock the reader before failing
      f.wait();
      FAIL() << "decode " << i << " waited for bytes it did not need";
    }
    auto env = f.get();
    ASSERT_TRUE(env.ok()) << env.error().message();
    EXPECT_EQ(env->type, GetVersionArgs());
  }
  // The next decode waits for its message, and gets it when it comes.
  auto third = decode();
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(::write(fds[1], kVersionRequest.data(), kVersionRequest.size()),
            static_cast<ssize_t>(kVersionRequest.size()));
  ASSERT_TRUE(third.get().ok());
  ::close(fds[1]);
  auto end = dec.DecodeEnvelope();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "EOF");
  ::close(fds[0]);
}

TEST(DecoderDeathTest, RegisteringOneNameOrTypeTwiceStopsTheProgram) {
  StringSource src("");
  Decoder dec(src);
  dec.Register(kVersionArgsName, GetVersionArgs());
  dec.Register(kVersionArgsName, GetVersionArgs());  // the same pair again is fine
  // EXPECT_DEATH runs its statement in a child process, so dec is unchanged here and the second
  // check starts from the same registrations. That one clashes with the name "int64", which the
  // constructor registers.
  EXPECT_DEATH(dec.Register(kVersionArgsName, GetProcessBindingsArgs()),
               "registering duplicate types for");
  EXPECT_DEATH(dec.Register("int64 again", Type::Int64()), "registering duplicate names for int64");
}

}  // namespace
}  // namespace valuestream
