// Every kind of value through a writer and back through a reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "valuestream/reader.h"
#include "valuestream/test_records.h"
#include "valuestream/writer.h"

namespace valuestream {
namespace {

// Encodes `values` on one stream and decodes each back as `locals[i]`.
class RoundTrip {
 public:
  // The encoder is built on sink_, so sink_ has to stay declared before enc_: members are
  // constructed in declaration order, whatever the initializer list says.
  RoundTrip() : enc_(sink_) {}
  // ASSERT_EQ returns from Put alone, not from the calling test. After a failed write the test is
  // marked as failed but runs on, so a decode error may follow as a second symptom.
  void Put(const Value& v) { ASSERT_EQ(enc_.Encode(v), core::Ok()) << v.DebugString(); }
  // Call this after the last Put, since the source is built from what the sink holds at that
  // moment. The reference belongs to this object and ends with it or with the next Reader call,
  // which replaces both source and decoder and starts again at the first message.
  Decoder& Reader() {
    src_ = std::make_unique<StringSource>(sink_.data());
    dec_ = std::make_unique<Decoder>(*src_);
    return *dec_;
  }

 private:
  StringSink sink_;
  Encoder enc_;
  // Declared before dec_ so that it is destroyed after it; the decoder is built on this source.
  std::unique_ptr<StringSource> src_;
  std::unique_ptr<Decoder> dec_;
};

const Type* Stamp(Marshaling how) {
  // Type::Marshaled makes a new type on every call, and types are compared by address. The statics
  // make repeated calls with the same argument give the same pointer, so a sent value and the
  // local type it is decoded as agree.
  static const Type* self = Type::Marshaled("t.Self", Marshaling::kSelf);
  static const Type* bin = Type::Marshaled("t.Bin", Marshaling::kBinary);
  static const Type* txt = Type::Marshaled("t.Text", Marshaling::kText);
  return how == Marshaling::kSelf ? self : how == Marshaling::kBinary ? bin : txt;
}

const Type* Point() {
  // Kept in a static because Type::Struct does not share: a second call with the same name and
  // fields would give a different type.
  static const Type* t = Type::Struct("t.Point", {{"X", Type::Int()}, {"Y", Type::Int()}});
  return t;
}

// Order matters to EveryKindAsARecordField. It addresses -0.0 as index 13, counting Bool(true) as
// 0, and wraps the last entry in an envelope named t.Point. Insert new values after index 13 and
// before the final Point record, or adjust that test.
std::vector<Value> OneOfEachKind() {
  const Type* strings = Type::SliceOf(Type::String());
  const Type* points = Type::SliceOf(Point());
  const Type* arr = Type::ArrayOf(2, Type::Uint16());
  // The same map and list types are spelled out again in the values below. That works because
  // unnamed composites are shared, so each spelling yields one pointer.
  const Type* map = Type::MapOf(Type::String(), Type::SliceOf(Type::Int32()));
  const Type* ptr = Type::PointerOf(Point());
  const Type* port = Type::Named("t.Port", Type::Uint16());
  return {
      Value::Bool(true),
      Value::Int(-5, Type::Int8()),
      Value::Int(INT16_MIN, Type::Int16()),
      Value::Int(INT32_MAX, Type::Int32()),
      Value::Int(INT64_MIN),
      Value::Int(42, Type::Int()),
      Value::Uint(255, Type::Uint8()),
      Value::Uint(65535, Type::Uint16()),
      Value::Uint(UINT32_MAX, Type::Uint32()),
      Value::Uint(UINT64_MAX),
      Value::Uint(1, Type::Uint()),
      Value::Uint(0xdeadbeef, Type::Uintptr()),
      Value::Float(1.5, Type::Float32()),
      Value::Float(-0.0),
      Value::Float(std::numeric_limits<double>::quiet_NaN()),
      Value::Complex({1.5, -2.25}, Type::Complex64()),
      Value::Complex({1e300, 3}),
      Value::String("text \xff with a bad byte"),
      Value::Bytes(std::string("\0\1\2", 3)),
      Value::Marshaled(Stamp(Marshaling::kSelf), "self"),
      Value::Marshaled(Stamp(Marshaling::kBinary), std::string("\0bin", 4)),
      Value::Marshaled(Stamp(Marshaling::kText), "2024-01-01T00:00:00Z"),
      Value::List(strings, {Value::String("a"), Value::String(""), Value::String("c")}),
      Value::List(points, {Value::Record(Point(), {Value::Int(1), Value::Int(0)}), Value(Point())}),
      Value::List(arr, {Value::Uint(0), Value::Uint(9)}),
      Value::Map(map,
                 {{Value::String("x"), Value::List(Type::SliceOf(Type::Int32()), {Value::Int(-1)})},
                  {Value::String(""), Value(Type::SliceOf(Type::Int32()))}}),
      Value::Map(map, {}),
      Value::Pointer(ptr, Value::Record(Point(), {Value::Int(3), Value::Int(4)})),
      Value::Uint(8080, port),
      Value::Record(Point(), {Value::Int(-7), Value::Int(7)}),
  };
}

TEST(RoundTripTest, EveryKindAtTopLevel) {
  std::vector<Value> values = OneOfEachKind();
  // Zero values too, except the null pointer, which cannot be written. A
  // null map at top level arrives as an empty one.
  std::vector<Value> zeros;
  // The set holds what is expected back, not what is written. A map therefore goes in as an empty
  // map here, and the write loop below swaps in the null one.
  for (const Value& v : values) {
    if (v.kind() == Kind::kPointer) continue;
    zeros.push_back(v.kind() == Kind::kMap ? Value::Map(v.type(), {}) : Value(v.type()));
  }
  // Each set gets its own stream, and within a set the values share one encoder and one decoder,
  // so a message also has to survive whatever was sent before it.
  for (const auto* set : {&values, &zeros}) {
    RoundTrip rt;
    for (const Value& v : *set)
      rt.Put(v.kind() == Kind::kMap && v.elems().empty() ? Value(v.type()) : v);
    Decoder& dec = rt.Reader();
    // Decoding must follow the order of writing, as the local type is taken from the value at the
    // same position. The list contains a NaN, so the equality check below needs a Value comparison
    // under which a decoded NaN matches the sent one.
    for (const Value& v : *set) {
      SCOPED_TRACE(v.DebugString());
      auto got = dec.Decode(v.type());
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, v);
    }
  }
}

TEST(RoundTripTest, EveryKindAsARecordField) {
  std::vector<Value> values = OneOfEachKind();
  std::vector<Field> fields;
  // The names run F0, F1, F2 and so on. The leading capital matters: Field::transmitted() refuses
  // a name that does not begin with 'A' to 'Z'.
  for (size_t i = 0; i < values.size(); ++i) {
    fields.push_back({std::string("F").append(std::to_string(i)), values[i].type()});
  }
  fields.push_back({"hidden", Type::String()});  // never transmitted
  // The name is exported, so it is the function kind alone that keeps this field off the stream.
  fields.push_back({"Callback", Type::Func()});
  fields.push_back({"Env", Type::Interface()});
  const Type* all = Type::Struct("t.All", fields);
  std::vector<Value> field_values = values;
  // Field values are matched to fields by position, so these three follow the order of hidden,
  // Callback and Env above.
  field_values.push_back(Value::String("secret"));
  field_values.push_back(Value(Type::Func()));
  field_values.push_back(Value::Envelope("t.Point", values.back()));

  RoundTrip rt;
  rt.Put(Value::Record(all, field_values));
  // A record with nothing but zero values follows the full one on the same stream. It must come
  // back as all zeros, with nothing carried over from the first message.
  rt.Put(Value(all));
  Decoder& dec = rt.Reader();
  // The name has to equal the one given to Value::Envelope above, and must be registered before
  // the Decode that meets the envelope.
  dec.Register("t.Point", Point());
  auto got = dec.Decode(all);
  ASSERT_TRUE(got.ok()) << got.error().message();
  Value want = Value::Record(all, field_values);
  // values.size() is the index of the hidden field, the first one added after the F fields. Its
  // text was set on the sending side, so an empty string here proves it did not travel.
  want.mutable_field(values.size()) = Value::String("");  // not sent
  // -0.0 is a zero and is left out; NaN is not.
  want.mutable_field(13) = Value::Float(0.0);
  EXPECT_EQ(*got, want) << got->DebugString();
  auto zero = dec.Decode(all);
  ASSERT_TRUE(zero.ok()) << zero.error().message();
  EXPECT_EQ(*zero, Value(all));
}

TEST(RoundTripTest, EnvelopesInsideEnvelopesWithNewTypes) {
  // Each envelope's concrete type is new when it is written, so definitions
  // are nested inside the value being written.
  const Type* inner = Type::Struct("t.Inner", {{"S", Type::String()}, {"Deep", Type::Interface()}});
  const Type* outer =
      Type::Struct("t.Outer", {{"Note", Type::Interface()},
                               {"Tags", Type::MapOf(Type::String(), Type::Interface())},
                               {"N", Type::Int()}});
  // Three levels deep: Outer holds an Inner in Note, and Inner holds a zero Point in Deep. Tags
  // adds a list inside an envelope and an empty envelope as map elements.
  Value v = Value::Envelope(
      "t.Outer",
      Value::Record(
          outer,
          {Value::Envelope("t.Inner",
                           Value::Record(inner, {Value::String("in"),
                                                 Value::Envelope("t.Point", Value(Point()))})),
           Value::Map(Type::MapOf(Type::String(), Type::Interface()),
                      {{Value::String("k"),
                        Value::Envelope("[]string", Value::List(Type::SliceOf(Type::String()),
                                                                {Value::String("v")}))},
                       {Value::String("nil"), Value::EmptyEnvelope()}}),
           Value::Int(9, Type::Int())}));
  RoundTrip rt;
  rt.Put(v);
  // On this second write the concrete types are no longer new to the stream, so the same value is
  // tested with and without fresh definitions in front of it.
  rt.Put(v);
  Decoder& dec = rt.Reader();
  // Only the three records are registered. The name "[]string" used in Tags is not, so the test
  // also relies on the decoder resolving that one without help.
  dec.Register("t.Outer", outer);
  dec.Register("t.Inner", inner);
  dec.Register("t.Point", Point());
  for (int i = 0; i < 2; ++i) {
    auto got = dec.Decode(Type::Interface());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, v) << got->DebugString();
  }
}

