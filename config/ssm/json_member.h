// Reading members of the JSON documents that credential sources answer with.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace config::ssm {

// The member `key` of the object `j` when it is a string; none when it is
// absent or of another type.
std::optional<std::string> JsonString(const nlohmann::json& j, const char* key);

}  // namespace config::ssm
