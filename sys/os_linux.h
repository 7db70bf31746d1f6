// The running kernel's release text.
#pragma once

#include <string>

#include "core/error/error.h"

namespace sys {

// The content of <proc root>/sys/kernel/osrelease up to, not including, its
// first line feed (all of it when there is none), e.g. "5.4.0-42-generic".
// On a read error, the error ("open <path>: <reason>" or "read ...").
[[nodiscard]] core::Result<std::string> GetOsRelease();

}  // namespace sys
