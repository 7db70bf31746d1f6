// Start-up guards: the helper runs only in the setting the agent creates for
// it (not as root, no terminal on standard input or output, an executable
// that only its owner may read and execute).
#pragma once

#include "core/error/error.h"

namespace dz {

// Runs the checks in order and returns the first failure.
core::MaybeError checkSelf();

}  // namespace dz
