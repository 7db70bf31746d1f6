/*
 * Decodes a stream of self-describing messages into Values shaped by the caller's local types.
 * Decode takes the lock, drops what is left of the last message and lets TypeSequence read
 * definitions until a type id announces a value; DecodeTop then checks that id against the local
 * type and DecodeInto walks both together. Records go through a cached Plan that pairs received
 * fields with local ones, and fields without a partner are passed over by Skip. Definitions, plans
 * and registered names last as long as the Decoder, so one Decoder must read a stream from its
 * start.
 */
#include "valuestream/reader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/os/abort.h"
#include "valuestream/coding.h"
#include "valuestream/format.h"
#include "valuestream/wire.h"

namespace valuestream {

using core::Error;
using core::MaybeError;
using core::Result;
using internal::WireType;

namespace {

// Message buffers above this size are released before the next message.
constexpr size_t kKeepCapacity = size_t{1} << 20;
// A message body is read in pieces of at most max(kMinChunk, bytes so far),
// so that memory grows with the bytes that actually arrive, not with what
// the byte count announces.
constexpr size_t kMinChunk = size_t{64} << 10;
constexpr uint64_t kNegativeDelta = uint64_t{1} << 63;
// Lists and maps are not sized from their announced count beyond this: a
// Value is far larger than the byte an element may take on the stream, so
// room is made as elements actually arrive.
constexpr uint64_t kMaxReserve = 1024;

Error DepthError() {
  return Error(core::text::Format("decode: values nested more than %d levels deep", kMaxDepth));
}

Error OutOfRange(const std::string& what) {
  return Error(core::text::Format("value for %q out of range", what));
}

// A received float for a local float of `bits` bits: a finite value beyond
// the float32 range does not fit.
MaybeError FitFloat(int bits, double v, const std::string& what, double* out) {
  // NaN fails the first comparison and infinity the second, so both pass through, while 1e39 is
  // refused. The cast then rounds to float precision, so the Value holds what a float would.
  if (bits == 32) {
    double a = std::fabs(v);
    if (a > static_cast<double>(FLT_MAX) && a <= DBL_MAX) return OutOfRange(what);
    v = static_cast<double>(static_cast<float>(v));
  }
  *out = v;
  return core::Ok();
}

[[noreturn]] void Die(const std::string& why) { core::os::PrintAndAbort("valuestream: " + why); }

}  // namespace

// Registers the basic types and a slice of each under their ToString text, so envelopes holding
// them decode without a further call to Register. The source is used by reference and must outlive
// the Decoder.
Decoder::Decoder(Source& source) : source_(source) {
  for (const Type* t : {Type::Int(), Type::Int8(), Type::Int16(), Type::Int32(), Type::Int64(),
                        Type::Uint(), Type::Uint8(), Type::Uint16(), Type::Uint32(), Type::Uint64(),
                        Type::Uintptr(), Type::Float32(), Type::Float64(), Type::Complex64(),
                        Type::Complex128(), Type::Bool(), Type::String()}) {
    Register(t->ToString(), t);
    const Type* list = Type::SliceOf(t);
    Register(list->ToString(), list);
  }
}

// Keeps names and types one to one: repeating a pair changes nothing, a conflict in either
// direction aborts the process. Types are compared by address. Takes the lock, so it must not be
// called from code that already holds it.
void Decoder::Register(std::string name, const Type* type) {
  std::lock_guard<std::mutex> lock(mu_);
  auto byname = names_.find(name);
  if (byname != names_.end() && byname->second != type) {
    Die(core::text::Format("registering duplicate types for %q: %s != %s", name,
                           byname->second->ToString(), type->ToString()));
  }
  auto bytype = registered_.find(type);
  if (bytype != registered_.end() && bytype->second != name) {
    Die(core::text::Format("registering duplicate names for %s: %q != %q", type->ToString(),
                           bytype->second, name));
  }
  registered_[type] = name;
  names_[std::move(name)] = type;
}

size_t Decoder::buffer_capacity() {
  std::lock_guard<std::mutex> lock(mu_);
  return msg_.capacity();
}

// Leaves locking to Decode, since the mutex is not recursive. An empty envelope is a success that
// returns a default Envelope.
Result<Envelope> Decoder::DecodeEnvelope(const Type* iface) {
  Result<Value> v = Decode(iface != nullptr ? iface : Type::Interface());
  if (!v.ok()) return v.error();
  Envelope e;
  if (const Value* held = v->held()) {
    e.name = v->envelope_name();
    e.value = *held;
    e.type = e.value.type();
  }
  return e;
}

// Holds the lock through the whole call, including waits for input, so Register and
// buffer_capacity wait too. A Value is returned only when everything was read.
Result<Value> Decoder::Decode(const Type* local) {
  std::lock_guard<std::mutex> lock(mu_);
  pos_ = msg_.size();  // whatever an earlier decode left is never read
  Result<int32_t> id = TypeSequence(false, 0);
  if (!id.ok()) return id.error();
  Value out;
  RETURN_IF_ERROR(DecodeTop(*id, local, &out, 0));
  return out;
}

// ---- Messages ----

MaybeError Decoder::ReadCount(uint64_t* count) {
  // The count comes straight from the source, one byte first, so that no byte beyond it is taken.
  char first;
  Result<size_t> got = source_.Read(&first, 1);
  if (!got.ok()) return got.error();
  // Input ending between messages is a plain EOF; ending inside a count or body is an unexpected
  // one.
  if (*got == 0) return Error("EOF");
  auto b = static_cast<uint8_t>(first);
  if (b < 0x80) {
    *count = b;
    return core::Ok();
  }
  // The byte is a negated length: FE is -2, so two bytes follow; 80 would mean 128 and is refused.
  int n = -static_cast<int>(static_cast<int8_t>(b));
  if (n > kMaxUintBytes) return Error("encoded unsigned integer out of range");
  char bytes[kMaxUintBytes];
  int have = 0;
  while (have < n) {
    got = source_.Read(bytes + have, static_cast<size_t>(n - have));
    if (!got.ok()) return got.error();
    if (*got == 0) return Error("unexpected EOF");
    have += static_cast<int>(*got);
  }
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) x = x << 8 | static_cast<uint8_t>(bytes[i]);
  *count = x;
  return core::Ok();
}

