// Reading symbolic links.
#pragma once

#include <string>

#include "core/error/error.h"

namespace core::os {

// The target of the symbolic link `path` (a relative path resolves against
// the current directory). Starts with a 128-byte buffer and doubles it while
// the target fills it, so targets of any length come back whole; a zero byte
// ends the target. On failure the error is "readlink <path>: <reason>".
core::Result<std::string> Readlink(const std::string& path);

}  // namespace core::os
