// Internal to the value stream: the records that describe types on the
// stream, shared by the writer and the reader. Not for use outside
// valuestream/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "valuestream/type.h"
#include "valuestream/value.h"
#include "valuestream/wire_type.h"

namespace valuestream::internal {

// The local types of the descriptor records, with their fixed ids.
struct DescriptorTypes {
  const Type* wire_type;       // 16: one pointer field per kind of type
  const Type* array_type;      // 17
  const Type* common_type;     // 18
  const Type* slice_type;      // 19
  const Type* struct_type;     // 20
  const Type* field_type;      // 21
  const Type* field_list;      // 22
  const Type* map_type;        // 23
  const Type* marshaled_type;  // 24
};
const DescriptorTypes& Descriptors();

// The fixed id of a predefined kind or a descriptor record (pointers
// removed first), or 0 for a type that needs an id of its own.
int32_t PredefinedId(const Type* t);
// Whether `t` (pointers removed) is sent with a definition of its own:
// lists other than byte strings, arrays, maps, records and marshaled types
// that are not predefined.
bool Definable(const Type* t);
// The definition of a predefined descriptor record (16..24), or nullptr.
const WireType* BuiltinWireType(int32_t id);
// "bool" ... "interface" for ids 1..8, otherwise nullptr.
const char* BasicIdName(int32_t id);

// The type descriptor for `t` (Definable) under `id`; `id_of` gives the ids
// of the types it refers to.
Value DescriptorValue(const Type* t, int32_t id, const std::function<int32_t(const Type*)>& id_of);
// A received type descriptor (a value of Descriptors().wire_type).
WireType WireTypeFromDescriptor(const Value& descriptor);

}  // namespace valuestream::internal