MaybeError Decoder::ReadMessage() {
  // clear() may keep the capacity, so a buffer that grew for one large message is swapped away
  // instead.
  if (msg_.capacity() > kKeepCapacity) {
    std::string().swap(msg_);
  } else {
    msg_.clear();
  }
  pos_ = 0;
  uint64_t count;
  RETURN_IF_ERROR(ReadCount(&count));
  if (count >= kMaxMessageBody) return Error("invalid message length");
  auto want = static_cast<size_t>(count);
  size_t filled = 0;
  MaybeError err;
  while (filled < want) {
    if (filled == msg_.size()) {
      // Grows only when the last piece is full: to 64 KiB, then 128, 256 and so on in total, cut
      // to the announced size.
      msg_.resize(filled + std::min(want - filled, std::max(kMinChunk, filled)));
    }
    Result<size_t> got = source_.Read(msg_.data() + filled, msg_.size() - filled);
    if (!got.ok()) {
      err = got.error();
      break;
    }
    if (*got == 0) {
      err = Error("unexpected EOF");
      break;
    }
    filled += *got;
  }
  msg_.resize(filled);
  // Marks a partial body as consumed, so none of it is parsed.
  if (err.failed()) pos_ = filled;
  return err;
}

// ---- Primitives on the current message ----

MaybeError Decoder::GetU(uint64_t* v) {
  std::string_view in(msg_.data() + pos_, left());
  MaybeError err = GetUint(&in, v);
  pos_ = msg_.size() - in.size();
  return err;
}

MaybeError Decoder::GetI(int64_t* v) {
  uint64_t u;
  RETURN_IF_ERROR(GetU(&u));
  *v = UintToInt(u);
  return core::Ok();
}

// Excludes INT32_MIN so that TypeSequence can negate any id without overflow.
MaybeError Decoder::GetTypeId(int32_t* id) {
  int64_t v;
  RETURN_IF_ERROR(GetI(&v));
  if (v > INT32_MAX || v < -INT32_MAX)
    return Error(core::text::Format("type id %d out of range", v));
  *id = static_cast<int32_t>(v);
  return core::Ok();
}

