// Start-up guards: the helper runs only in the setting the agent creates for
// it (not as root, no terminal on standard input or output, an executable
// that only its owner may read and execute).
#pragma once

#include <string>

#include "core/error/error.h"

namespace du_zave {

// The path of the running executable, read from the link /proc/self/exe on
// the first call and kept: the helper's start-up (du-zave/startup.h) makes
// that call, so the path is the one the process started from.
const core::Result<std::string>& executablePath();

// Runs the checks in order and returns the first failure; the last one
// judges executablePath().
core::MaybeError checkSelf();

}  // namespace du_zave
