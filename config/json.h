// The JSON reader of the configuration files and the JSON writer of the
// record's description.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/error.h"

namespace config::internal {

// Containers nested deeper than this are refused.
inline constexpr size_t kMaxJsonDepth = 10000;

// Decodes `content` as one JSON object. Numbers are kept as doubles. An
// escaped surrogate that is not half of a pair ("\ud800") reads as U+FFFD;
// bytes that are not UTF-8, and NUL bytes, are refused. The error texts
// give a byte position and never quote the content: the configuration
// files may be read with rights the caller does not have.
core::Result<nlohmann::json> ParseJsonObject(std::string_view content);

// The text a JSON value sets an option to: strings as they are, true and
// false, numbers as the shortest decimal that reads back (exponent form
// below 1e-4 and from 1e+06 on), arrays as "[a b]", objects as "map[k:v]"
// in ascending name order, null as "<nil>".
std::string JsonValueText(const nlohmann::json& value);

// Appends `s` as a JSON string: the usual escapes, but "<", ">" and "&"
// kept, U+2028 and U+2029 escaped, and each byte that is not valid UTF-8
// written as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Lays compact JSON out with `indent` per level and ": " after names;
// empty arrays and objects stay "[]" and "{}". REQUIRES: valid JSON.
std::string IndentJson(std::string_view compact, std::string_view indent);

}  // namespace config::internal