// Checks the announced length against the rest of the message before anything is copied. `bytes`
// only chooses the error text. On success the position is at the first byte of the text.
MaybeError Decoder::GetTextLength(bool bytes, size_t* n) {
  uint64_t count;
  RETURN_IF_ERROR(GetU(&count));
  if (count > left()) {
    return Error(core::text::Format(bytes ? "invalid byte string length %d: exceeds input size %d"
                                          : "invalid string length %d: exceeds input size %d",
                                    count, left()));
  }
  *n = static_cast<size_t>(count);
  return core::Ok();
}

MaybeError Decoder::GetText(bool bytes, std::string* out) {
  size_t n;
  RETURN_IF_ERROR(GetTextLength(bytes, &n));
  out->assign(msg_, pos_, n);
  pos_ += n;
  return core::Ok();
}

MaybeError Decoder::SkipText(bool bytes) {
  size_t n;
  RETURN_IF_ERROR(GetTextLength(bytes, &n));
  pos_ += n;
  return core::Ok();
}

// ---- Types ----

// Reads definitions until a type id that announces a value. Only here does
// reading move on to the next message.
Result<int32_t> Decoder::TypeSequence(bool in_envelope, int depth) {
  for (;;) {
    // A definition may be the last thing in its message, in which case the next message carries
    // on. An empty message is not passed over: reading its type id fails.
    if (left() == 0) RETURN_IF_ERROR(ReadMessage());
    int32_t id;
    RETURN_IF_ERROR(GetTypeId(&id));
    if (id >= 0) return id;
    // A negative id introduces a definition: -65 defines type 65.
    RETURN_IF_ERROR(ReadDefinition(-id, depth));
    if (left() > 0) {
      if (!in_envelope) return Error("extra data in buffer");
      // An envelope's definitions may be followed, in the same message, by
      // the byte count of the value block; the block itself follows the
      // concrete type id.
      uint64_t ignored;
      RETURN_IF_ERROR(GetU(&ignored));
    }
  }
}

// Ids below kFirstUserId are reserved, and a received id is never redefined, because cached plans
// and earlier definitions depend on it staying the same.
MaybeError Decoder::ReadDefinition(int32_t id, int depth) {
  if (id < kFirstUserId || wire_.count(id) != 0) {
    return Error(core::text::Format("duplicate type received: id %d", id));
  }
  Value descriptor;
  // The descriptor is decoded as an ordinary record, using the built-in definition of kWireTypeId.
  // The ids it mentions are not looked up here; PlanFor, Compatible and Skip do that when they
  // meet them.
  RETURN_IF_ERROR(
      DecodeStruct(internal::Descriptors().wire_type, kWireTypeId, &descriptor, depth + 1));
  wire_.emplace(id, internal::WireTypeFromDescriptor(descriptor));
  return core::Ok();
}

// Received definitions come first, then built-in ones. The marshaled id resolves only for the
// descriptors' own marshaled type, so a stream cannot use it elsewhere.
const WireType* Decoder::Lookup(int32_t id, const Type* local) const {
  auto it = wire_.find(id);
  if (it != wire_.end()) return &it->second;
  if (id == kMarshaledTypeId && local != internal::Descriptors().marshaled_type) return nullptr;
  return internal::BuiltinWireType(id);
}

bool Decoder::Known(int32_t id) const {
  return internal::BasicIdName(id) != nullptr || Lookup(id) != nullptr;
}

std::string Decoder::TypeName(int32_t id) const {
  if (const char* basic = internal::BasicIdName(id)) return basic;
  if (const WireType* w = Lookup(id)) return w->name;
  return core::text::Format("%d", id);
}

