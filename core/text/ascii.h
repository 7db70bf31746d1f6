// ASCII-only text helpers: protocol names, header names and host names are
// compared without regard to the locale.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `s` with A-Z turned into a-z; every other byte unchanged.
std::string AsciiLower(std::string_view s);

}  // namespace text
