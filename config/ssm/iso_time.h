// The times of credential documents and token service replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace config::ssm {

// Parses an ISO 8601 UTC time ("2024-05-01T12:00:00Z", fractions and
// "+hh:mm" offsets allowed) into seconds since the epoch; none for any
// other text.
std::optional<int64_t> ParseIsoTime(std::string_view s);

}  // namespace config::ssm
