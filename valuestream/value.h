// A dynamic value of a valuestream Type: what the writer sends and what the
// reader produces.
//
// Every value carries its type. Records hold their fields by declaration
// position (all fields, transmitted or not); lists and arrays their
// elements; maps their entries in order; a pointer is null or holds one
// value; an envelope is empty or holds a registered name and one concrete
// value. A default-constructed Value has no type and cannot be encoded.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "valuestream/type.h"

namespace valuestream {

class Value {
 public:
  Value() = default;
  // The zero value of `type`: false, 0, empty text, an empty list, a null
  // map, a null pointer, an empty envelope, a record of zero fields, an
  // array of zero elements.
  explicit Value(const Type* type);

  // Scalars. The type must be of the matching kind.
  static Value Bool(bool b, const Type* type = Type::Bool());
  static Value Int(int64_t i, const Type* type = Type::Int64());
  static Value Uint(uint64_t u, const Type* type = Type::Uint64());
  static Value Float(double f, const Type* type = Type::Float64());
  static Value Complex(std::complex<double> c, const Type* type = Type::Complex128());
  static Value String(std::string s, const Type* type = Type::String());
  static Value Bytes(std::string b, const Type* type = Type::Bytes());
  static Value Marshaled(const Type* type, std::string encoded);

  // Composites. A scalar or envelope given where the type expects another
  // type of the same kind takes on the expected type (Value::Int(5) fits a
  // field of type Int32); anything else must be of the expected type, which
  // the writer checks.
  static Value List(const Type* slice_or_array, std::vector<Value> elems);
  // A non-null map (possibly without entries).
  static Value Map(const Type* map, std::vector<std::pair<Value, Value>> entries);
  // Fields by position; missing trailing fields are zero.
  static Value Record(const Type* record, std::vector<Value> fields);
  static Value Pointer(const Type* pointer, Value pointee);
  static Value Envelope(std::string name, Value concrete, const Type* iface = Type::Interface());
  static Value EmptyEnvelope(const Type* iface = Type::Interface());

  bool valid() const { return type_ != nullptr; }
  const Type* type() const { return type_; }
  Kind kind() const { return type_->kind(); }

  bool AsBool() const { return u_ != 0; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return c_.real(); }
  std::complex<double> AsComplex() const { return c_; }
  // Text, byte string or marshaled bytes.
  const std::string& AsString() const { return s_; }

  // List and array elements; record fields.
  const std::vector<Value>& elems() const { return elems_; }
  // REQUIRES: a record and i < fields().size()
  const Value& field(size_t i) const { return elems_[i]; }
  Value& mutable_field(size_t i) { return elems_[i]; }

  // Maps: entry i is (keys()[i], elems()[i]).
  const std::vector<Value>& keys() const { return keys_; }
  bool null_map() const { return null_map_; }

  // Pointers and envelopes: the value held, or nullptr (null pointer, empty
  // envelope).
  const Value* held() const { return elems_.empty() ? nullptr : &elems_[0]; }
  // Envelopes: the registered name; empty for an empty envelope.
  const std::string& envelope_name() const { return s_; }

  // Whether a record field holding this value is left off the stream:
  // false, 0, an empty text or byte string, a list without elements, a null
  // map, a null pointer, an empty envelope. Records and arrays never are.
  bool IsZero() const;

  // Deep equality; floats compare by bit pattern.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  // A readable form for test failures.
  std::string DebugString() const;

 private:
  const Type* type_ = nullptr;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  std::complex<double> c_;
  std::string s_;
  std::vector<Value> elems_;
  std::vector<Value> keys_;
  bool null_map_ = true;
};

}  // namespace valuestream
