// The request shapes an agent may send, written with the stream writer, and
// the decoding of the helper's replies. Used by the agent tool
// (tools/du_zave_agent.cc), the benchmark and the request loop's tests.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/error.h"
#include "valuestream/reader.h"
#include "valuestream/writer.h"

namespace du_zave::requests {

// Appends the request named by `spec` to the stream written by `enc`:
//   version                      a version request
//   bindings:PID:PPID:NAME:SORT  a process-bindings request; trailing parts
//                                may be left out, NAME may hold ':', SORT
//                                is true or false
//   version-fields               a version request whose record has fields
//   bindings-extra:KIND:PID      a process-bindings request whose record
//                                carries an extra field "Extra" of KIND:
//                                records, map, envelope, bytes, float,
//                                complex, array, uint, marshaled
//   empty                        an empty envelope
//   string                       an envelope holding a bare text
//   bare-version                 a version request not in an envelope
//   unregistered:NAME            an envelope with an unregistered name
// The expected reply kind ("version", "bindings" or "" for none) goes to
// `expect`.
core::MaybeError AppendRequest(valuestream::Encoder& enc, const std::string& spec,
                               std::string* expect);

// Reads one reply of the given kind and returns it as JSON, with every
// member present.
core::Result<nlohmann::json> ReadReply(valuestream::Decoder& dec, const std::string& kind);

}  // namespace du_zave::requests
