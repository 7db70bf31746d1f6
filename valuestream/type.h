// The runtime type model of the value stream: what kinds of values the
// writer can send and the reader can store into.
//
// Types are created once and never freed (like a program's own type
// declarations); a `const Type*` is valid for the life of the process and
// type identity is pointer identity. Unnamed lists, arrays, maps and
// pointers are shared: two SliceOf(String()) calls give the same type.
// Record types that refer to themselves are built in two steps:
//
//   Type* node = Type::DeclareStruct("tree.Node");
//   node->SetFields({{"Name", Type::String()}, {"Kids", Type::SliceOf(node)}});
//
// All functions here are thread-safe; SetFields must finish before the type
// is used by a writer or reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace valuestream {

enum class Kind : uint8_t {
  kBool,
  kInt,        // signed, 8 to 64 bits
  kUint,       // unsigned, 8 to 64 bits (also uintptr)
  kFloat,      // 32 or 64 bits
  kComplex,    // 64 or 128 bits
  kString,     // text
  kBytes,      // byte string (the list of uint8)
  kInterface,  // envelope: a registered name and a concrete value, or empty
  kPointer,    // travels as the value it points to; null is left out
  kArray,
  kSlice,
  kMap,
  kStruct,     // record
  kMarshaled,  // a value that encodes itself into bytes
  kFunc,       // never transmitted; only meaningful as a record field
  kChan,       // never transmitted; only meaningful as a record field
};

// How a marshaled type turns itself into bytes; each has its own descriptor.
enum class Marshaling : uint8_t { kSelf, kBinary, kText };

class Type;

struct Field {
  std::string name;
  const Type* type = nullptr;

  // Whether the field travels on the stream: its name begins with an ASCII
  // upper-case letter and it is not of function or channel kind.
  bool transmitted() const;
};

// Whether a field name counts as exported (begins with 'A'..'Z').
bool IsExportedName(std::string_view name);

class Type {
 public:
  // Predefined kinds. Int and Uint are the machine word (64 bits).
  static const Type* Bool();
  static const Type* Int();
  static const Type* Int8();
  static const Type* Int16();
  static const Type* Int32();
  static const Type* Int64();
  static const Type* Uint();
  static const Type* Uint8();
  static const Type* Uint16();
  static const Type* Uint32();
  static const Type* Uint64();
  static const Type* Uintptr();
  static const Type* Float32();
  static const Type* Float64();
  static const Type* Complex64();
  static const Type* Complex128();
  static const Type* String();
  static const Type* Bytes();      // "[]uint8"
  static const Type* Interface();  // the empty interface, "interface {}"
  static const Type* Func();
  static const Type* Chan();

  // Unnamed composites (shared). SliceOf(Uint8()) is Bytes().
  static const Type* SliceOf(const Type* elem);
  static const Type* ArrayOf(int64_t length, const Type* elem);
  static const Type* MapOf(const Type* key, const Type* elem);
  static const Type* PointerOf(const Type* elem);

  // Named types. Names are written "pkg.Name" (for %T and error texts); the
  // stream carries only the part after the last '.'.
  static const Type* Interface(std::string name);
  static const Type* Marshaled(std::string name, Marshaling how);
  static const Type* Struct(std::string name, std::vector<Field> fields);
  // A record whose fields are set later, once, with SetFields. `name` must
  // not be empty. SetFields stops the program when called twice or when the
  // record would contain itself by value (not through a list, map or pointer).
  static Type* DeclareStruct(std::string name);
  void SetFields(std::vector<Field> fields);
  // A named copy of a basic kind, a list, an array or a map
  // ("types.Port" of Int()). It travels exactly like `underlying`.
  static const Type* Named(std::string name, const Type* underlying);

  Kind kind() const { return kind_; }
  // Width in bits of ints, uints, floats and complex numbers; 0 otherwise.
  int bits() const { return bits_; }
  bool named() const { return named_; }
  // The declared name as given ("types.GetVersionArgs", "int64"); empty for
  // unnamed composites.
  const std::string& name() const { return name_; }
  // The name without its package qualifier ("GetVersionArgs").
  std::string BaseName() const;
  // The text form for %T and error texts: the name, or the spelled-out
  // form of an unnamed type ("[]string", "map[string]int", "*tree.Node").
  std::string ToString() const;
  // The name a type definition carries: BaseName() when named, otherwise
  // ToString().
  std::string WireName() const;

  // Element of lists, arrays, maps and pointers; key of maps.
  const Type* elem() const { return elem_; }
  const Type* key() const { return key_; }
  int64_t length() const { return length_; }
  const std::vector<Field>& fields() const { return fields_; }
  Marshaling marshaling() const { return marshaling_; }
  // Index of the field called `name`, or -1.
  int FieldIndex(std::string_view name) const;
  // The type with all pointers removed.
  const Type* Base() const;

  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

 private:
  friend struct TypeFactory;
  Type() = default;

  Kind kind_ = Kind::kBool;
  int bits_ = 0;
  bool named_ = false;
  bool fields_set_ = false;
  std::string name_;
  const Type* elem_ = nullptr;
  const Type* key_ = nullptr;
  int64_t length_ = 0;
  std::vector<Field> fields_;
  Marshaling marshaling_ = Marshaling::kSelf;
};

}  // namespace valuestream