// Decides whether a received type can fill a local one by walking both structures. Pointers are
// ignored since they are not on the stream, number widths are left to the range checks in
// DecodeInto, and running past kMaxDepth counts as a mismatch.
bool Decoder::Compatible(const Type* local, int32_t id, InProgress* in_progress, int depth) const {
  if (depth > kMaxDepth) return false;
  local = local->Base();
  // A local type may meet several received types (a map from P to P whose
  // sender has two different types for key and element): each pair is
  // checked on its own. Any mismatch fails the whole check, so a pair met
  // again is either still being checked or was found compatible.
  if (!in_progress->emplace(local, id).second) return true;
  const WireType* w = Lookup(id, local);
  if (local->kind() == Kind::kMarshaled) {
    // Subtracting kSelf lines up the received form with the local marshaling, so both enums must
    // list their values in the same order.
    return w != nullptr && w->marshaled() &&
           static_cast<int>(w->form) - static_cast<int>(WireType::Form::kSelf) ==
               static_cast<int>(local->marshaling());
  }
  // Marshaled data fits no other kind, not even bytes.
  if (w != nullptr && w->marshaled()) return false;
  switch (local->kind()) {
    case Kind::kBool:
      return id == kBoolId;
    case Kind::kInt:
      return id == kIntId;
    case Kind::kUint:
      return id == kUintId;
    case Kind::kFloat:
      return id == kFloatId;
    case Kind::kComplex:
      return id == kComplexId;
    case Kind::kString:
      return id == kStringId;
    case Kind::kBytes:
      return id == kBytesId;
    case Kind::kInterface:
      return id == kInterfaceId;
    case Kind::kArray:
      return w != nullptr && w->form == WireType::Form::kArray && w->length == local->length() &&
             Compatible(local->elem(), w->elem, in_progress, depth + 1);
    case Kind::kSlice:
      return w != nullptr && w->form == WireType::Form::kSlice &&
             Compatible(local->elem(), w->elem, in_progress, depth + 1);
    case Kind::kMap:
      return w != nullptr && w->form == WireType::Form::kMap &&
             Compatible(local->key(), w->key, in_progress, depth + 1) &&
             Compatible(local->elem(), w->elem, in_progress, depth + 1);
    case Kind::kStruct:
      // Fields are not compared here; PlanFor does that when such a record is decoded. This also
      // ends the walk at records that contain themselves.
      return w != nullptr && w->form == WireType::Form::kStruct;
    default:
      return false;
  }
}

// Builds, once per pair of local type and received id, the table DecodeStruct works from. With A,
// B, C received and A, C local, `local` becomes 0, -1, 1, and `wire` keeps the three type ids for
// decoding or skipping. Failures are not cached, so they are worked out again.
Result<const Decoder::Plan*> Decoder::PlanFor(const Type* local, int32_t id) {
  auto key = std::make_pair(local, id);
  auto it = plans_.find(key);
  if (it != plans_.end()) return &it->second;
  const WireType* w = Lookup(id, local);
  if (w == nullptr && internal::BasicIdName(id) == nullptr) {
    return Error(core::text::Format("unknown type id %d or corrupted data", id));
  }
  if (w == nullptr || w->form != WireType::Form::kStruct) {
    return Error(core::text::Format("type mismatch in decoder: want struct type %s; got non-struct",
                                    local->ToString()));
  }
  Plan plan;
  int stored = 0;
  for (const internal::WireField& f : w->fields) {
    if (f.name.empty()) {
      return Error(core::text::Format("empty name for remote field of type %s", w->name));
    }
    int index = local->FieldIndex(f.name);
    // A name that is not exported is treated as absent even if the local type has it. A matched
    // field with the wrong type fails the whole record instead of being skipped.
    if (index >= 0 && IsExportedName(f.name)) {
      InProgress in_progress;
      const Type* field_type = local->fields()[static_cast<size_t>(index)].type;
      if (!Compatible(field_type, f.id, &in_progress, 0)) {
        return Error(core::text::Format("wrong type (%s) for received field %s.%s",
                                        field_type->ToString(), w->name, f.name));
      }
      ++stored;
    } else {
      index = -1;
    }
    plan.local.push_back(index);
    plan.wire.push_back(f.id);
  }
  // Sharing no field is taken as a wrong type, unless one side has no fields at all.
  if (stored == 0 && !local->fields().empty() && !w->fields.empty()) {
    return Error(core::text::Format("type mismatch: no fields matched compiling decoder for %s",
                                    local->BaseName()));
  }
  // Callers keep this pointer while nested records add plans, so plans_ must not move its
  // elements.
  return &plans_.emplace(key, std::move(plan)).first->second;
}

// ---- Values ----

