// The value stream reader. One Decoder per stream: it keeps the type
// definitions received so far and the field plans worked out from them, so
// it must live as long as the stream.
//
//   valuestream::FdSource in(0);
//   valuestream::Decoder dec(in);
//   dec.Register("du-zave/types.GetVersionArgs", get_version_args_type);
//   core::Result<valuestream::Envelope> req = dec.DecodeEnvelope();
//
// Every message is read whole before it is decoded, so after any error the
// next decode starts at the next message; only a broken byte count loses
// the stream's framing. Definitions received before an error stay known.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/text/format.h"
#include "valuestream/io.h"
#include "valuestream/type.h"
#include "valuestream/value.h"
#include "valuestream/wire_type.h"

namespace valuestream {

// A decoded envelope.
struct Envelope {
  // The registered name; empty for an empty envelope.
  std::string name;
  // The local type registered under `name`; nullptr for an empty envelope.
  const Type* type = nullptr;
  // The concrete value, of `type`: every field either received or zero.
  Value value;

  bool empty() const { return type == nullptr; }
  // For %T: the type's name ("types.GetVersionArgs", "string"), or
  // "<nil>" for an empty envelope.
  core::text::Kind kind() const {
    return core::text::Kind{type != nullptr ? type->ToString() : "<nil>"};
  }
};

class Decoder {
 public:
  // `source` must outlive the Decoder. The basic kinds are registered under
  // their type names: "bool", "int", "int8" ... "uint64", "uintptr",
  // "float32", "float64", "complex64", "complex128", "string", and the list
  // of each ("[]int", ..., "[]uint8" for byte strings, "[]string").
  explicit Decoder(Source& source);

  // Makes envelopes named `name` decode into values of `type`. Registering
  // one name for two types, or one type under two names, is a programming
  // error that stops the program; registering the same pair again is
  // harmless.
  void Register(std::string name, const Type* type);

  // Reads the next top-level value, which must be an envelope. `iface`
  // (default: the empty interface) only names the local envelope type in
  // error texts.
  [[nodiscard]] core::Result<Envelope> DecodeEnvelope(const Type* iface = nullptr);

  // Reads the next top-level value into a value of `local`: a record is
  // matched field by field by name with the received record; anything else
  // must be of a compatible type.
  [[nodiscard]] core::Result<Value> Decode(const Type* local);

  // Bytes of memory held for the current message (for tests: it grows only
  // with the bytes actually received).
  size_t buffer_capacity();

 private:
  struct Plan {
    // Per received field number: the local field it is stored in, or -1
    // to skip it by its received type.
    std::vector<int> local;
    std::vector<int32_t> wire;
  };
  // The pairs of local type and received id met so far in one check. A
  // pair met again (a recursive type) is taken as compatible; each pair is
  // checked once, so a check ends.
  using InProgress = std::set<std::pair<const Type*, int32_t>>;

  core::MaybeError ReadMessage();
  core::MaybeError ReadCount(uint64_t* count);
  size_t left() const { return msg_.size() - pos_; }
  core::MaybeError GetU(uint64_t* v);
  core::MaybeError GetI(int64_t* v);
  core::MaybeError GetTypeId(int32_t* id);
  core::MaybeError GetText(bool bytes, std::string* out);
  core::MaybeError SkipText(bool bytes);
  // Reads a text's byte count and checks it against the bytes left.
  core::MaybeError GetTextLength(bool bytes, size_t* n);

  core::Result<int32_t> TypeSequence(bool in_envelope, int depth);
  core::MaybeError ReadDefinition(int32_t id, int depth);
  // The received or predefined definition of `id`. The marshaled
  // descriptor's record is known only as part of the type descriptor
  // (`local` being that record): on the stream its id is never used.
  const internal::WireType* Lookup(int32_t id, const Type* local = nullptr) const;
  bool Known(int32_t id) const;
  std::string TypeName(int32_t id) const;

  core::MaybeError DecodeTop(int32_t id, const Type* local, Value* out, int depth);
  core::Result<const Plan*> PlanFor(const Type* local, int32_t id);
  bool Compatible(const Type* local, int32_t id, InProgress* in_progress, int depth) const;
  core::MaybeError DecodeStruct(const Type* local, int32_t id, Value* out, int depth);
  core::MaybeError DecodeInto(const Type* local, int32_t id, const std::string& what, Value* out,
                              int depth);
  core::MaybeError DecodeInterface(const Type* iface, Value* out, int depth);
  core::MaybeError Skip(int32_t id, int depth);
  core::MaybeError SkipInterface(int depth);

  std::mutex mu_;
  Source& source_;
  std::string msg_;  // the current message
  size_t pos_ = 0;   // read position in msg_
  std::map<int32_t, internal::WireType> wire_;
  std::map<std::pair<const Type*, int32_t>, Plan> plans_;
  std::map<std::string, const Type*, std::less<>> names_;
  std::map<const Type*, std::string> registered_;
};

}  // namespace valuestream
