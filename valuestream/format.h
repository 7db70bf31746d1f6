// Constants shared by the value stream writer (writer.h) and reader
// (reader.h): the predefined type ids and the stream's size limits.
// valuestream/FORMAT.md describes the byte layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace valuestream {

// Type ids known to both ends without a definition.
inline constexpr int32_t kBoolId = 1;
inline constexpr int32_t kIntId = 2;
inline constexpr int32_t kUintId = 3;
inline constexpr int32_t kFloatId = 4;
inline constexpr int32_t kBytesId = 5;
inline constexpr int32_t kStringId = 6;
inline constexpr int32_t kComplexId = 7;
inline constexpr int32_t kInterfaceId = 8;

// The records that make up a type definition.
inline constexpr int32_t kWireTypeId = 16;    // type descriptor
inline constexpr int32_t kArrayTypeId = 17;   // array descriptor
inline constexpr int32_t kCommonTypeId = 18;  // common header (name, id)
inline constexpr int32_t kSliceTypeId = 19;   // slice descriptor
inline constexpr int32_t kStructTypeId = 20;  // struct descriptor
inline constexpr int32_t kFieldTypeId = 21;   // field descriptor
inline constexpr int32_t kFieldListId = 22;   // list of field descriptors
inline constexpr int32_t kMapTypeId = 23;     // map descriptor
// The marshaled descriptor's record. Never sent on its own; it only appears
// as a field type inside the type descriptor.
inline constexpr int32_t kMarshaledTypeId = 24;

// The first id a writer gives to a type of its own.
inline constexpr int32_t kFirstUserId = 64;

// A message body must be shorter than this.
inline constexpr uint64_t kMaxMessageBody = uint64_t{1} << 33;
// Envelope names: a length above kMaxNameField is malformed outright, a
// name above kMaxNameLength is refused.
inline constexpr uint64_t kMaxNameField = uint64_t{1} << 31;
inline constexpr size_t kMaxNameLength = 1024;
// An unsigned integer takes at most this many bytes after its count byte.
inline constexpr int kMaxUintBytes = 8;
// How deeply values (records, lists, maps, envelopes) may nest inside one
// another on the reading side.
inline constexpr int kMaxDepth = 100;

}  // namespace valuestream