MaybeError Decoder::DecodeTop(int32_t id, const Type* local, Value* out, int depth) {
  // Pointers leave no trace on the stream, so the value they point to is decoded and wrapped.
  if (local->kind() == Kind::kPointer) {
    Value inner;
    RETURN_IF_ERROR(DecodeTop(id, local->elem(), &inner, depth + 1));
    *out = Value::Pointer(local, std::move(inner));
    return core::Ok();
  }
  // Records bypass the checks below: PlanFor does its own, and no zero byte precedes their fields.
  if (local->kind() == Kind::kStruct) return DecodeStruct(local, id, out, depth);
  if (!Known(id)) return Error(core::text::Format("unknown type id %d or corrupted data", id));
  InProgress in_progress;
  if (!Compatible(local, id, &in_progress, 0)) {
    if (local->kind() == Kind::kInterface) {
      return Error(core::text::Format(
          "local interface type %s can only be decoded from remote interface type; "
          "received concrete type %s",
          local->ToString(), TypeName(id)));
    }
    return Error(core::text::Format("decoding into local type %s, received remote type %s",
                                    local->ToString(), TypeName(id)));
  }
  // Outside a record, a value that is not one itself is preceded by a zero delta.
  uint64_t delta;
  RETURN_IF_ERROR(GetU(&delta));
  if (delta != 0) return Error("decode: corrupted data: non-zero delta for singleton");
  return DecodeInto(local, id, local->ToString(), out, depth);
}

// Reads pairs of delta and value until a zero delta or the end of the message. Fields the sender
// left out keep what Value(local) gave them. `out` is assigned only after the whole record was
// read.
MaybeError Decoder::DecodeStruct(const Type* local, int32_t id, Value* out, int depth) {
  if (depth > kMaxDepth) return DepthError();
  Result<const Plan*> plan = PlanFor(local, id);
  if (!plan.ok()) return plan.error();
  const Plan& p = **plan;
  Value record(local);
  uint64_t next = 0;  // the field number after the last one read
  while (left() > 0) {
    uint64_t delta;
    RETURN_IF_ERROR(GetU(&delta));
    if (delta >= kNegativeDelta) return Error("decode: corrupted data: negative delta");
    if (delta == 0) break;  // terminator
    // `next` never exceeds the field count, so the subtraction cannot wrap and the sum below stays
    // in range. With three fields, deltas 2, 1, 0 read the second and third and stop; a 1 in place
    // of the 0 would be refused here.
    if (delta > p.local.size() - next) return Error("bad data: field numbers out of bounds");
    size_t field = static_cast<size_t>(next + delta - 1);
    next = field + 1;
    int index = p.local[field];
    if (index < 0) {
      // The value must be consumed although it is not kept, or the next delta would be read from
      // its bytes.
      RETURN_IF_ERROR(Skip(p.wire[field], depth + 1));
    } else {
      const Field& f = local->fields()[static_cast<size_t>(index)];
      RETURN_IF_ERROR(DecodeInto(f.type, p.wire[field], f.name,
                                 &record.mutable_field(static_cast<size_t>(index)), depth + 1));
    }
  }
  *out = std::move(record);
  return core::Ok();
}

