/*
 * Builds and owns the type descriptors that are told apart by address. The public constructors go
 * through one process-wide factory, which looks up unnamed composites before making a new one.
 * Basic kinds and the plain interface are cached in function-local statics, while named types and
 * records are made afresh on each call, so a caller must keep the pointer to get the same type
 * again. A record receives its fields once, through SetFields, which checks them before storing
 * them. The naming functions turn a descriptor into text for messages and type definitions.
 */
#include "valuestream/type.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/os/abort.h"

namespace valuestream {

bool IsExportedName(std::string_view name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

bool Field::transmitted() const {
  return IsExportedName(name) && type != nullptr && type->kind() != Kind::kFunc &&
         type->kind() != Kind::kChan;
}

// Owns every type ever made; types live until the process ends.
struct TypeFactory {
  static TypeFactory& Get() {
    // Allocated and never deleted, so types stay usable even while other static objects are being
    // destroyed at exit.
    static TypeFactory* factory = new TypeFactory();
    return *factory;
  }

  // Takes mu itself, so it must not be called with mu held: std::mutex is not recursive. Composite
  // calls NewLocked for that reason.
  Type* New(Kind kind, std::string name, bool named) {
    std::lock_guard<std::mutex> lock(mu);
    return NewLocked(kind, std::move(name), named);
  }

  // Needs mu held. The returned pointer survives growth of the arena, because the arena stores
  // pointers to separately allocated types.
  Type* NewLocked(Kind kind, std::string name, bool named) {
    auto& t = arena.emplace_back(new Type());
    t->kind_ = kind;
    t->name_ = std::move(name);
    t->named_ = named;
    return t.get();
  }

  const Type* Basic(Kind kind, int bits, const char* name) {
    Type* t = New(kind, name, true);
    t->bits_ = bits;
    return t;
  }

  // Unnamed composites, one per (kind, elem, key, length).
  const Type* Composite(Kind kind, const Type* elem, const Type* key, int64_t length) {
    // One lock spans lookup and insert, so two threads asking for the same list get one pointer.
    // Element and key are compared by address, so lists of two separately built records differ
    // even if the records look alike.
    std::lock_guard<std::mutex> lock(mu);
    auto k = std::make_tuple(kind, elem, key, length);
    auto it = composites.find(k);
    if (it != composites.end()) return it->second;
    Type* t = NewLocked(kind, "", false);
    t->elem_ = elem;
    t->key_ = key;
    t->length_ = length;
    composites.emplace(k, t);
    return t;
  }

  [[noreturn]] static void Die(const std::string& why) {
    core::os::PrintAndAbort("valuestream: " + why);
  }

  // Whether `t`, held by value, contains `target` by value.
  static bool ContainsByValue(const Type* t, const Type* target, int depth) {
    if (t == target) return true;
    if (depth > 1000) return true;  // only a cycle gets this deep
    // Lists, maps and pointers hold their content indirectly and end the search, so a Node with a
    // SliceOf(Node) field passes. The array length is not consulted: [0]T counts as containing T.
    if (t->kind() == Kind::kArray) return ContainsByValue(t->elem(), target, depth + 1);
    if (t->kind() == Kind::kStruct) {
      // A declared record without fields yet adds nothing here. If A takes B by value first, that
      // passes; B's later SetFields with a field of type A then finds B inside A and stops.
      for (const Field& f : t->fields()) {
        if (f.type != nullptr && ContainsByValue(f.type, target, depth + 1)) return true;
      }
    }
    return false;
  }

  std::mutex mu;
  std::deque<std::unique_ptr<Type>> arena;
  std::map<std::tuple<Kind, const Type*, const Type*, int64_t>, const Type*> composites;
};

namespace {
TypeFactory& F() { return TypeFactory::Get(); }
}  // namespace

#define VS_BASIC(fn, kind, bits, name)                  \
  const Type* Type::fn() {                              \
    static const Type* t = F().Basic(kind, bits, name); \
    return t;                                           \
  }
VS_BASIC(Bool, Kind::kBool, 0, "bool")
VS_BASIC(Int, Kind::kInt, 64, "int")
VS_BASIC(Int8, Kind::kInt, 8, "int8")
VS_BASIC(Int16, Kind::kInt, 16, "int16")
VS_BASIC(Int32, Kind::kInt, 32, "int32")
VS_BASIC(Int64, Kind::kInt, 64, "int64")
VS_BASIC(Uint, Kind::kUint, 64, "uint")
VS_BASIC(Uint8, Kind::kUint, 8, "uint8")
VS_BASIC(Uint16, Kind::kUint, 16, "uint16")
VS_BASIC(Uint32, Kind::kUint, 32, "uint32")
VS_BASIC(Uint64, Kind::kUint, 64, "uint64")
VS_BASIC(Uintptr, Kind::kUint, 64, "uintptr")
VS_BASIC(Float32, Kind::kFloat, 32, "float32")
VS_BASIC(Float64, Kind::kFloat, 64, "float64")
VS_BASIC(Complex64, Kind::kComplex, 64, "complex64")
VS_BASIC(Complex128, Kind::kComplex, 128, "complex128")
VS_BASIC(String, Kind::kString, 0, "string")
VS_BASIC(Func, Kind::kFunc, 0, "func()")
VS_BASIC(Chan, Kind::kChan, 0, "chan")
#undef VS_BASIC

const Type* Type::Bytes() {
  static const Type* t = F().Composite(Kind::kBytes, Uint8(), nullptr, 0);
  return t;
}

const Type* Type::Interface() {
  static const Type* t = F().New(Kind::kInterface, "", false);
  return t;
}

const Type* Type::SliceOf(const Type* elem) {
  // Compared by address, so a Named copy of uint8 gives an ordinary list instead of Bytes().
  if (elem == Uint8()) return Bytes();
  return F().Composite(Kind::kSlice, elem, nullptr, 0);
}

const Type* Type::ArrayOf(int64_t length, const Type* elem) {
  if (length < 0) TypeFactory::Die("negative array length");
  return F().Composite(Kind::kArray, elem, nullptr, length);
}

const Type* Type::MapOf(const Type* key, const Type* elem) {
  // Composite takes the element before the key, the reverse of MapOf.
  return F().Composite(Kind::kMap, elem, key, 0);
}

const Type* Type::PointerOf(const Type* elem) {
  return F().Composite(Kind::kPointer, elem, nullptr, 0);
}

const Type* Type::Interface(std::string name) {
  return F().New(Kind::kInterface, std::move(name), true);
}

const Type* Type::Marshaled(std::string name, Marshaling how) {
  Type* t = F().New(Kind::kMarshaled, std::move(name), true);
  t->marshaling_ = how;
  return t;
}

const Type* Type::Struct(std::string name, std::vector<Field> fields) {
  bool named = !name.empty();
  Type* t = F().New(Kind::kStruct, std::move(name), named);
  t->SetFields(std::move(fields));
  return t;
}

Type* Type::DeclareStruct(std::string name) {
  // ToString spells out the fields of an unnamed record, so one that reached itself through a list
  // would recurse without end. A name stops that.
  if (name.empty()) TypeFactory::Die("DeclareStruct needs a name");
  return F().New(Kind::kStruct, std::move(name), true);
}

void Type::SetFields(std::vector<Field> fields) {
  // fields_set_ is a separate flag because an empty field list is valid and also final.
  if (kind_ != Kind::kStruct || fields_set_) {
    TypeFactory::Die(
        std::string("SetFields called twice or on a non-record type ").append(ToString()));
  }
  for (const Field& f : fields) {
    if (f.type == nullptr)
      TypeFactory::Die("field " + f.name + " of " + ToString() + " has no type");
    if (TypeFactory::ContainsByValue(f.type, this, 0)) {
      TypeFactory::Die("record " + ToString() + " contains itself by value");
    }
  }
  fields_ = std::move(fields);
  fields_set_ = true;
}

const Type* Type::Named(std::string name, const Type* underlying) {
  switch (underlying->kind()) {
    case Kind::kInterface:
    case Kind::kStruct:
    case Kind::kMarshaled:
    case Kind::kPointer:
    case Kind::kFunc:
    case Kind::kChan:
      TypeFactory::Die("Named: unsupported underlying type " + underlying->ToString());
      break;
    default:
      break;
  }
  Type* t = F().New(underlying->kind(), std::move(name), true);
  // Kind and layout are copied, but the result is a new type with its own address, not equal to
  // `underlying`.
  t->bits_ = underlying->bits_;
  t->elem_ = underlying->elem_;
  t->key_ = underlying->key_;
  t->length_ = underlying->length_;
  return t;
}

std::string Type::BaseName() const {
  // "types.Port" gives "Port"; a name without a dot is returned whole.
  size_t dot = name_.rfind('.');
  return dot == std::string::npos ? name_ : name_.substr(dot + 1);
}

std::string Type::ToString() const {
  if (named_) return name_;
  // Built by appending: gcc 12 warns falsely on literal + std::string.
  std::string s;
  switch (kind_) {
    case Kind::kBytes:
      s = "[]uint8";
      break;
    case Kind::kInterface:
      s = "interface {}";
      break;
    case Kind::kPointer:
      s.append("*").append(elem_->ToString());
      break;
    case Kind::kSlice:
      s.append("[]").append(elem_->ToString());
      break;
    case Kind::kArray:
      s.append("[").append(std::to_string(length_)).append("]").append(elem_->ToString());
      break;
    case Kind::kMap:
      s.append("map[").append(key_->ToString()).append("]").append(elem_->ToString());
      break;
    case Kind::kStruct:
      if (fields_.empty()) {
        s = "struct {}";
        break;
      }
      s = "struct { ";
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) s.append("; ");
        s.append(fields_[i].name).append(" ").append(fields_[i].type->ToString());
      }
      s.append(" }");
      break;
    default:
      s = name_;
      break;
  }
  return s;
}

// Only the outermost name loses its qualifier: Point() gives "Point", but a list of it gives
// "[]t.Point".
std::string Type::WireName() const { return named_ ? BaseName() : ToString(); }

// Exact, case-sensitive match; the first wins if a name occurs twice.
int Type::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

const Type* Type::Base() const {
  const Type* t = this;
  while (t->kind_ == Kind::kPointer) t = t->elem_;
  return t;
}

}  // namespace valuestream
