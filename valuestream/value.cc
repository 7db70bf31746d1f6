/*
 * Stores a typed value in one general-purpose class whose members are shared between kinds: bools
 * and unsigned numbers use the same integer, floats are complex numbers without an imaginary part,
 * and text, encoded bytes and envelope names share one string. Composites and the target of a
 * pointer or envelope sit in a vector of child values, so construction, comparison and printing
 * recurse through it. Factories for composites pass children through Fit, which adjusts scalar and
 * envelope types but reports nothing. Mismatches and wrong counts stay in the value until the
 * encoder checks it.
 */
#include "valuestream/value.h"

#include "core/text/format.h"
#include "valuestream/coding.h"

namespace valuestream {
namespace {

// Lists, arrays, maps, records, pointers and marshaled values are left out: with another type they
// pass through Fit unchanged, and Encoder::Check rejects them.
bool Retaggable(Kind k) {
  switch (k) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kComplex:
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kInterface:
      return true;
    default:
      return false;
  }
}

// `v` as a value of `want` when only the exact type of a scalar differs.
Value Fit(Value v, const Type* want) {
  if (v.valid() && want != nullptr && v.type() != want && v.kind() == want->kind() &&
      Retaggable(want->kind())) {
    // `v` is empty from here on, so the switch below must return for every kind Retaggable
    // accepts. A kind added only there would fall through and return the moved-from value.
    Value out = std::move(v);
    // Rebuild through the public factories to keep invariants in one place.
    switch (want->kind()) {
      case Kind::kBool:
        return Value::Bool(out.AsBool(), want);
      case Kind::kInt:
        return Value::Int(out.AsInt(), want);
      case Kind::kUint:
        return Value::Uint(out.AsUint(), want);
      case Kind::kFloat:
        return Value::Float(out.AsFloat(), want);
      case Kind::kComplex:
        return Value::Complex(out.AsComplex(), want);
      case Kind::kString:
        return Value::String(out.AsString(), want);
      case Kind::kBytes:
        return Value::Bytes(out.AsString(), want);
      case Kind::kInterface:
        // An empty envelope has no held value to dereference, so it is rebuilt separately.
        if (out.held() == nullptr) return Value::EmptyEnvelope(want);
        return Value::Envelope(out.envelope_name(), *out.held(), want);
      default:
        break;
    }
  }
  return v;
}

}  // namespace

// A null type gives the same result as the default constructor, an invalid value.
Value::Value(const Type* type) : type_(type) {
  if (type == nullptr) return;
  switch (type->kind()) {
    case Kind::kStruct:
      elems_.reserve(type->fields().size());
      // Runs this constructor for each field, transmitted or not, so positions match fields().
      // Pointers, lists and maps start without children, which is where the recursion ends for a
      // type that refers to itself through one of them.
      for (const Field& f : type->fields()) elems_.emplace_back(f.type);
      break;
    case Kind::kArray:
      elems_.reserve(static_cast<size_t>(type->length()));
      for (int64_t i = 0; i < type->length(); ++i) elems_.emplace_back(type->elem());
      break;
    default:
      break;
  }
}

Value Value::Bool(bool b, const Type* type) {
  Value v;
  v.type_ = type;
  v.u_ = b ? 1 : 0;
  return v;
}

Value Value::Int(int64_t i, const Type* type) {
  Value v;
  v.type_ = type;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u, const Type* type) {
  Value v;
  v.type_ = type;
  v.u_ = u;
  return v;
}

Value Value::Float(double f, const Type* type) {
  Value v;
  v.type_ = type;
  // The zero imaginary part lets IsZero and operator== treat floats and complex numbers alike.
  v.c_ = {f, 0};
  return v;
}

Value Value::Complex(std::complex<double> c, const Type* type) {
  Value v;
  v.type_ = type;
  v.c_ = c;
  return v;
}

Value Value::String(std::string s, const Type* type) {
  Value v;
  v.type_ = type;
  v.s_ = std::move(s);
  return v;
}

Value Value::Bytes(std::string b, const Type* type) { return String(std::move(b), type); }

Value Value::Marshaled(const Type* type, std::string encoded) {
  return String(std::move(encoded), type);
}

// The number of elements is not compared with an array's length here; Encoder::Check does that.
Value Value::List(const Type* type, std::vector<Value> elems) {
  Value v;
  v.type_ = type;
  for (Value& e : elems) e = Fit(std::move(e), type->elem());
  v.elems_ = std::move(elems);
  return v;
}

Value Value::Map(const Type* type, std::vector<std::pair<Value, Value>> entries) {
  Value v;
  v.type_ = type;
  // The member starts as true. Clearing it even without entries keeps an empty map distinct from a
  // null one: as a record field the empty map is sent with a count of 0, the null map is left off.
  v.null_map_ = false;
  for (auto& [k, e] : entries) {
    // Keys and elements are pushed in pairs, so the two vectors keep equal length and index i
    // names one entry in both.
    v.keys_.push_back(Fit(std::move(k), type->key()));
    v.elems_.push_back(Fit(std::move(e), type->elem()));
  }
  return v;
}

