// Ending the process on a broken invariant.
#pragma once

#include <string_view>

namespace core::os {

// Writes `message` and a line feed to standard error, then aborts.
[[noreturn]] void PrintAndAbort(std::string_view message);

}  // namespace core::os