// Reads a value of the received type `id` into a value of `local`; the two
// have been found compatible.
MaybeError Decoder::DecodeInto(const Type* local, int32_t id, const std::string& what, Value* out,
                               int depth) {
  if (depth > kMaxDepth) return DepthError();
  switch (local->kind()) {
    case Kind::kPointer: {
      Value inner;
      RETURN_IF_ERROR(DecodeInto(local->elem(), id, what, &inner, depth + 1));
      *out = Value::Pointer(local, std::move(inner));
      return core::Ok();
    }
    case Kind::kBool: {
      uint64_t u;
      RETURN_IF_ERROR(GetU(&u));
      *out = Value::Bool(u != 0, local);
      return core::Ok();
    }
    case Kind::kInt: {
      int64_t i;
      RETURN_IF_ERROR(GetI(&i));
      if (local->bits() < 64) {
        // Eight bits give a max of 127: -128 passes, 128 is refused.
        int64_t max = (int64_t{1} << (local->bits() - 1)) - 1;
        if (i > max || i < -max - 1) return OutOfRange(what);
      }
      *out = Value::Int(i, local);
      return core::Ok();
    }
    case Kind::kUint: {
      uint64_t u;
      RETURN_IF_ERROR(GetU(&u));
      // Any bit above the width is an overflow: 256 >> 8 is 1. The width test comes first because
      // shifting by 64 is undefined.
      if (local->bits() < 64 && u >> local->bits() != 0) return OutOfRange(what);
      *out = Value::Uint(u, local);
      return core::Ok();
    }
    case Kind::kFloat: {
      uint64_t u;
      RETURN_IF_ERROR(GetU(&u));
      double f;
      RETURN_IF_ERROR(FitFloat(local->bits(), FloatFromBits(u), what, &f));
      *out = Value::Float(f, local);
      return core::Ok();
    }
    case Kind::kComplex: {
      uint64_t re, im;
      RETURN_IF_ERROR(GetU(&re));
      RETURN_IF_ERROR(GetU(&im));
      // bits() covers both parts, so each half of a 64-bit complex is checked as a 32-bit float.
      int part_bits = local->bits() / 2;
      double r, i;
      RETURN_IF_ERROR(FitFloat(part_bits, FloatFromBits(re), what, &r));
      RETURN_IF_ERROR(FitFloat(part_bits, FloatFromBits(im), what, &i));
      *out = Value::Complex({r, i}, local);
      return core::Ok();
    }
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kMarshaled: {
      std::string s;
      RETURN_IF_ERROR(GetText(local->kind() != Kind::kString, &s));
      *out = Value::String(std::move(s), local);
      return core::Ok();
    }
    case Kind::kInterface:
      return DecodeInterface(local, out, depth);
    case Kind::kStruct:
      return DecodeStruct(local, id, out, depth);
    case Kind::kArray:
    case Kind::kSlice: {
      // Compatible has already matched this id to a list. `w` stays in use while elements are
      // decoded, and an envelope among them can add definitions, so wire_ must not move its
      // elements.
      const WireType* w = Lookup(id);
      uint64_t count;
      RETURN_IF_ERROR(GetU(&count));
      if (local->kind() == Kind::kArray && count != static_cast<uint64_t>(local->length())) {
        return Error("length mismatch in decodeArray");
      }
      std::vector<Value> elems;
      elems.reserve(static_cast<size_t>(std::min<uint64_t>(count, kMaxReserve)));
      for (uint64_t i = 0; i < count; ++i) {
        // Every element takes at least one byte: a record element would
        // otherwise end with the message and a large count spin on nothing.
        if (left() == 0) return Error("EOF");
        elems.emplace_back();
        RETURN_IF_ERROR(DecodeInto(local->elem(), w->elem, what, &elems.back(), depth + 1));
      }
      *out = Value::List(local, std::move(elems));
      return core::Ok();
    }
    case Kind::kMap: {
      const WireType* w = Lookup(id);
      uint64_t count;
      RETURN_IF_ERROR(GetU(&count));
      // Entries keep the order of the stream; equal keys are not looked for here.
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, kMaxReserve)));
      for (uint64_t i = 0; i < count; ++i) {
        if (left() == 0) return Error("EOF");
        entries.emplace_back();
        RETURN_IF_ERROR(DecodeInto(local->key(), w->key, what, &entries.back().first, depth + 1));
        RETURN_IF_ERROR(
            DecodeInto(local->elem(), w->elem, what, &entries.back().second, depth + 1));
      }
      *out = Value::Map(local, std::move(entries));
      return core::Ok();
    }
    case Kind::kFunc:
    case Kind::kChan:
      break;
  }
  return Error(core::text::Format("cannot decode into %s", local->ToString()));
}