Value Value::Record(const Type* type, std::vector<Value> fields) {
  // Starts from the zero record, so with three declared fields and one given, positions 1 and 2
  // already hold zeros of the right types.
  Value v(type);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i < type->fields().size()) {
      v.elems_[i] = Fit(std::move(fields[i]), type->fields()[i].type);
    } else {
      v.elems_.push_back(std::move(fields[i]));  // the writer reports the surplus
    }
  }
  return v;
}

Value Value::Pointer(const Type* type, Value pointee) {
  Value v;
  v.type_ = type;
  v.elems_.push_back(Fit(std::move(pointee), type->elem()));
  return v;
}

// The concrete value is not fitted, since an interface type does not say which type it should
// have.
Value Value::Envelope(std::string name, Value concrete, const Type* iface) {
  Value v;
  v.type_ = iface;
  v.s_ = std::move(name);
  v.elems_.push_back(std::move(concrete));
  return v;
}

Value Value::EmptyEnvelope(const Type* iface) {
  Value v;
  v.type_ = iface;
  return v;
}

bool Value::IsZero() const {
  switch (kind()) {
    case Kind::kBool:
    case Kind::kUint:
      return u_ == 0;
    case Kind::kInt:
      return i_ == 0;
    case Kind::kFloat:
    case Kind::kComplex:
      // A numeric comparison: -0.0 counts as zero here although operator== tells it from 0.0, and
      // NaN is never zero.
      return c_ == std::complex<double>(0, 0);
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kMarshaled:
      return s_.empty();
    case Kind::kSlice:
      return elems_.empty();
    case Kind::kMap:
      // Tests the flag, not the number of entries, so an empty non-null map is still sent.
      return null_map_;
    case Kind::kPointer:
    case Kind::kInterface:
      return elems_.empty();
    case Kind::kArray:
    case Kind::kStruct:
      return false;
    case Kind::kFunc:
    case Kind::kChan:
      return true;
  }
  return false;
}

bool Value::operator==(const Value& o) const {
  // Types are compared by address, so two Type objects with the same layout make unequal values.
  if (type_ != o.type_) return false;
  if (type_ == nullptr) return true;
  switch (kind()) {
    case Kind::kFloat:
    case Kind::kComplex:
      // Comparing bits makes a NaN equal to itself, as a round-trip test needs, and 0.0 unequal to
      // -0.0.
      return FloatBits(c_.real()) == FloatBits(o.c_.real()) &&
             FloatBits(c_.imag()) == FloatBits(o.c_.imag());
    case Kind::kMap:
      // Keys are compared in stored order, so the same entries in another order are a different
      // map. The elements are compared below.
      if (null_map_ != o.null_map_ || keys_ != o.keys_) return false;
      break;
    default:
      break;
  }
  // Members a kind does not use keep their defaults on both sides, so one comparison serves all
  // remaining kinds.
  return i_ == o.i_ && u_ == o.u_ && s_ == o.s_ && elems_ == o.elems_;
}

// Each level prints its own type, so a pointer to the integer 5 reads as the pointer type around
// the integer type around 5.
std::string Value::DebugString() const {
  if (type_ == nullptr) return "<invalid>";
  // Built by appending: gcc 12 warns falsely on literal + std::string.
  std::string s = type_->ToString();
  auto wrap = [&s](const std::string& inner) { s.append("(").append(inner).append(")"); };
  switch (kind()) {
    case Kind::kBool:
      wrap(AsBool() ? "true" : "false");
      break;
    case Kind::kInt:
      wrap(std::to_string(i_));
      break;
    case Kind::kUint:
      wrap(std::to_string(u_));
      break;
    case Kind::kFloat:
      wrap(core::text::FormatShortest(c_.real()));
      break;
    case Kind::kComplex:
      wrap(core::text::FormatShortest(c_.real()).append(",").append(
          core::text::FormatShortest(c_.imag())));
      break;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kMarshaled:
      wrap(core::text::Quote(s_));
      break;
    case Kind::kInterface:
    case Kind::kPointer:
      if (elems_.empty()) {
        wrap("nil");
      } else {
        wrap(kind() == Kind::kInterface
                 ? core::text::Quote(s_).append(": ").append(elems_[0].DebugString())
                 : elems_[0].DebugString());
      }
      break;
    case Kind::kFunc:
    case Kind::kChan:
      break;
    case Kind::kMap:
      if (null_map_) {
        wrap("nil");
        break;
      }
      s.append("{");
      for (size_t i = 0; i < keys_.size(); ++i) {
        if (i > 0) s.append(", ");
        s.append(keys_[i].DebugString()).append(": ").append(elems_[i].DebugString());
      }
      s.append("}");
      break;
    default:
      s.append("{");
      for (size_t i = 0; i < elems_.size(); ++i) {
        if (i > 0) s.append(", ");
        // Record may have kept surplus fields, which have no declared name and are printed without
        // one.
        if (kind() == Kind::kStruct && i < type_->fields().size()) {
          s.append(type_->fields()[i].name).append(": ");
        }
        s.append(elems_[i].DebugString());
      }
      s.append("}");
      break;
  }
  return s;
}

}  // namespace valuestream
