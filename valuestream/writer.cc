#include "valuestream/writer.h"

#include "core/text/format.h"
#include "valuestream/coding.h"
#include "valuestream/wire.h"

namespace valuestream {

using core::Error;
using core::MaybeError;

Encoder::Encoder(Sink& sink, uint64_t max_body) : sink_(sink), max_body_(max_body) {}

MaybeError Encoder::Encode(const Value& value) {
  std::lock_guard<std::mutex> lock(mu_);
  walked_.clear();
  checked_.clear();
  pending_.clear();
  writers_.assign(1, nullptr);
  if (!value.valid()) return Error("cannot encode a value without a type");
  RETURN_IF_ERROR(Check(value, value.type(), false));
  std::string buf;
  RETURN_IF_ERROR(SendType(nullptr, &buf, value.type()));
  PutInt(&buf, IdOf(value.type()));
  RETURN_IF_ERROR(EncodeTop(&buf, value));
  RETURN_IF_ERROR(WriteMessage(nullptr, &buf));
  sent_.insert(pending_.begin(), pending_.end());
  return core::Ok();
}

int32_t Encoder::TypeId(const Type* type) {
  std::lock_guard<std::mutex> lock(mu_);
  return IdOf(type);
}

// Everything that can make an encode fail except the sink and the size
// limit is found here, before the first byte is written.
MaybeError Encoder::Check(const Value& v, const Type* want, bool pointer_may_be_null) {
  if (!v.valid()) return Error(core::text::Format("missing value of type %s", want->ToString()));
  if (v.type() != want) {
    return Error(core::text::Format("value of type %s where %s is expected", v.type()->ToString(),
                                    want->ToString()));
  }
  const Type* t = v.type();
  switch (t->kind()) {
    case Kind::kPointer:
      if (v.held() == nullptr) {
        if (pointer_may_be_null) return core::Ok();
        return Error(core::text::Format("cannot encode nil pointer of type %s", t->ToString()));
      }
      return Check(*v.held(), t->elem(), false);
    case Kind::kStruct: {
      RETURN_IF_ERROR(CheckTypes(t));
      if (v.elems().size() != t->fields().size()) {
        return Error(core::text::Format("record %s given %d fields, has %d", t->ToString(),
                                        v.elems().size(), t->fields().size()));
      }
      for (size_t i = 0; i < t->fields().size(); ++i) {
        const Field& f = t->fields()[i];
        if (f.transmitted()) RETURN_IF_ERROR(Check(v.field(i), f.type, true));
      }
      return core::Ok();
    }
    case Kind::kArray:
      if (v.elems().size() != static_cast<size_t>(t->length())) {
        return Error(
            core::text::Format("array %s given %d elements", t->ToString(), v.elems().size()));
      }
      [[fallthrough]];
    case Kind::kSlice:
      RETURN_IF_ERROR(CheckTypes(t));
      for (const Value& e : v.elems()) RETURN_IF_ERROR(Check(e, t->elem(), false));
      return core::Ok();
    case Kind::kMap:
      RETURN_IF_ERROR(CheckTypes(t));
      if (v.keys().size() != v.elems().size()) {
        return Error(core::text::Format("map %s has unpaired entries", t->ToString()));
      }
      for (size_t i = 0; i < v.keys().size(); ++i) {
        RETURN_IF_ERROR(Check(v.keys()[i], t->key(), false));
        RETURN_IF_ERROR(Check(v.elems()[i], t->elem(), false));
      }
      return core::Ok();
    case Kind::kInterface: {
      const Value* c = v.held();
      if (c == nullptr) return core::Ok();
      if (v.envelope_name().empty()) {
        return Error("envelope holds a value but has no registered name");
      }
      if (!c->valid())
        return Error(core::text::Format("envelope %q holds no value", v.envelope_name()));
      if (c->kind() == Kind::kInterface) {
        return Error(core::text::Format("envelope %q holds an envelope", v.envelope_name()));
      }
      if (c->kind() == Kind::kPointer && c->held() == nullptr) {
        return Error(core::text::Format("cannot encode nil pointer of type %s inside an envelope",
                                        c->type()->ToString()));
      }
      return Check(*c, c->type(), false);
    }
    case Kind::kFunc:
    case Kind::kChan:
      return Error(core::text::Format("type %s cannot be encoded", t->ToString()));
    default:
      return core::Ok();
  }
}

MaybeError Encoder::CheckTypes(const Type* t) {
  t = t->Base();
  if (!checked_.insert(t).second) return core::Ok();
  switch (t->kind()) {
    case Kind::kStruct: {
      bool any = false;
      for (const Field& f : t->fields()) {
        if (!f.transmitted()) continue;
        any = true;
        RETURN_IF_ERROR(CheckTypes(f.type));
      }
      if (!any && !t->fields().empty()) {
        return Error(core::text::Format("type %s has fields but none of them is transmitted",
                                        t->ToString()));
      }
      return core::Ok();
    }
    case Kind::kMap:
      RETURN_IF_ERROR(CheckTypes(t->key()));
      [[fallthrough]];
    case Kind::kArray:
    case Kind::kSlice:
      return CheckTypes(t->elem());
    case Kind::kFunc:
    case Kind::kChan:
      return Error(core::text::Format("type %s cannot be encoded", t->ToString()));
    default:
      return core::Ok();
  }
}

int32_t Encoder::IdOf(const Type* t) {
  t = t->Base();
  if (int32_t id = internal::PredefinedId(t)) return id;
  auto it = ids_.find(t);
  if (it != ids_.end()) return it->second;
  Describe(t);
  return ids_.at(t);
}

// Like IdOf, for the parts of a type being described: a list, array or map
// that is still being described gets its id now, when one of its own parts
// refers back to it.
int32_t Encoder::IdOfPart(const Type* t) {
  t = t->Base();
  if (int32_t id = internal::PredefinedId(t)) return id;
  auto it = ids_.find(t);
  if (it != ids_.end()) return it->second;
  if (describing_.count(t) != 0) return ids_[t] = next_id_++;
  Describe(t);
  return ids_.at(t);
}

// Ids in the order types are first described: a record before the types of
// its fields, a list, array or map after its parts.
void Encoder::Describe(const Type* t) {
  switch (t->kind()) {
    case Kind::kStruct:
      ids_[t] = next_id_++;
      for (const Field& f : t->fields()) {
        if (f.transmitted()) IdOfPart(f.type);
      }
      return;
    case Kind::kMap:
    case Kind::kArray:
    case Kind::kSlice:
      describing_.insert(t);
      if (t->kind() == Kind::kMap) IdOfPart(t->key());
      IdOfPart(t->elem());
      describing_.erase(t);
      if (ids_.count(t) == 0) ids_[t] = next_id_++;
      return;
    default:
      ids_[t] = next_id_++;
      return;
  }
}

// Sends the definitions `t` needs that are not yet on the stream, depth
// first. Types sent earlier are still walked, so that a part whose
// definition failed to go out before is sent now.
MaybeError Encoder::SendType(std::string* writer, std::string* buf, const Type* t) {
  t = t->Base();
  if (!internal::Definable(t) || !walked_.insert(t).second) return core::Ok();
  if (sent_.count(t) == 0) {
    int32_t id = IdOf(t);
    PutInt(buf, -int64_t{id});
    RETURN_IF_ERROR(EncodeStruct(
        buf, internal::DescriptorValue(t, id, [this](const Type* p) { return IdOf(p); })));
    // `buf` may already hold the start of an envelope: it goes out with
    // this definition, as the format allows.
    RETURN_IF_ERROR(WriteMessage(writer, buf));
    (writer == nullptr ? sent_ : pending_).insert(t);
  }
  switch (t->kind()) {
    case Kind::kStruct:
      for (const Field& f : t->fields()) {
        if (f.transmitted()) RETURN_IF_ERROR(SendType(writer, buf, f.type));
      }
      return core::Ok();
    case Kind::kMap:
      RETURN_IF_ERROR(SendType(writer, buf, t->key()));
      [[fallthrough]];
    case Kind::kArray:
    case Kind::kSlice:
      return SendType(writer, buf, t->elem());
    default:
      return core::Ok();
  }
}

// Frames `buf` as a message and hands it to `writer` (the sink when null,
// otherwise the buffer of an enclosing envelope); `buf` is left empty.
MaybeError Encoder::WriteMessage(std::string* writer, std::string* buf) {
  if (buf->size() >= max_body_) {
    size_t size = buf->size();
    buf->clear();
    return Error(core::text::Format("encoder: message too big (%d bytes)", size));
  }
  std::string message;
  message.reserve(buf->size() + 1 + kMaxUintBytes);
  PutUint(&message, buf->size());
  message += *buf;
  buf->clear();
  if (writer == nullptr) return sink_.Write(message);
  *writer += message;
  return core::Ok();
}

MaybeError Encoder::EncodeTop(std::string* buf, const Value& v) {
  const Value* p = &v;
  while (p->kind() == Kind::kPointer) {
    p = p->held();
    if (p == nullptr) return Error("cannot encode nil pointer");
  }
  if (p->kind() == Kind::kStruct) return EncodeStruct(buf, *p);
  PutUint(buf, 0);  // the lone field of a single value
  return EncodeElem(buf, *p);
}

MaybeError Encoder::EncodeStruct(std::string* buf, const Value& v) {
  const std::vector<Field>& fields = v.type()->fields();
  int64_t number = -1;
  int64_t last = -1;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].transmitted()) continue;
    ++number;
    const Value* f = &v.field(i);
    while (f != nullptr && f->kind() == Kind::kPointer) f = f->held();
    if (f == nullptr || f->IsZero()) continue;
    PutUint(buf, static_cast<uint64_t>(number - last));
    last = number;
    RETURN_IF_ERROR(EncodeElem(buf, *f));
  }
  PutUint(buf, 0);
  return core::Ok();
}