// Reads an envelope: the name, then any definitions and the concrete type id, then a byte count
// and the value. The name selects the local type, which may differ from the sender's as long as
// DecodeTop can match the two.
MaybeError Decoder::DecodeInterface(const Type* iface, Value* out, int depth) {
  uint64_t n;
  RETURN_IF_ERROR(GetU(&n));
  if (n > kMaxNameField) return Error(core::text::Format("invalid type name length %d", n));
  if (n > left())
    return Error(core::text::Format("invalid type name length %d: exceeds input size", n));
  // A copy, because TypeSequence may load another message over msg_.
  std::string name = msg_.substr(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  // An empty name is the whole of an empty envelope; no type or value follows.
  if (name.empty()) {
    *out = Value::EmptyEnvelope(iface);
    return core::Ok();
  }
  if (name.size() > kMaxNameLength) {
    return Error(core::text::Format("name too long (%d bytes): %.20q...", name.size(), name));
  }
  auto reg = names_.find(name);
  if (reg == names_.end()) {
    return Error(core::text::Format("name not registered for interface: %q", name));
  }
  Result<int32_t> id = TypeSequence(true, depth);
  if (!id.ok()) return id.error();
  uint64_t ignored;  // the value's byte count: only needed for skipping
  RETURN_IF_ERROR(GetU(&ignored));
  Value concrete;
  RETURN_IF_ERROR(DecodeTop(*id, reg->second, &concrete, depth + 1));
  *out = Value::Envelope(std::move(name), std::move(concrete), iface);
  return core::Ok();
}

// ---- Skipping ----

MaybeError Decoder::Skip(int32_t id, int depth) {
  // Mirrors DecodeInto without building Values, and must consume exactly the same bytes for each
  // type.
  if (depth > kMaxDepth) return DepthError();
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId: {
      uint64_t u;
      return GetU(&u);
    }
    case kComplexId: {
      uint64_t u;
      RETURN_IF_ERROR(GetU(&u));
      return GetU(&u);
    }
    case kBytesId:
      return SkipText(true);
    case kStringId:
      return SkipText(false);
    case kInterfaceId:
      return SkipInterface(depth);
    default:
      break;
  }
  const WireType* w = Lookup(id);
  if (w == nullptr) return Error(core::text::Format("bad data: undefined type %s", TypeName(id)));
  switch (w->form) {
    case WireType::Form::kArray:
    case WireType::Form::kSlice:
    case WireType::Form::kMap: {
      uint64_t count;
      RETURN_IF_ERROR(GetU(&count));
      if (w->form == WireType::Form::kArray && count != static_cast<uint64_t>(w->length)) {
        return Error("length mismatch in ignoreArray");
      }
      for (uint64_t i = 0; i < count; ++i) {
        // Bounds the loop by the bytes present, since a record element at the end of a message may
        // take none.
        if (left() == 0) return Error("EOF");
        if (w->form == WireType::Form::kMap) RETURN_IF_ERROR(Skip(w->key, depth + 1));
        RETURN_IF_ERROR(Skip(w->elem, depth + 1));
      }
      return core::Ok();
    }
    case WireType::Form::kStruct: {
      uint64_t next = 0;
      while (left() > 0) {
        uint64_t delta;
        RETURN_IF_ERROR(GetU(&delta));
        if (delta >= kNegativeDelta) return Error("decode: corrupted data: negative delta");
        if (delta == 0) break;
        if (delta > w->fields.size() - next) return Error("bad data: field numbers out of bounds");
        size_t field = static_cast<size_t>(next + delta - 1);
        next = field + 1;
        RETURN_IF_ERROR(Skip(w->fields[field].id, depth + 1));
      }
      return core::Ok();
    }
    case WireType::Form::kSelf:
    case WireType::Form::kBinary:
    case WireType::Form::kText:
      return SkipText(true);
    case WireType::Form::kNone:
      break;
  }
  return Error(core::text::Format("bad data: cannot skip type %s", TypeName(id)));
}

// Needs no registered name and applies no kMaxNameLength limit. Definitions inside still have to
// be read, because later messages may use their ids without repeating them; only then is the value
// jumped over by its byte count.
MaybeError Decoder::SkipInterface(int depth) {
  uint64_t n;
  RETURN_IF_ERROR(GetU(&n));
  if (n > kMaxNameField) return Error(core::text::Format("invalid type name length %d", n));
  if (n > left())
    return Error(core::text::Format("invalid type name length %d: exceeds input size", n));
  pos_ += static_cast<size_t>(n);
  if (n == 0) return core::Ok();  // an empty envelope
  Result<int32_t> id = TypeSequence(true, depth);
  if (!id.ok()) return id.error();
  uint64_t count;
  RETURN_IF_ERROR(GetU(&count));
  if (count > left()) return Error("EOF");
  pos_ += static_cast<size_t>(count);
  return core::Ok();
}

}  // namespace valuestream
