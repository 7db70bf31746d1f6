// The Date header of a reply, as servers write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace config::ssm {

// Seconds since the epoch of an HTTP date: the IMF-fixdate of RFC 7231
// ("Sun, 06 Nov 1994 08:49:37 GMT") and the obsolete forms it still asks
// recipients to read, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and
// asctime ("Sun Nov  6 08:49:37 1994"). The week day may be left out, the
// zone may be GMT, UTC, Z or a numeric offset ("+0100"); none means UTC.
// Two-digit years below 70 are of this century. nullopt for anything else.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace config::ssm
