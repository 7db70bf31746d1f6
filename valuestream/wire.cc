/*
 * Describes types as ordinary values, so that definitions travel through the same encoding as
 * data. The descriptor records are themselves built as local types; DescriptorValue turns a type
 * into such a record for sending, and WireTypeFromDescriptor flattens a received one into a
 * WireType. Both address fields by position, so the field order in MakeDescriptors, the part
 * numbers and WireType::Form must change together. The shared tables are built on first use and
 * then only read. Builtins depends on Descriptors, as PredefinedId does, so MakeDescriptors must
 * call none of them.
 */
#include "valuestream/wire.h"

#include <map>

#include "valuestream/format.h"

namespace valuestream::internal {
namespace {

// Built bottom up, because a record needs its field types first: the common part before all that
// embed it, the field record before its list, the list before the struct record. Field order is
// also the numbering used on the stream.
DescriptorTypes MakeDescriptors() {
  const Type* i32 = Type::Int32();
  DescriptorTypes d{};
  d.common_type = Type::Struct("CommonType", {{"Name", Type::String()}, {"Id", i32}});
  d.array_type = Type::Struct("arrayType",
                              {{"CommonType", d.common_type}, {"Elem", i32}, {"Len", Type::Int()}});
  d.slice_type = Type::Struct("sliceType", {{"CommonType", d.common_type}, {"Elem", i32}});
  d.field_type = Type::Struct("fieldType", {{"Name", Type::String()}, {"Id", i32}});
  // Fit does not retag lists, so DescriptorValue has to build its field list with exactly this
  // type, and PredefinedId recognizes it by this pointer.
  d.field_list = Type::Named("[]fieldType", Type::SliceOf(d.field_type));
  d.struct_type =
      Type::Struct("structType", {{"CommonType", d.common_type}, {"Field", d.field_list}});
  d.map_type =
      Type::Struct("mapType", {{"CommonType", d.common_type}, {"Key", i32}, {"Elem", i32}});
  d.marshaled_type = Type::Struct("marshaledType", {{"CommonType", d.common_type}});
  const Type* m = Type::PointerOf(d.marshaled_type);
  // Field positions equal the values of WireType::Form: 0 array, 1 slice, 2 struct, 3 map, 4 to 6
  // the marshaled forms. The fields are pointers so that unused parts stay null and are left off
  // the stream.
  d.wire_type = Type::Struct("wireType", {{"ArrayT", Type::PointerOf(d.array_type)},
                                          {"SliceT", Type::PointerOf(d.slice_type)},
                                          {"StructT", Type::PointerOf(d.struct_type)},
                                          {"MapT", Type::PointerOf(d.map_type)},
                                          {"SelfEncodedT", m},
                                          {"BinaryMarshalerT", m},
                                          {"TextMarshalerT", m}});
  return d;
}

// Built once and never freed, so the pointers BuiltinWireType hands out stay good for the life of
// the process.
const std::map<int32_t, WireType>& Builtins() {
  static const std::map<int32_t, WireType>* table = [] {
    const DescriptorTypes& d = Descriptors();
    auto* t = new std::map<int32_t, WireType>();
    for (const Type* type : {d.wire_type, d.array_type, d.common_type, d.slice_type, d.struct_type,
                             d.field_type, d.field_list, d.map_type, d.marshaled_type}) {
      int32_t id = PredefinedId(type);
      (*t)[id] = WireTypeFromDescriptor(DescriptorValue(type, id, PredefinedId));
    }
    return t;
  }();
  return *table;
}

}  // namespace

const DescriptorTypes& Descriptors() {
  static const DescriptorTypes d = MakeDescriptors();
  return d;
}

// Basic kinds are settled by kind alone, so integers of every width, named or not, share one id.
int32_t PredefinedId(const Type* t) {
  t = t->Base();
  switch (t->kind()) {
    case Kind::kBool:
      return kBoolId;
    case Kind::kInt:
      return kIntId;
    case Kind::kUint:
      return kUintId;
    case Kind::kFloat:
      return kFloatId;
    case Kind::kBytes:
      return kBytesId;
    case Kind::kString:
      return kStringId;
    case Kind::kComplex:
      return kComplexId;
    case Kind::kInterface:
      return kInterfaceId;
    default:
      break;
  }
  // Descriptor types match by address; a user's struct with the same name and fields gets 0 here
  // and an id of its own.
  const DescriptorTypes& d = Descriptors();
  if (t == d.wire_type) return kWireTypeId;
  if (t == d.array_type) return kArrayTypeId;
  if (t == d.common_type) return kCommonTypeId;
  if (t == d.slice_type) return kSliceTypeId;
  if (t == d.struct_type) return kStructTypeId;
  if (t == d.field_type) return kFieldTypeId;
  if (t == d.field_list) return kFieldListId;
  if (t == d.map_type) return kMapTypeId;
  if (t == d.marshaled_type) return kMarshaledTypeId;
  return 0;
}

bool Definable(const Type* t) {
  t = t->Base();
  switch (t->kind()) {
    case Kind::kArray:
    case Kind::kSlice:
    case Kind::kMap:
    case Kind::kStruct:
    case Kind::kMarshaled:
      // The descriptor types have these kinds too, but both ends already know them, so they are
      // not sent.
      return PredefinedId(t) == 0;
    default:
      return false;
  }
}

const WireType* BuiltinWireType(int32_t id) {
  const auto& b = Builtins();
  auto it = b.find(id);
  return it == b.end() ? nullptr : &it->second;
}

const char* BasicIdName(int32_t id) {
  static const char* const kNames[] = {"bool",  "int",    "uint",    "float",
                                       "bytes", "string", "complex", "interface"};
  // Names are stored in id order from id 1, so 1 maps to index 0 and 8 to index 7. Zero, negative
  // ids and ids above 8 are turned away before indexing.
  if (id < kBoolId || id > kInterfaceId) return nullptr;
  return kNames[id - 1];
}

// `t` must be of a kind handled in the switch, since any other leaves `body` without a type.
Value DescriptorValue(const Type* t, int32_t id, const std::function<int32_t(const Type*)>& id_of) {
  const DescriptorTypes& d = Descriptors();
  t = t->Base();
  // Value::Int makes a 64-bit integer; Record retags it to the Int32 declared for ids.
  Value common = Value::Record(d.common_type, {Value::String(t->WireName()), Value::Int(id)});
  Value body;
  size_t part = 0;
  switch (t->kind()) {
    case Kind::kArray:
      part = 0;
      body = Value::Record(d.array_type,
                           {common, Value::Int(id_of(t->elem())), Value::Int(t->length())});
      break;
    case Kind::kSlice:
      part = 1;
      body = Value::Record(d.slice_type, {common, Value::Int(id_of(t->elem()))});
      break;
    case Kind::kStruct: {
      part = 2;
      std::vector<Value> fields;
      for (const Field& f : t->fields()) {
        // EncodeStruct skips the same fields when it numbers them, so list positions match field
        // numbers. With fields a, b and c where b is not transmitted, c is entry 1 here and number
        // 1 in the data.
        if (!f.transmitted()) continue;
        fields.push_back(
            Value::Record(d.field_type, {Value::String(f.name), Value::Int(id_of(f.type))}));
      }
      body = Value::Record(d.struct_type, {common, Value::List(d.field_list, std::move(fields))});
      break;
    }
    case Kind::kMap:
      part = 3;
      body = Value::Record(d.map_type,
                           {common, Value::Int(id_of(t->key())), Value::Int(id_of(t->elem()))});
      break;
    case Kind::kMarshaled:
      // The three marshaled forms carry the same body and differ only in position, so the values
      // of marshaling() must follow the order of the last three fields of wireType.
      part = 4 + static_cast<size_t>(t->marshaling());
      body = Value::Record(d.marshaled_type, {common});
      break;
    default:
      break;
  }
  // Starts with all seven pointers null and sets one, so the encoder writes a single field. For a
  // slice that is part 1, sent as the step 1 - (-1) = 2.
  Value wire(d.wire_type);
  wire.mutable_field(part) = Value::Pointer(d.wire_type->fields()[part].type, std::move(body));
  return wire;
}

// Expects a value of the wireType record, because field() does not check its index. If several
// parts are present, the first one counts and the rest are ignored.
WireType WireTypeFromDescriptor(const Value& descriptor) {
  WireType w;
  size_t part = 0;
  const Value* held = nullptr;
  for (; part < descriptor.elems().size(); ++part) {
    held = descriptor.field(part).held();
    if (held != nullptr) break;
  }
  // No part was present, so the form stays kNone and the name is empty.
  if (held == nullptr) return w;
  w.form = static_cast<WireType::Form>(part);
  const Value& body = *held;
  // The common part comes first in every body, so the name can be read before the form is known.
  const Value& common = body.field(0);
  w.name = common.field(0).AsString();
  switch (w.form) {
    case WireType::Form::kArray:
      w.elem = static_cast<int32_t>(body.field(1).AsInt());
      w.length = body.field(2).AsInt();
      break;
    case WireType::Form::kSlice:
      w.elem = static_cast<int32_t>(body.field(1).AsInt());
      break;
    case WireType::Form::kStruct:
      for (const Value& f : body.field(1).elems()) {
        // Appended in stream order, which makes the index in `fields` the field number used in the
        // data.
        w.fields.push_back({f.field(0).AsString(), static_cast<int32_t>(f.field(1).AsInt())});
      }
      break;
    case WireType::Form::kMap:
      w.key = static_cast<int32_t>(body.field(1).AsInt());
      // The key sits at position 1 in a map body, which moves the element id to 2; arrays and
      // slices have it at 1.
      w.elem = static_cast<int32_t>(body.field(2).AsInt());
      break;
    // Marshaled forms have nothing beyond the name.
    default:
      break;
  }
  return w;
}

}  // namespace valuestream::internal
