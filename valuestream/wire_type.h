// The record of a type definition received on the stream. A Decoder keeps
// one per definition for the life of the stream, so reader.h needs it;
// everything else about the stream's own type records stays in wire.h,
// which is internal to valuestream/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace valuestream::internal {

// A type definition as received: which kind of type, its name and parts.
struct WireField {
  std::string name;
  int32_t id = 0;
};

struct WireType {
  // In the order of the type descriptor's fields. kNone: a descriptor with
  // no part present.
  enum class Form { kArray, kSlice, kStruct, kMap, kSelf, kBinary, kText, kNone };
  Form form = Form::kNone;
  std::string name;
  int32_t elem = 0;               // arrays, slices, maps
  int32_t key = 0;                // maps
  int64_t length = 0;             // arrays
  std::vector<WireField> fields;  // structs, by field number

  bool marshaled() const {
    return form == Form::kSelf || form == Form::kBinary || form == Form::kText;
  }
};

}  // namespace valuestream::internal