MaybeError Encoder::EncodeElem(std::string* buf, const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      PutUint(buf, v.AsBool() ? 1 : 0);
      return core::Ok();
    case Kind::kInt:
      PutInt(buf, v.AsInt());
      return core::Ok();
    case Kind::kUint:
      PutUint(buf, v.AsUint());
      return core::Ok();
    case Kind::kFloat:
      PutFloat(buf, v.AsFloat());
      return core::Ok();
    case Kind::kComplex:
      PutComplex(buf, v.AsComplex());
      return core::Ok();
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kMarshaled:
      PutBytes(buf, v.AsString());
      return core::Ok();
    case Kind::kPointer:
      if (const Value* p = v.held()) return EncodeElem(buf, *p);
      return Error("cannot encode nil pointer");
    case Kind::kArray:
    case Kind::kSlice:
      PutUint(buf, v.elems().size());
      for (const Value& e : v.elems()) RETURN_IF_ERROR(EncodeElem(buf, e));
      return core::Ok();
    case Kind::kMap:
      PutUint(buf, v.keys().size());
      for (size_t i = 0; i < v.keys().size(); ++i) {
        RETURN_IF_ERROR(EncodeElem(buf, v.keys()[i]));
        RETURN_IF_ERROR(EncodeElem(buf, v.elems()[i]));
      }
      return core::Ok();
    case Kind::kStruct:
      return EncodeStruct(buf, v);
    case Kind::kInterface:
      return EncodeInterface(buf, v);
    case Kind::kFunc:
    case Kind::kChan:
      break;
  }
  return Error(core::text::Format("type %s cannot be encoded", v.type()->ToString()));
}

// Name, the definitions of new types (flushed together with whatever the
// current buffer holds), the concrete type id, then the value as a counted
// block. Definitions needed inside the value go into this buffer.
MaybeError Encoder::EncodeInterface(std::string* buf, const Value& v) {
  const Value* c = v.held();
  if (c == nullptr) {
    PutUint(buf, 0);
    return core::Ok();
  }
  PutBytes(buf, v.envelope_name());
  RETURN_IF_ERROR(SendType(writers_.back(), buf, c->type()));
  PutInt(buf, IdOf(c->type()));
  writers_.push_back(buf);
  std::string data;
  MaybeError err = EncodeTop(&data, *c);
  writers_.pop_back();
  RETURN_IF_ERROR(err);
  return WriteMessage(buf, &data);
}

}  // namespace valuestream