TEST(RoundTripTest, PointersTravelAsTheirValues) {
  const Type* p = Type::Struct(
      "t.P",
      {{"A", Type::PointerOf(Type::Int())}, {"B", Type::PointerOf(Point())}, {"C", Type::Int()}});
  // Same name and field names as the sender's record but a separate type, with the pointers
  // replaced by what they point to.
  const Type* plain = Type::Struct("t.P", {{"A", Type::Int()}, {"B", Point()}, {"C", Type::Int()}});
  RoundTrip rt;
  // A points to 5 and arrives as a plain 5. B is a null pointer, which is left out, so the
  // receiver's B keeps its zero Point.
  rt.Put(Value::Record(p, {Value::Pointer(Type::PointerOf(Type::Int()), Value::Int(5, Type::Int())),
                           Value(Type::PointerOf(Point())), Value::Int(1, Type::Int())}));
  Decoder& dec = rt.Reader();
  auto got = dec.Decode(plain);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Value::Record(plain, {Value::Int(5, Type::Int()), Value(Point()),
                                        Value::Int(1, Type::Int())}));
}

TEST(RoundTripTest, LocalTypesThatDoNotFit) {
  // Both ends use this shape with a different type for A. Z follows A with a matching type, so A
  // is the only possible cause of an error.
  auto rec = [](const Type* t) { return Type::Struct("t.R", {{"A", t}, {"Z", Type::Int()}}); };
  // Two kinds of failure are listed. Range errors depend on the value: 300 does not fit int8,
  // whose maximum is 127, and 256 is one past uint8. Type errors depend on the declarations and
  // name the local type; the map key case expects one even though the map sent is empty.
  struct Case {
    const char* what;
    const Type* sent;
    Value value;
    const Type* local;
    std::string error;
  } cases[] = {
      {"int8 overflow", Type::Int64(), Value::Int(300), Type::Int8(),
       "value for \"A\" out of range"},
      {"int32 underflow", Type::Int64(), Value::Int(INT64_MIN), Type::Int32(),
       "value for \"A\" out of range"},
      {"uint8 overflow", Type::Uint64(), Value::Uint(256), Type::Uint8(),
       "value for \"A\" out of range"},
      {"float32 overflow", Type::Float64(), Value::Float(1e300), Type::Float32(),
       "value for \"A\" out of range"},
      {"int for uint", Type::Int64(), Value::Int(1), Type::Uint64(),
       "wrong type (uint64) for received field R.A"},
      {"list element", Type::SliceOf(Type::String()),
       Value::List(Type::SliceOf(Type::String()), {Value::String("x")}), Type::SliceOf(Type::Int()),
       "wrong type ([]int) for received field R.A"},
      {"array length", Type::ArrayOf(2, Type::Int()),
       Value::List(Type::ArrayOf(2, Type::Int()), {Value::Int(1), Value::Int(2)}),
       Type::ArrayOf(3, Type::Int()), "wrong type ([3]int) for received field R.A"},
      {"map key", Type::MapOf(Type::Int(), Type::Int()),
       Value::Map(Type::MapOf(Type::Int(), Type::Int()), {}),
       Type::MapOf(Type::String(), Type::Int()),
       "wrong type (map[string]int) for received field R.A"},
      {"marshaling", Stamp(Marshaling::kBinary), Value::Marshaled(Stamp(Marshaling::kBinary), "b"),
       Stamp(Marshaling::kText), "wrong type (t.Text) for received field R.A"},
      {"record from a list", Type::SliceOf(Type::Int()),
       Value::List(Type::SliceOf(Type::Int()), {Value::Int(1)}), Point(),
       "wrong type (t.Point) for received field R.A"},
      {"envelope from text", Type::String(), Value::String("x"), Type::Interface(),
       "wrong type (interface {}) for received field R.A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoundTrip rt;
    rt.Put(Value::Record(rec(c.sent), {c.value, Value::Int(1, Type::Int())}));
    Decoder& dec = rt.Reader();
    // rec builds a new t.R here, so the record types at the two ends are never the same pointer
    // and have to be matched by their content. The expected texts say R.A because the part before
    // the dot is dropped.
    auto got = dec.Decode(rec(c.local));
    ASSERT_FALSE(got.ok()) << got->DebugString();
    EXPECT_EQ(got.error().message(), c.error);
  }

  SCOPED_TRACE("narrower types that do fit");
  RoundTrip rt;
  rt.Put(Value::Record(rec(Type::Float64()), {Value::Float(0.1), Value::Int(1, Type::Int())}));
  auto got = rt.Reader().Decode(rec(Type::Float32()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Losing precision is not an error, unlike leaving the range. 0.1 is rounded to the nearest
  // float, and widening that gives about 0.100000001, so comparing with the double 0.1 would fail.
  EXPECT_EQ(got->field(0).AsFloat(), static_cast<double>(0.1f));
}

TEST(RoundTripTest, MapFromATypeToItselfAcceptsTwoDifferentSentTypes) {
  // The sender's key and element types differ, and each fits the one local
  // type: checked on its own, neither stands for the other.
  const Type* size = Type::Struct("t.Size", {{"X", Type::Int()}, {"Y", Type::Int()}});
  const Type* pair32 = Type::ArrayOf(2, Type::Int32());
  const Type* pair64 = Type::ArrayOf(2, Type::Int64());
  const Type* pair = Type::ArrayOf(2, Type::Int());
  auto ints = [](const Type* t, const Type* elem, int64_t a, int64_t b) {
    return Value::List(t, {Value::Int(a, elem), Value::Int(b, elem)});
  };
  auto xy = [](const Type* t, int64_t x, int64_t y) {
    return Value::Record(t, {Value::Int(x, Type::Int()), Value::Int(y, Type::Int())});
  };
  struct Case {
    const char* what;
    Value sent;
    Value want;
  } cases[] = {
      {"arrays",
       Value::Map(Type::MapOf(pair32, pair64),
                  {{ints(pair32, Type::Int32(), 1, 2), ints(pair64, Type::Int64(), 3, 4)}}),
       Value::Map(Type::MapOf(pair, pair),
                  {{ints(pair, Type::Int(), 1, 2), ints(pair, Type::Int(), 3, 4)}})},
      {"records", Value::Map(Type::MapOf(Point(), size), {{xy(Point(), 1, 2), xy(size, 3, 4)}}),
       Value::Map(Type::MapOf(Point(), Point()), {{xy(Point(), 1, 2), xy(Point(), 3, 4)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Type* local = c.want.type();
    // The same map is also wrapped in a record, so that the match is made once for a top-level
    // value and once for a field, using a single decoder.
    const Type* sent_record = Type::Struct("t.M", {{"M", c.sent.type()}});
    const Type* local_record = Type::Struct("t.M", {{"M", local}});
    RoundTrip rt;
    rt.Put(c.sent);
    rt.Put(Value::Record(sent_record, {c.sent}));
    Decoder& dec = rt.Reader();
    auto top = dec.Decode(local);
    ASSERT_TRUE(top.ok()) << top.error().message();
    // The printed forms are compared here, not the values themselves.
    EXPECT_EQ(top->DebugString(), c.want.DebugString());
    auto field = dec.Decode(local_record);
    ASSERT_TRUE(field.ok()) << field.error().message();
    EXPECT_EQ(field->DebugString(), Value::Record(local_record, {c.want}).DebugString());
  }
}

}  // namespace
}  // namespace valuestream
