// The root of the process file system. Every path built from a pid starts
// here, so that unit tests can point the readers at a small fixture tree.
#pragma once

#include <string>

namespace core::os {

// "/proc" unless changed.
const std::string& ProcRoot();
// For tests; not safe to call while other threads read the root.
void SetProcRoot(std::string root);

}  // namespace core::os
